// Calls unary methods of a server with Connect-ES (@connectrpc/connect-node),
// driven only by a descriptor set: no generated code.
//
// usage: node connect_calls.mjs <descriptor-set.pb> <base-url> < calls.json
// calls.json is an array of
//   {"protocol": "connect"|"grpc"|"grpcweb", "httpVersion": "1.1"|"2",
//    "binary": bool, "method": "pkg.Service/Method", "request": {...json...},
//    "timeoutMs": n (optional), "gzip": bool (optional: compress requests)}
// Prints one line per call, in order:
//   ok <response as JSON>   or   error <code number> <message>
import { readFileSync } from "node:fs";
import { createFileRegistry, fromBinary, fromJson, toJson } from "@bufbuild/protobuf";
import { FileDescriptorSetSchema } from "@bufbuild/protobuf/wkt";
import { ConnectError, createClient } from "@connectrpc/connect";
import {
  compressionGzip,
  createConnectTransport,
  createGrpcTransport,
  createGrpcWebTransport,
} from "@connectrpc/connect-node";

const [descriptorSet, baseUrl] = process.argv.slice(2);
const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, readFileSync(descriptorSet)));
const calls = JSON.parse(readFileSync(0, "utf8"));

function makeTransport(call) {
  const options = {
    baseUrl,
    httpVersion: call.httpVersion,
    useBinaryFormat: call.binary,
    acceptCompression: [compressionGzip],
    sendCompression: call.gzip ? compressionGzip : undefined,
    compressMinBytes: 0,
  };
  switch (call.protocol) {
    case "grpc":
      return createGrpcTransport(options);
    case "grpcweb":
      return createGrpcWebTransport(options);
    default:
      return createConnectTransport(options);
  }
}

for (const call of calls) {
  const [serviceName, methodName] = call.method.split("/");
  const service = registry.getService(serviceName);
  const method = service?.methods.find((m) => m.name === methodName);
  if (!method) throw new Error("no method " + call.method);
  const client = createClient(service, makeTransport(call));
  try {
    const request = fromJson(method.input, call.request, { registry });
    const response = await client[method.localName](request, { timeoutMs: call.timeoutMs });
    console.log("ok " + JSON.stringify(toJson(method.output, response, { registry })));
  } catch (e) {
    const error = ConnectError.from(e);
    console.log(`error ${error.code} ${error.rawMessage}`);
  }
}
