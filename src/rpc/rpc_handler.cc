/*
 * Turns a service registry and a worker pool into one HTTP handler that screens each request head
 * before its body is delivered. Service, HTTP method, content type and HTTP version are checked in
 * that order, and the first failure is answered in plain text. A request that passes goes to
 * StartCall, whose result receives the body.
 */
#include "rpc/rpc_handler.h"

#include <string>

#include "rpc/rpc_call.h"
#include "rpc/wire_format.h"

namespace veloria::rpc {
namespace {

// Returned after a refusal, when the client may still be sending: the rest of the body is dropped.
class DiscardBody : public RequestBody {
 public:
  void OnData(std::string_view) override {}
  void OnEnd() override {}
};

// Answers outside any RPC protocol: the request never reached a method.
std::unique_ptr<RequestBody> AnswerPlain(ResponseWriter& writer, int status, std::string text,
                                         Headers extra = {}) {
  Headers headers = {{"content-type", "text/plain; charset=utf-8"},
                     {"x-content-type-options", "nosniff"}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  writer.WriteHead(status, std::move(headers));
  writer.WriteData(std::move(text));
  writer.Finish();
  return std::make_unique<DiscardBody>();
}

}  // namespace

HttpHandler MakeRpcHandler(std::shared_ptr<ServiceMux> mux, std::shared_ptr<WorkerPool> pool,
                           RpcOptions options) {
  return [mux = std::move(mux), pool = std::move(pool), options](
             const RequestHead& head,
             std::shared_ptr<ResponseWriter> writer) -> std::unique_ptr<RequestBody> {
    ServiceMux::Route route = mux->Find(head.path);
    if (route.result == ServiceMux::Lookup::kUnknownService) {
      return AnswerPlain(*writer, 404, "404 page not found\n");
    }
    if (head.method != "POST") {
      return AnswerPlain(*writer, 405, "405 method not allowed: RPCs are POST requests\n",
                         {{"allow", "POST"}});
    }
    auto format = ParseContentType(FindHeader(head.headers, "content-type"));
    if (!format) {
      return AnswerPlain(*writer, 415, "415 unsupported media type\n",
                         {{"accept-post", std::string(AcceptedContentTypes())}});
    }
    // gRPC carries its status in HTTP/2 trailers, so kGrpc stops here on HTTP/1.1, while Connect
    // and gRPC-Web go on.
    if (format->protocol == Protocol::kGrpc && head.http_major < 2) {
      return AnswerPlain(*writer, 505, "505 gRPC needs HTTP/2\n");
    }
    // An unknown method also gets this far, with route.method null, because its error is due in
    // the caller's protocol. The shared service pointer goes along since route.method points into
    // that service's method table.
    return StartCall(CallSetup{std::move(*format), std::move(route.service), route.method, head,
                               pool, options.max_message_bytes},
                     std::move(writer));
  };
}

}  // namespace veloria::rpc
