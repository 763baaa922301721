/*
 * Sends hand-built requests through `WithCors` and checks which are answered by that layer and
 * which go on to the handler it wraps. `Inner` is the wrapped handler and counts its calls, so a
 * test can tell a preflight answered up front (204, no call) from a request passed on (200, one
 * call). `Serve` runs a request to its end against an in-memory writer and returns what was
 * recorded. No network or extra thread is involved.
 */
#include "rpc/cors.h"

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_response_writer.h"

namespace veloria::rpc {
namespace {

using ::testing::Contains;
using testing::FakeResponseWriter;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;

// Discards the request body. `Inner` returns one because `Serve` expects a non-null body on which
// to signal the end.
class NullBody : public RequestBody {
 public:
  void OnData(std::string_view) override {}
  void OnEnd() override {}
};

// Behind the CORS layer: records that it was reached and answers 200.
struct Inner {
  int calls = 0;
  // The returned handler captures `this`, so the `Inner` must outlive it; the tests declare
  // `inner` before the wrapped handler for that reason.
  HttpHandler handler() {
    return [this](const RequestHead&, std::shared_ptr<ResponseWriter> writer) {
      ++calls;
      writer->WriteHead(200, {{"content-type", "application/proto"}});
      writer->Finish();
      return std::make_unique<NullBody>();
    };
  }
};

// Takes the snapshot right after `OnEnd` without waiting, so it suits handlers that answer before
// returning, as those here do.
FakeResponseWriter::Snapshot Serve(const HttpHandler& handler, RequestHead head) {
  auto writer = std::make_shared<FakeResponseWriter>();
  auto body = handler(head, writer);
  EXPECT_NE(body, nullptr);
  body->OnEnd();
  return writer->Get();
}

RequestHead Request(std::string method, Headers headers) {
  RequestHead head;
  head.method = std::move(method);
  head.path = "/city.ping.v1.PingService/Ping";
  head.headers = std::move(headers);
  return head;
}

// A preflight answer depends on all three request headers, so a cache must key on all three.
// Ordinary answers vary on the origin alone.
constexpr const char* kPreflightVary =
    "Origin, Access-Control-Request-Method, Access-Control-Request-Headers";

// The request spells the method and header names in mixed case and spacing. The answer must use
// the policy's own spelling: "post" comes back as "POST" and "CONNECT-PROTOCOL-VERSION" as
// "Connect-Protocol-Version".
TEST(CorsTest, PreflightIsAnsweredAloneWithTheRequestedMethodAndHeaders) {
  Inner inner;
  HttpHandler handler = WithCors(inner.handler());
  auto response = Serve(
      handler, Request("OPTIONS", {{"origin", "https://app.example"},
                                   {"access-control-request-method", "post"},
                                   {"access-control-request-headers",
                                    "content-type, CONNECT-PROTOCOL-VERSION,x-custom-header"}}));
  EXPECT_EQ(inner.calls, 0);
  EXPECT_EQ(response.status, 204);
  EXPECT_EQ(response.body, "");
  EXPECT_THAT(response.headers, Contains(Pair("vary", kPreflightVary)));
  EXPECT_THAT(response.headers, Contains(Pair("access-control-allow-origin", "*")));
  EXPECT_THAT(response.headers, Contains(Pair("access-control-allow-methods", "POST")));
  EXPECT_THAT(response.headers,
              Contains(Pair("access-control-allow-headers",
                            "Content-Type, Connect-Protocol-Version, X-Custom-Header")));
  for (const char* absent : {"access-control-allow-credentials", "access-control-max-age",
                             "access-control-expose-headers"}) {
    EXPECT_EQ(FindHeader(response.headers, absent), "") << absent;
  }
}

TEST(CorsTest, RefusedPreflightStill204ButAllowsNothing) {
  Inner inner;
  HttpHandler handler = WithCors(inner.handler());
  // Three separate grounds for refusal: a method outside the policy, one unknown header among
  // permitted ones, which refuses the whole request, and a missing origin.
  const Headers refused[] = {
      {{"origin", "https://a"}, {"access-control-request-method", "DELETE"}},
      {{"origin", "https://a"},
       {"access-control-request-method", "POST"},
       {"access-control-request-headers", "content-type, x-secret"}},
      {{"access-control-request-method", "POST"}},  // no origin
  };
  for (const Headers& headers : refused) {
    auto response = Serve(handler, Request("OPTIONS", headers));
    // A refusal shows in the missing allow headers, not in the status; a browser then blocks the
    // real request by itself.
    EXPECT_EQ(response.status, 204);
    // Vary is needed on refusals too, or a cache could replay one to a request that would be
    // allowed.
    EXPECT_THAT(response.headers, Contains(Pair("vary", kPreflightVary)));
    EXPECT_EQ(FindHeader(response.headers, "access-control-allow-origin"), "");
    EXPECT_EQ(FindHeader(response.headers, "access-control-allow-methods"), "");
  }
  EXPECT_EQ(inner.calls, 0);
}

TEST(CorsTest, OtherRequestsGoOnWithCorsHeaders) {
  Inner inner;
  HttpHandler handler = WithCors(inner.handler());

  auto post = Serve(handler, Request("POST", {{"origin", "https://a"}}));
  EXPECT_EQ(post.status, 200);
  EXPECT_THAT(post.headers, Contains(Pair("vary", "Origin")));
  EXPECT_THAT(post.headers, Contains(Pair("access-control-allow-origin", "*")));
  // The inner handler's own header survives, so the CORS headers are added to its set and do not
  // replace it.
  EXPECT_THAT(post.headers, Contains(Pair("content-type", "application/proto")));

  // OPTIONS without Access-Control-Request-Method is no preflight.
  auto options = Serve(handler, Request("OPTIONS", {{"origin", "https://a"}}));
  // Status 200 comes from `Inner`; a preflight answer would be 204.
  EXPECT_EQ(options.status, 200);

  // Without an origin there is nothing to allow, but the answer varies on it.
  auto same_origin = Serve(handler, Request("POST", {}));
  EXPECT_THAT(same_origin.headers, Contains(Pair("vary", "Origin")));
  EXPECT_EQ(FindHeader(same_origin.headers, "access-control-allow-origin"), "");

  // A method outside the policy is served, just without the allow header.
  auto put = Serve(handler, Request("PUT", {{"origin", "https://a"}}));
  EXPECT_EQ(FindHeader(put.headers, "access-control-allow-origin"), "");
  // POST, OPTIONS, the POST without origin and PUT each reached `Inner` once.
  EXPECT_EQ(inner.calls, 4);
}

}  // namespace
}  // namespace veloria::rpc
