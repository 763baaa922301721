// The RPC protocols checked with real third-party clients against our
// HttpServer: curl (Connect JSON, gRPC-Web text, CORS, routing), Python
// grpcio (gRPC over HTTP/2) and Connect-ES from npm (Connect, gRPC and
// gRPC-Web over HTTP/1.1 and HTTP/2, binary and JSON).

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "echo_sync_service.h"
#include "http_server_test_util.h"
#include "base/base64.h"
#include "rpc/cors.h"
#include "rpc/grpc_frame.h"
#include "rpc/rpc_handler.h"

namespace veloria::rpc {
namespace {

using ::testing::HasSubstr;
using testing::RunCommand;

// The peer scripts and npm lock file sit in a directory beside the test data. VELORIA_TEST_DATA
// must not end in a slash: parent_path() would then drop only the slash and "peers" would be
// looked for inside the data directory.
const std::filesystem::path kPeers =
    std::filesystem::path(VELORIA_TEST_DATA).parent_path() / "peers";

// A final newline adds no empty element and empty text gives an empty vector, so the size of the
// result equals the number of lines a peer printed.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Makes one shell word of the text. Inside single quotes only the quote itself is special, so it
// is written as close, escaped quote, reopen: it's becomes 'it'\''s'.
std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Every test gets its own server, mux and gate, so a call left blocked by one test cannot hold up
// another.
class RpcPeerTest : public ::testing::Test {
 protected:
  RpcPeerTest() {
    mux_->Register(testing::MakeEchoSyncService(&gate_));
    server_ = std::make_unique<testing::RunningServer>(
        WithCors(MakeRpcHandler(mux_, std::make_shared<WorkerPool>())));
  }
  ~RpcPeerTest() override {
    // The gate opens before the server stops: the worker pool's destructor waits for running
    // tasks, so a handler still held at the gate would block the teardown.
    gate_.Open();
    server_->Stop();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  // curl with -s; prints the body, then the HTTP status on a line of its own.
  std::pair<std::string, int> Curl(const std::string& args) {
    // -m 10 turns a hanging server into a failed test. The status is split off at the last
    // newline, so newlines within the body survive. When curl gets no response it prints 000,
    // which comes out as status 0.
    auto result = RunCommand("curl -s -m 10 -w '\\n%{http_code}' " + args);
    auto newline = result.out.rfind('\n');
    if (newline == std::string::npos) return {result.out, 0};
    return {result.out.substr(0, newline), std::atoi(result.out.c_str() + newline + 1)};
  }

  // Declared first so that it is destroyed last: the echo service registered in mux_ keeps a
  // pointer to it.
  testing::Gate gate_;
  std::shared_ptr<ServiceMux> mux_ = std::make_shared<ServiceMux>();
  std::unique_ptr<testing::RunningServer> server_;
};

TEST_F(RpcPeerTest, CurlSpeaksConnectJsonOverEveryHttpVersion) {
  std::string url = base_url() + "/city.sync.v2.SyncService/GetURL";
  // Over plain http, --http2 starts as an HTTP/1.1 request that offers an upgrade, while
  // --http2-prior-knowledge sends HTTP/2 from the first byte.
  for (const char* version : {"--http1.1", "--http2-prior-knowledge", "--http2"}) {
    SCOPED_TRACE(version);
    auto [body, status] =
        Curl(fmt::format("{} -H 'Content-Type: application/json' -H 'Connect-Protocol-Version: 1' "
                         "-d '{{\"name\":\"bob\"}}' {}",
                         version, url));
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, R"({"url":"url-of-bob"})");

    // The name steers the echo service: "error:7:not yours" makes it fail with code 7,
    // permission_denied, which Connect sends as HTTP 403. The call also leaves out
    // Connect-Protocol-Version, so it shows that the header is optional here.
    auto [error, error_status] = Curl(fmt::format(
        "{} -H 'Content-Type: application/json' -d '{{\"name\":\"error:7:not yours\"}}' {}",
        version, url));
    EXPECT_EQ(error_status, 403);
    EXPECT_EQ(error, R"({"code":"permission_denied","message":"not yours"})");

    // The 100 ms deadline is far below curl's own limit of 10 seconds, so the 504 must come from
    // the server and not from curl giving up.
    auto [timeout, timeout_status] =
        Curl(fmt::format("{} -H 'Content-Type: application/json' -H 'Connect-Timeout-Ms: 100' "
                         "-d '{{\"name\":\"wait\"}}' {}",
                         version, url));
    EXPECT_EQ(timeout_status, 504);
    EXPECT_THAT(timeout, HasSubstr("deadline_exceeded"));
  }
}

TEST_F(RpcPeerTest, CurlSeesRoutingAndCors) {
  // curl labels this body as form data, yet the answer is 404 and not 415: an unknown service is
  // reported ahead of an unsupported content type.
  auto [missing, missing_status] = Curl("-d x " + base_url() + "/city.nope.v1.Nope/Call");
  EXPECT_EQ(missing_status, 404);

  // Once the service is known, a missing method is an RPC error with a Connect body, unlike the
  // 404 above.
  auto [unknown, unknown_status] = Curl("-H 'Content-Type: application/json' -d '{}' " +
                                        base_url() + "/city.sync.v2.SyncService/Nope");
  EXPECT_EQ(unknown_status, 501);
  EXPECT_THAT(unknown, HasSubstr(R"("code":"unimplemented")"));

  auto [unsupported, unsupported_status] = Curl("-H 'Content-Type: text/plain' -d '{}' " +
                                                base_url() + "/city.sync.v2.SyncService/GetURL");
  EXPECT_EQ(unsupported_status, 415);

  // Preflight: answered with 204 and the allow headers; -i shows them.
  auto preflight = RunCommand(
      "curl -s -i -m 10 -X OPTIONS -H 'Origin: https://map.example' "
      "-H 'Access-Control-Request-Method: POST' "
      "-H 'Access-Control-Request-Headers: content-type,connect-protocol-version' " +
      base_url() + "/city.sync.v2.SyncService/GetURL");
  // The leading space ties the match to the status line. The header checks are case-sensitive and
  // match substrings, so the last one still passes if more allowed headers follow the two named.
  EXPECT_THAT(preflight.out, HasSubstr(" 204"));
  EXPECT_THAT(preflight.out, HasSubstr("access-control-allow-origin: *"));
  EXPECT_THAT(preflight.out, HasSubstr("access-control-allow-methods: POST"));
  EXPECT_THAT(preflight.out,
              HasSubstr("access-control-allow-headers: Content-Type, Connect-Protocol-Version"));

  // The CORS headers must be on the real response too, or a browser would withhold the result from
  // the page even after a good preflight.
  auto actual = RunCommand(
      "curl -s -i -m 10 --http2-prior-knowledge -H 'Origin: https://map.example' "
      "-H 'Content-Type: application/json' -d '{}' " +
      base_url() + "/city.sync.v2.SyncService/GetURL");
  EXPECT_THAT(actual.out, HasSubstr("access-control-allow-origin: *"));
  EXPECT_THAT(actual.out, HasSubstr("vary: Origin"));
}

TEST_F(RpcPeerTest, OversizedRequestIsRefusedAndServingGoesOn) {
  std::string dir = testing::MakeTempDir("oversized");
  std::string big = dir + "/body";
  // 16 << 20 is 16777216, so the body is 16777217 bytes, one more than 16 MiB. It goes through a
  // file because it is too long for a command line.
  testing::WriteFile(big, std::string((16 << 20) + 1, 'x'));
  std::string url = base_url() + "/city.sync.v2.SyncService/GetURL";
  for (const char* version : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(version);
    auto [body, status] = Curl(fmt::format(
        "{} -H 'Content-Type: application/proto' --data-binary @{} {}", version, big, url));
    EXPECT_EQ(status, 429);
    EXPECT_THAT(body, HasSubstr(R"("code":"resource_exhausted")"));
    // Each curl run opens a new connection, so this shows that the server goes on serving, not
    // that the refused connection stays usable.
    auto [after, after_status] =
        Curl(fmt::format("{} -H 'Content-Type: application/json' -d '{{}}' {}", version, url));
    EXPECT_EQ(after_status, 200);
  }
  std::filesystem::remove_all(dir);
}

TEST_F(RpcPeerTest, CurlSpeaksGrpcWebText) {
  city::sync::v2::GetURLRequest request;
  request.set_name("text");
  // The message is framed first, with flag 0 for an uncompressed message, and the whole frame is
  // then base64 encoded, length prefix included.
  std::string body = EncodeBase64(EncodeFrame(0, request.SerializeAsString()));
  auto [response, status] =
      Curl(fmt::format("-H 'Content-Type: application/grpc-web-text' -H 'X-Grpc-Web: 1' -d {} {}",
                       Quote(body), base_url() + "/city.sync.v2.SyncService/GetURL"));
  ASSERT_EQ(status, 200);
  // A grpc-web-text response may be several base64 runs joined together, with padding in the
  // middle, hence the stream decoder.
  Base64StreamDecoder decoder;
  std::string bytes;
  ASSERT_TRUE(decoder.Feed(response, &bytes));
  FrameReader reader(1 << 20);
  std::vector<Frame> frames;
  ASSERT_TRUE(reader.Feed(bytes, &frames).ok());
  // One message frame and one trailers frame. gRPC-Web carries the trailers in the body, so the
  // call's status is in the second frame and not in the HTTP status.
  ASSERT_EQ(frames.size(), 2u);
  city::sync::v2::GetURLResponse message;
  ASSERT_TRUE(message.ParseFromString(frames[0].payload));
  EXPECT_EQ(message.url(), "url-of-text");
  EXPECT_EQ(frames[1].flags, kFrameTrailers);
  EXPECT_EQ(frames[1].payload, "grpc-status: 0\r\n");
}

TEST_F(RpcPeerTest, PythonGrpcioCallsUnaryAndStreamingMethods) {
  // The script prints a check mark to a pipe; the fixed encoding keeps that independent of the
  // machine's locale.
  auto result = RunCommand(fmt::format("PYTHONIOENCODING=utf-8 /usr/bin/python3 {} {} 127.0.0.1:{}",
                                       (kPeers / "grpcio_calls.py").string(),
                                       VELORIA_DESCRIPTOR_SET, server_->port()));
  ASSERT_EQ(result.exit_code, 0) << result.out;
  // The numbers are gRPC codes: 5 not found, 4 deadline exceeded, 12 unimplemented. The percent
  // sign and check mark show that the error message survives the percent-encoding used for
  // grpc-message.
  EXPECT_THAT(
      Lines(result.out),
      ::testing::ElementsAre("unary url-of-alice", "error 5 no lane 7: 100% \xe2\x9c\x93",
                             "deadline 4",  //
                             "gzip 100000", "stream url-of-a,url-of-b,url-of-c", "unknown 12"));
}

// Installs the pinned npm packages into tests/rpc/peers/node_modules, again
// whenever package-lock.json changed; the lock keeps parallel test processes
// from installing at the same time.
bool InstallNpmPeers() {
  // cmp also fails when the marker is absent, so a first run installs. The marker is copied only
  // after npm ci succeeds, so a failed install is tried again. The flock file stays outside
  // node_modules because npm ci deletes that directory.
  auto install =
      RunCommand(fmt::format("cd '{}' && flock .npm-install.lock sh -c 'cmp -s package-lock.json "
                             "node_modules/.installed-lock || (npm ci --no-audit --no-fund && "
                             "cp package-lock.json node_modules/.installed-lock)' >&2",
                             kPeers.string()));
  return install.exit_code == 0;
}

TEST_F(RpcPeerTest, ConnectEsCallsInEveryProtocolHttpVersionAndEncoding) {
  ASSERT_TRUE(InstallNpmPeers());
  struct Transport {
    std::string protocol;
    std::string http_version;
    bool binary;
  };
  // Connect and gRPC-Web give four transports each and gRPC two, so ten transports and 40 calls.
  std::vector<Transport> transports;
  for (std::string protocol : {"connect", "grpc", "grpcweb"}) {
    for (std::string version : {"1.1", "2"}) {
      if (protocol == "grpc" && version == "1.1") continue;  // gRPC needs HTTP/2
      for (bool binary : {true, false}) transports.push_back({protocol, version, binary});
    }
  }
  // Per transport: a call, an error, a deadline and a gzip round trip.
  const std::string kError = "error:6:exists: \xc3\xa9t\xc3\xa9";
  std::string calls_json = "[";
  for (const Transport& t : transports) {
    // Names are pasted into the JSON unescaped, so they must not contain quotes or backslashes.
    // The order of this list fixes the offsets 0 to 3 used when the outcomes are checked.
    for (const std::string& name :
         {std::string("alice"), kError, std::string("wait"), std::string("big:70000")}) {
      // The text holds just "[" before the first call, so every later call gets a comma in front.
      if (calls_json.size() > 1) calls_json += ",\n";
      calls_json += fmt::format(
          R"({{"protocol":"{}","httpVersion":"{}","binary":{},"method":"{}","request":{{"name":"{}"}})",
          t.protocol, t.http_version, t.binary, "city.sync.v2.SyncService/GetURL", name);
      if (name == "wait") calls_json += R"(,"timeoutMs":200)";
      if (name.rfind("big:", 0) == 0) calls_json += R"(,"gzip":true)";
      calls_json += "}";
    }
  }
  calls_json += "]";
  std::string dir = testing::MakeTempDir("connect_es");
  std::string calls_file = dir + "/calls.json";
  testing::WriteFile(calls_file, calls_json);

  auto result =
      RunCommand(fmt::format("node {} {} {} < {}", (kPeers / "connect_calls.mjs").string(),
                             VELORIA_DESCRIPTOR_SET, base_url(), calls_file));
  std::filesystem::remove_all(dir);
  ASSERT_EQ(result.exit_code, 0) << result.out;
  std::vector<std::string> outcomes = Lines(result.out);
  // Must stop the test on a mismatch, since the loop below indexes the lines without further
  // checks.
  ASSERT_EQ(outcomes.size(), transports.size() * 4) << result.out;
  // Returns the failed line itself when a call did not succeed, so the comparison prints what the
  // client reported.
  auto url_of = [](const std::string& line) {
    city::sync::v2::GetURLResponse response;
    if (line.rfind("ok ", 0) != 0) return "not ok: " + line;
    EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(line.substr(3), &response).ok());
    return response.url();
  };
  for (std::size_t i = 0; i < transports.size(); ++i) {
    const Transport& t = transports[i];
    SCOPED_TRACE(fmt::format("{} over HTTP/{} {}", t.protocol, t.http_version,
                             t.binary ? "binary" : "JSON"));
    EXPECT_EQ(url_of(outcomes[4 * i]), "url-of-alice");
    EXPECT_EQ(outcomes[4 * i + 1], "error 6 exists: \xc3\xa9t\xc3\xa9");
    // Client and server time the call out at about the same moment.
    EXPECT_THAT(outcomes[4 * i + 2], ::testing::StartsWith("error 4 "));
    EXPECT_EQ(url_of(outcomes[4 * i + 3]), std::string(70000, 'x'));
  }
}

}  // namespace
}  // namespace veloria::rpc
