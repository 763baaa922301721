#ifndef VELORIA_RPC_RPC_HANDLER_H_
#define VELORIA_RPC_RPC_HANDLER_H_

// Serves the services of a `ServiceMux` over HTTP in the Connect, gRPC and
// gRPC-Web protocols, binary and JSON.
//
// Routing: a path outside every registered service gets a plain 404; a known
// service with an unknown method gets `unimplemented` in the caller's
// protocol; a content type no protocol accepts gets 415 and a method other
// than POST 405. Handlers run on the `WorkerPool`, never on the I/O thread,
// so a handler that blocks holds up only its own call. A call past its
// deadline (Connect-Timeout-Ms, grpc-timeout) is answered with
// deadline_exceeded at once, even while its handler still runs.

#include <cstddef>
#include <memory>

#include "rpc/http_types.h"
#include "rpc/service.h"
#include "rpc/worker_pool.h"

namespace veloria::rpc {

struct RpcOptions {
  // Largest request message, before and after decompression; larger ones
  // are refused with resource_exhausted.
  std::size_t max_message_bytes = std::size_t{16} << 20;
};

HttpHandler MakeRpcHandler(std::shared_ptr<ServiceMux> mux, std::shared_ptr<WorkerPool> pool,
                           RpcOptions options = {});

}  // namespace veloria::rpc

#endif  // VELORIA_RPC_RPC_HANDLER_H_
