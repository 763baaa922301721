#!/usr/bin/python3
"""Makes a list of unary calls with Python grpcio (Debian's python3-grpcio),
driven only by a descriptor set: no generated code.

usage: grpcio_calls.py <descriptor-set.pb> <host:port> < calls.json
calls.json is an array of {"method": "pkg.Service/Method", "request": {...}}
with requests in protobuf JSON (other keys are ignored). Prints one line per
call, in order:
  ok <response as JSON>   or   error <code number> <message>
"""
import json
import sys

import grpc
from google.protobuf import descriptor_pb2, descriptor_pool, json_format, message_factory

descriptor_set, target = sys.argv[1], sys.argv[2]
files = descriptor_pb2.FileDescriptorSet.FromString(open(descriptor_set, "rb").read())
pool = descriptor_pool.DescriptorPool()
for f in files.file:
    pool.Add(f)


def message_class(descriptor):
    if hasattr(message_factory, "GetMessageClass"):
        return message_factory.GetMessageClass(descriptor)
    return message_factory.MessageFactory(pool).GetPrototype(descriptor)


channel = grpc.insecure_channel(target)
for call in json.load(sys.stdin):
    service_name, method_name = call["method"].split("/")
    method = pool.FindServiceByName(service_name).FindMethodByName(method_name)
    Request, Response = message_class(method.input_type), message_class(method.output_type)
    stub = channel.unary_unary(
        "/" + call["method"],
        request_serializer=Request.SerializeToString,
        response_deserializer=Response.FromString,
    )
    try:
        response = stub(json_format.ParseDict(call["request"], Request()), timeout=10)
        print("ok", json_format.MessageToJson(response, indent=None), flush=True)
    except grpc.RpcError as e:
        print("error", e.code().value[0], e.details(), flush=True)
