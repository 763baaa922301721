#ifndef VELORIA_RPC_HTTP_TYPES_H_
#define VELORIA_RPC_HTTP_TYPES_H_

// The seam between the HTTP transport (HTTP/1.1, h2c, TLS) and the RPC
// protocols above it. The transport parses requests and hands each one to an
// `HttpHandler`; the handler answers through a `ResponseWriter`.
//
// Threading: `HttpHandler` and the returned `RequestBody` callbacks run on the
// connection's I/O thread and must return quickly (never block: hand work to a
// `WorkerPool`). `ResponseWriter` may be used from any thread; writes are
// posted to the connection's I/O context in call order.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veloria::rpc {

// Header names are lower-case (HTTP/2 requires it; HTTP/1.1 names are folded).
using Headers = std::vector<std::pair<std::string, std::string>>;

// Value of the first header with this lower-case name, or empty.
std::string_view FindHeader(const Headers& headers, std::string_view name);

struct RequestHead {
  std::string method;  // "POST", "OPTIONS", ...
  std::string path;    // request target without the query string
  std::string query;   // after '?', may be empty
  Headers headers;
  int http_major = 1;  // 1 or 2
  std::string peer;    // remote address, "ip:port"
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Starts the response. Must come first, exactly once.
  virtual void WriteHead(int status, Headers headers) = 0;
  // Appends body bytes. HTTP/1.1 responses are sent when `Finish` is called
  // (with a Content-Length); HTTP/2 data is sent as it is written.
  virtual void WriteData(std::string data) = 0;
  // Ends the response. Trailers are sent only over HTTP/2 (gRPC needs them);
  // over HTTP/1.1 they must be empty.
  virtual void Finish(Headers trailers = {}) = 0;
  // True once the peer has gone (connection closed or stream reset); the
  // handler may then stop early. Writes after that are dropped.
  virtual bool Closed() const = 0;
  // Called once when the peer goes away before `Finish` (on the I/O thread).
  virtual void OnClose(std::function<void()> callback) = 0;
};

// Receives the request body of one exchange.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  virtual void OnData(std::string_view chunk) = 0;
  virtual void OnEnd() = 0;
};

// Called once per request when its head has arrived. Returns the body sink.
using HttpHandler = std::function<std::unique_ptr<RequestBody>(
    const RequestHead& head, std::shared_ptr<ResponseWriter> writer)>;

}  // namespace veloria::rpc

#endif  // VELORIA_RPC_HTTP_TYPES_H_
