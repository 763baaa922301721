// A sidecar's ping service called by real third-party clients: curl (Connect
// JSON over HTTP/1.1 and HTTP/2), `buf curl` (through the schema it gets by
// reflection), Python grpcio and Connect-ES in several protocols.

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../rpc/http_server_test_util.h"
#include "sync/sidecar.h"

namespace veloria::sync {
namespace {

using rpc::testing::RunCommand;

const std::filesystem::path kPeers =
    std::filesystem::path(VELORIA_TEST_DATA).parent_path().parent_path() / "rpc" / "peers";

// The pinned npm packages, installed into tests/rpc/peers/node_modules (again
// whenever package-lock.json changed) by the same command as the rpc peer
// tests use; the lock keeps parallel test processes from installing at once.
bool InstallNpmPeers() {
  return RunCommand(fmt::format("cd '{}' && flock .npm-install.lock sh -c 'cmp -s "
                                "package-lock.json node_modules/.installed-lock || (npm ci "
                                "--no-audit --no-fund && cp package-lock.json "
                                "node_modules/.installed-lock)' >&2",
                                kPeers.string()))
             .exit_code == 0;
}

struct PeerCall {
  std::string client;
  std::string command;
  std::string expected;  // standard output
};

TEST(SidecarPeerTest, ThirdPartyClientsPingASidecar) {
  ASSERT_TRUE(InstallNpmPeers());
  Sidecar sidecar("city", "127.0.0.1:0", "");
  auto serving = std::async(std::launch::async, [&] { sidecar.Serve(); });
  const int port = sidecar.WaitServing();
  const std::string url = fmt::format("http://127.0.0.1:{}/city.ping.v1.PingService/Ping", port);
  const std::string curl =
      "curl -s -m 10 -w ' %{http_code}' -H 'Content-Type: application/json' -d '{}' ";
  // Connect-ES pings in several protocols, HTTP versions and encodings.
  std::string connect_es_calls;
  for (const char* transport : {R"("protocol":"connect","httpVersion":"1.1","binary":true)",
                                R"("protocol":"connect","httpVersion":"2","binary":false)",
                                R"("protocol":"grpc","httpVersion":"2","binary":true)",
                                R"("protocol":"grpcweb","httpVersion":"1.1","binary":false)"}) {
    connect_es_calls += fmt::format(
        R"({}{{{},"method":"city.ping.v1.PingService/Ping","request":{{}}}})",
        connect_es_calls.empty() ? "[" : ",", transport);
  }
  connect_es_calls += "]";

  const std::vector<PeerCall> calls = {
      {"curl HTTP/1.1", curl + "--http1.1 " + url, "{} 200"},
      {"curl HTTP/2", curl + "--http2-prior-knowledge " + url, "{} 200"},
      {"buf curl",
       fmt::format("'{}' curl --protocol grpc --http2-prior-knowledge -d '{{}}' {}",
                   (kPeers / "node_modules/.bin/buf").string(), url),
       "{}\n"},
      {"grpcio",
       fmt::format("/usr/bin/python3 '{}' '{}' 127.0.0.1:{} city.ping.v1.PingService/Ping '{{}}'",
                   (kPeers / "grpcio_unary.py").string(), VELORIA_DESCRIPTOR_SET, port),
       "ok {}\n"},
      {"grpcio, unknown method",
       fmt::format("/usr/bin/python3 '{}' '{}' 127.0.0.1:{} city.ping.v1.PingService/Pong '{{}}'",
                   (kPeers / "grpcio_unary.py").string(), VELORIA_DESCRIPTOR_SET, port),
       "error 12 unknown method Pong of service city.ping.v1.PingService\n"},
      {"Connect-ES",
       fmt::format("echo '{}' | node '{}' '{}' http://127.0.0.1:{}", connect_es_calls,
                   (kPeers / "connect_calls.mjs").string(), VELORIA_DESCRIPTOR_SET, port),
       "ok {}\nok {}\nok {}\nok {}\n"},
  };
  for (const PeerCall& call : calls) {
    SCOPED_TRACE(call.client);
    auto result = RunCommand(call.command);
    EXPECT_EQ(result.exit_code, 0) << call.command;
    EXPECT_EQ(result.out, call.expected);
  }

  sidecar.Close();
  serving.wait();
}

}  // namespace
}  // namespace veloria::sync
