#!/usr/bin/python3
"""One of several concurrent economy clients (Python grpcio, no generated
code). For a while it mixes money deltas and reads on agents that the other
clients use too, and reports what it added so the caller can check totals.

usage: grpcio_load.py <descriptor-set.pb> <host:port> <seed> <seconds>
                      <pool ids> <counter ids> <firm id> <pool total>
(id lists comma-separated). Money only moves between the pool agents, inside
one batch, so every read of the whole pool must see <pool total>; counter
agents and the firm only grow. Prints one line of words and numbers:
  calls <n> errors <n> torn_reads <n> firm <added> counter <id> <added> ...
"""
import random
import sys
import time

import grpc
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

descriptor_set, target = sys.argv[1], sys.argv[2]
seed, seconds = int(sys.argv[3]), float(sys.argv[4])
pool_ids = [int(x) for x in sys.argv[5].split(",")]
counter_ids = [int(x) for x in sys.argv[6].split(",")]
firm_id, pool_total = int(sys.argv[7]), float(sys.argv[8])

files = descriptor_pb2.FileDescriptorSet.FromString(open(descriptor_set, "rb").read())
pool = descriptor_pool.DescriptorPool()
for f in files.file:
    pool.Add(f)
service = pool.FindServiceByName("city.economy.v2.OrgService")


def message_class(descriptor):
    if hasattr(message_factory, "GetMessageClass"):
        return message_factory.GetMessageClass(descriptor)
    return message_factory.MessageFactory(pool).GetPrototype(descriptor)


channel = grpc.insecure_channel(target)
calls = {}
for name in ("BatchDeltaUpdate", "AddCurrency", "DeltaUpdateAgent", "DeltaUpdateOrg",
             "BatchGet", "GetCurrency", "GetAgent"):
    method = service.FindMethodByName(name)
    Request, Response = message_class(method.input_type), message_class(method.output_type)
    stub = channel.unary_unary(
        "/city.economy.v2.OrgService/" + name,
        request_serializer=Request.SerializeToString,
        response_deserializer=Response.FromString,
    )
    calls[name] = (Request, stub)


def call(name, **fields):
    Request, stub = calls[name]
    return stub(Request(**fields), timeout=10)


rng = random.Random(seed)
added = {i: 0 for i in counter_ids}
firm_added = 0
n = errors = torn = 0
deadline = time.monotonic() + seconds
while time.monotonic() < deadline:
    k = rng.randint(1, 9)
    counter = rng.choice(counter_ids)
    op = rng.randrange(7)
    n += 1
    try:
        if op == 0:
            a, b = rng.sample(pool_ids, 2)
            call("BatchDeltaUpdate",
                 orgs=[{"org_id": firm_id, "delta_currency": k}],
                 agents=[{"agent_id": a, "delta_currency": -k},
                         {"agent_id": b, "delta_currency": k},
                         {"agent_id": counter, "delta_currency": k}])
            firm_added += k
            added[counter] += k
        elif op == 1:
            call("AddCurrency", org_id=counter, delta_currency=k)
            added[counter] += k
        elif op == 2:
            call("DeltaUpdateAgent", agent_id=counter, delta_currency=k)
            added[counter] += k
        elif op == 3:
            call("DeltaUpdateOrg", org_id=firm_id, delta_currency=k)
            firm_added += k
        elif op == 4:
            response = call("BatchGet", ids=pool_ids, type="agent")
            if sum(a.currency for a in response.agents) != pool_total:
                torn += 1
        elif op == 5:
            call("GetCurrency", org_id=counter)
        else:
            call("GetAgent", agent_id=counter)
    except grpc.RpcError as e:
        errors += 1
        print("error", e.code().value[0], e.details(), file=sys.stderr, flush=True)

print("calls", n, "errors", errors, "torn_reads", torn, "firm", firm_added,
      " ".join(f"counter {i} {v}" for i, v in added.items()))
