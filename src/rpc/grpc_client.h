#ifndef VELORIA_RPC_GRPC_CLIENT_H_
#define VELORIA_RPC_GRPC_CLIENT_H_

// Blocking gRPC client over cleartext HTTP/2 with prior knowledge (plain TCP,
// no TLS, no redirects). Calls from any number of threads share one
// connection; the calling threads themselves take turns doing its I/O, so
// there is no thread of its own. A broken connection is replaced by a new
// one on the next call.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "rpc/status.h"

namespace veloria::rpc {

struct GrpcClientOptions {
  // A larger response message fails the call with resource_exhausted.
  std::size_t max_response_bytes = 16u << 20;
};

class GrpcClient {
 public:
  // `address` is "host:port", "[ipv6]:port" or an "http://host[:port][/]"
  // URL. A malformed address fails every call with invalid_argument.
  explicit GrpcClient(std::string_view address, GrpcClientOptions options = {});
  // Closes the connections; every call must have returned.
  ~GrpcClient();
  GrpcClient(const GrpcClient&) = delete;
  GrpcClient& operator=(const GrpcClient&) = delete;

  // One unary call of `path` ("/<package>.<Service>/<Method>"). On success
  // `response` (may be null) holds the answer. Without a time-out the call
  // waits as long as the server takes; when the time-out passes first the
  // stream is canceled and the result is deadline_exceeded. A server that
  // cannot be reached gives unavailable.
  Status Call(std::string_view path, const google::protobuf::Message& request,
              google::protobuf::Message* response,
              std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // "host:port" as sent in ":authority".
  const std::string& authority() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veloria::rpc

#endif  // VELORIA_RPC_GRPC_CLIENT_H_
