#!/usr/bin/python3
"""One unary call with Python grpcio (Debian's python3-grpcio), driven only by
a descriptor set: no generated code.

usage: grpcio_unary.py <descriptor-set.pb> <host:port> <pkg.Service/Method> <request JSON>
A method the schema does not know is called with an empty request (to see how
the server refuses it). Prints one line:
  ok <response as JSON>   or   error <code number> <message>
"""
import sys

import grpc
from google.protobuf import descriptor_pb2, descriptor_pool, json_format, message_factory

descriptor_set, target, method_path, request_json = sys.argv[1:5]
files = descriptor_pb2.FileDescriptorSet.FromString(open(descriptor_set, "rb").read())
pool = descriptor_pool.DescriptorPool()
for f in files.file:
    pool.Add(f)


def message_class(descriptor):
    if hasattr(message_factory, "GetMessageClass"):
        return message_factory.GetMessageClass(descriptor)
    return message_factory.MessageFactory(pool).GetPrototype(descriptor)


service_name, method_name = method_path.split("/")
method = pool.FindServiceByName(service_name).methods_by_name.get(method_name)
if method is not None:
    request = json_format.Parse(request_json, message_class(method.input_type)())
    serialize = type(request).SerializeToString
    deserialize = message_class(method.output_type).FromString
else:
    request = b""
    serialize = deserialize = bytes

call = grpc.insecure_channel(target).unary_unary(
    "/" + method_path, request_serializer=serialize, response_deserializer=deserialize)
try:
    response = call(request, timeout=10)
    print("ok " + json_format.MessageToJson(response, indent=None))
except grpc.RpcError as e:
    print("error", e.code().value[0], e.details())
