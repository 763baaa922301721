#!/usr/bin/python3
"""Calls our server with Python grpcio (Debian's python3-grpcio), driven only
by a descriptor set: no generated code.

usage: grpcio_calls.py <descriptor-set.pb> <host:port>
Prints one line per check, in this order:
  unary <url>               GetURL("alice")
  error <code> <message>    GetURL("error:5:...")
  deadline <code>           GetURL("wait") with a 0.3 s time-out
  gzip <url length>         GetURL("big:100000") with gzip both ways
  stream <url>,<url>,...    GetURLStream("a", "b", "c")
  unknown <code>            an unknown method of a known service
"""
import sys

import grpc
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

descriptor_set, target = sys.argv[1], sys.argv[2]
files = descriptor_pb2.FileDescriptorSet.FromString(open(descriptor_set, "rb").read())
pool = descriptor_pool.DescriptorPool()
for f in files.file:
    pool.Add(f)


def message_class(name):
    descriptor = pool.FindMessageTypeByName(name)
    if hasattr(message_factory, "GetMessageClass"):
        return message_factory.GetMessageClass(descriptor)
    return message_factory.MessageFactory(pool).GetPrototype(descriptor)


Request = message_class("city.sync.v2.GetURLRequest")
Response = message_class("city.sync.v2.GetURLResponse")
channel = grpc.insecure_channel(target)


def unary(method):
    return channel.unary_unary(
        "/city.sync.v2.SyncService/" + method,
        request_serializer=Request.SerializeToString,
        response_deserializer=Response.FromString,
    )


def emit(*fields):
    print(*fields, flush=True)


def failure(call, *args, **kwargs):
    try:
        call(*args, **kwargs)
        return None
    except grpc.RpcError as e:
        return e


emit("unary", unary("GetURL")(Request(name="alice"), timeout=10).url)

e = failure(unary("GetURL"), Request(name="error:5:no lane 7: 100% \u2713"), timeout=10)
emit("error", e.code().value[0], e.details())

e = failure(unary("GetURL"), Request(name="wait"), timeout=0.3)
emit("deadline", e.code().value[0])

response = unary("GetURL")(Request(name="big:100000"), timeout=10, compression=grpc.Compression.Gzip)
emit("gzip", len(response.url))

stream = channel.stream_stream(
    "/city.sync.v2.SyncService/GetURLStream",
    request_serializer=Request.SerializeToString,
    response_deserializer=Response.FromString,
)
urls = [r.url for r in stream(iter([Request(name=n) for n in ("a", "b", "c")]), timeout=10)]
emit("stream", ",".join(urls))

e = failure(unary("Nope"), Request(name="x"), timeout=10)
emit("unknown", e.code().value[0])
