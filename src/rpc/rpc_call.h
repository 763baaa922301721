#ifndef VELORIA_RPC_RPC_CALL_H_
#define VELORIA_RPC_RPC_CALL_H_

// One RPC from its request head to its answer, once the protocol is known:
// checks the call's headers, gathers the request body (a bare message for
// Connect, frames for gRPC and gRPC-Web), runs the method on the worker pool
// and answers through a `CallWriter`.
//
// Unary methods run once the whole request has arrived. Bidirectional stream
// methods run once per request message, in order, and each answer is sent as
// soon as it is ready; the call ends with OK after the client half-closes.

#include <cstddef>
#include <memory>

#include "rpc/http_types.h"
#include "rpc/service.h"
#include "rpc/wire_format.h"
#include "rpc/worker_pool.h"

namespace veloria::rpc {

struct CallSetup {
  WireFormat format;
  std::shared_ptr<const Service> service;
  const Method* method = nullptr;  // null: the service has no such method
  RequestHead head;
  std::shared_ptr<WorkerPool> pool;
  std::size_t max_message_bytes = 0;
};

std::unique_ptr<RequestBody> StartCall(CallSetup setup, std::shared_ptr<ResponseWriter> writer);

}  // namespace veloria::rpc

#endif  // VELORIA_RPC_RPC_CALL_H_
