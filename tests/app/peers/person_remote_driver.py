#!/usr/bin/python3
"""Drives one car of the running simulator from outside with Python grpcio
(Debian's python3-grpcio), driven only by a descriptor set: no generated code.

usage: person_remote_driver.py <descriptor-set.pb> <host:port> <car id> <acc>... < car.json

car.json is a person record in protobuf JSON with id 0 and one driving trip;
<car id> is the id the city will give it (the next free one). The program
takes that id under action control before it adds the car, so the car is
controlled from its first driving step however fast the city runs; its trip
leaves five seconds after the city's current time. Then, once per step, it fetches the controlled
vehicles' environments and answers with the next acceleration, until every
acceleration is used; the fetch after the last one shows the speed it gave.
Fetches the city refuses because this step's fetch is already done, and
fetches before the car drives, are repeated. Prints, in order:
  error <code> <message>   for each refused call it makes on purpose: an id
                           list with an id in both lists, and (in the first
                           step) an answer for the wrong vehicle
  v <speed>                the vehicle's speed in each fetched environment
Exits with 1 and "timeout" when the car has not been driven within 120 s.
"""
import json
import sys
import time

import grpc
from google.protobuf import descriptor_pb2, descriptor_pool, json_format, message_factory

descriptor_set, target, vehicle = sys.argv[1], sys.argv[2], int(sys.argv[3])
accelerations = [float(a) for a in sys.argv[4:]]
car = json.load(sys.stdin)
files = descriptor_pb2.FileDescriptorSet.FromString(open(descriptor_set, "rb").read())
pool = descriptor_pool.DescriptorPool()
for f in files.file:
    pool.Add(f)
person_service = pool.FindServiceByName("city.person.v2.PersonService")
clock_service = pool.FindServiceByName("city.clock.v1.ClockService")


def message_class(descriptor):
    if hasattr(message_factory, "GetMessageClass"):
        return message_factory.GetMessageClass(descriptor)
    return message_factory.MessageFactory(pool).GetPrototype(descriptor)


channel = grpc.insecure_channel(target)
grpc.channel_ready_future(channel).result(timeout=30)


def call(method_name, request, service=person_service):
    """(response as a dict, None) or (None, (code number, message))."""
    method = service.FindMethodByName(method_name)
    Request, Response = message_class(method.input_type), message_class(method.output_type)
    stub = channel.unary_unary(
        "/" + service.full_name + "/" + method_name,
        request_serializer=Request.SerializeToString,
        response_deserializer=Response.FromString,
    )
    try:
        response = stub(json_format.ParseDict(request, Request()), timeout=60)
        return json_format.MessageToDict(response), None
    except grpc.RpcError as e:
        return None, (e.code().value[0], e.details())


def must(result):
    response, error = result
    if error is not None:
        print("unexpected error", *error, flush=True)
        sys.exit(1)
    return response


def print_error(result):
    _, error = result
    print("error", *error, flush=True) if error else print("unexpected ok", flush=True)


print_error(call("SetControlledVehicleIDs", {"vehicleIds": [vehicle, 99], "routeVehicleIds": [99]}))
must(call("SetControlledVehicleIDs", {"vehicleIds": [vehicle]}))
now = must(call("Now", {}, clock_service)).get("t", 0.0)
car["schedules"][0]["trips"][0]["departureTime"] = now + 5
added = must(call("AddPerson", {"person": car})).get("personId", 0)
if added != vehicle:
    print("unexpected id", added, flush=True)
    sys.exit(1)

deadline = time.monotonic() + 120
answered = 0
while answered <= len(accelerations):
    if time.monotonic() > deadline:
        print("timeout", flush=True)
        sys.exit(1)
    envs, error = call("FetchControlledVehicleEnvs", {})
    if error is not None or not envs.get("vehicleEnvs"):
        # This step is fetched already, or the car is not driving yet.
        time.sleep(0.005)
        continue
    env = envs["vehicleEnvs"][0]
    print("v", env.get("runtime", {}).get("base", {}).get("v", 0.0), flush=True)
    if answered == 0:
        print_error(call("SetControlledVehicleActions",
                         {"vehicleActions": [{"id": vehicle + 1, "acc": 1}]}))
    if answered == len(accelerations):
        # Let the car go before its last answer, so that the next step
        # does not wait for this program.
        must(call("SetControlledVehicleIDs", {}))
        acc = 0.0
    else:
        acc = accelerations[answered]
    must(call("SetControlledVehicleActions", {"vehicleActions": [{"id": vehicle, "acc": acc}]}))
    answered += 1
