#ifndef VELORIA_RPC_CONNECTION_INFO_H_
#define VELORIA_RPC_CONNECTION_INFO_H_

// What the protocol sessions of one connection share: the server's handler
// and limits, the peer, and the mailbox their writers post to.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "rpc/http_types.h"
#include "rpc/response_mailbox.h"

namespace veloria::rpc {

// Limits on request heads; the body limit is a server option.
inline constexpr std::size_t kMaxRequestHeaderBytes = 64 * 1024;

struct ServerContext {
  HttpHandler handler;
  std::size_t max_request_body_bytes = 0;  // 0: no limit
};

struct ConnectionInfo {
  const ServerContext* server = nullptr;
  std::string peer;
  bool tls = false;
  std::shared_ptr<Mailbox> mailbox;
};

// Response header fields the transport writes itself (framing and the
// HTTP/1.1 connection); a handler's own values for them are dropped.
bool IsTransportHeader(std::string_view lower_name);
// A value that could not be sent as is (CR, LF or NUL would split or cut it).
bool IsUnsafeFieldValue(std::string_view value);
// Splits a request target into path and query.
void SplitTarget(std::string_view target, std::string* path, std::string* query);

}  // namespace veloria::rpc

#endif  // VELORIA_RPC_CONNECTION_INFO_H_
