#!/usr/bin/python3
"""A small gRPC server (Python grpcio) that the client tests call.

Usage: grpc_test_server.py [PORT]   (0 or absent: pick a free port)
Prints "PORT <n>" once it is serving, then serves until killed.

Service "veloria.test.Peer", all methods on raw bytes (no generated stubs):
  Echo   answers the request bytes unchanged.
  Sleep  waits up to 10 s or until the call is cancelled, then echoes.
  Fail   fails with NOT_FOUND and a message that needs percent-encoding.
  Big    answers 64 KiB of field-1 string data.
  SawCancel  answers "yes" (field 1) once a Sleep call has seen its cancellation.
"""
import sys
import threading
import time
from concurrent import futures

import grpc

SERVICE = "veloria.test.Peer"
FAIL_MESSAGE = "the name is not found: 100% \u2713"

cancelled = threading.Event()


def string_field_1(text):
    data = text.encode()
    length = len(data)
    varint = bytearray()
    while True:
        byte = length & 0x7F
        length >>= 7
        if length:
            varint.append(byte | 0x80)
        else:
            varint.append(byte)
            break
    return b"\x0a" + bytes(varint) + data


def echo(request, context):
    return request


def sleep(request, context):
    end = time.monotonic() + 10
    while time.monotonic() < end:
        if not context.is_active():
            cancelled.set()
            return request
        time.sleep(0.01)
    return request


def fail(request, context):
    context.abort(grpc.StatusCode.NOT_FOUND, FAIL_MESSAGE)


def big(request, context):
    return string_field_1("x" * (64 << 10))


def saw_cancel(request, context):
    return string_field_1("yes" if cancelled.is_set() else "no")


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    handlers = {
        name: grpc.unary_unary_rpc_method_handler(fn)
        for name, fn in [("Echo", echo), ("Sleep", sleep), ("Fail", fail), ("Big", big),
                         ("SawCancel", saw_cancel)]
    }
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=32))
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(SERVICE, handlers),))
    bound = server.add_insecure_port(f"127.0.0.1:{port}")
    if bound == 0:
        print("cannot bind", flush=True)
        sys.exit(1)
    server.start()
    print(f"PORT {bound}", flush=True)
    server.wait_for_termination()


if __name__ == "__main__":
    main()
