// Server reflection checked with a real client: `buf curl` (from npm) lists
// our services and calls one through the schema it fetched by reflection.

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "city/ping/v1/ping.pb.h"
#include "city/sync/v2/sync.pb.h"
#include "rpc/http_server.h"
#include "rpc/reflection.h"
#include "rpc/rpc_handler.h"
#include "rpc/service.h"
#include "rpc/worker_pool.h"

namespace veloria::rpc {
namespace {

const std::filesystem::path kPeers =
    std::filesystem::path(VELORIA_TEST_DATA).parent_path() / "peers";

// exit_code stays at -1 when the shell could not be started or the command was killed by a signal,
// so a comparison with 0 fails in those cases too.
struct CommandResult {
  int exit_code = -1;
  std::string output;  // stdout and stderr
};

// Both streams end up in one text so that a failed assertion can print the tool's own error
// message. It also means that whatever a client writes to stderr becomes part of the text the
// tests compare.
CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.output.append(buffer, n);
  // pclose waits for the command and returns its wait status, with the exit code packed inside.
  // The loop above must drain the pipe first, because a command still writing when the read end
  // closes would be killed.
  int status = ::pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The pinned npm packages (tests/rpc/peers/package-lock.json), installed
// into tests/rpc/peers/node_modules and again whenever the lock file changed;
// the lock keeps parallel test processes from installing at the same time.
// The same command as the other peer tests use, so they share one install.
std::string BufCommand() {
  // The copy of the lock file is made last, after npm ci succeeded, so an interrupted install is
  // repeated by the next caller. The flock file sits outside node_modules because npm ci deletes
  // that directory, including the old copy.
  CommandResult install =
      RunCommand(fmt::format("cd '{}' && flock .npm-install.lock sh -c 'cmp -s package-lock.json "
                             "node_modules/.installed-lock || (npm ci --no-audit --no-fund && "
                             "cp package-lock.json node_modules/.installed-lock)' >&2",
                             kPeers.string()));
  // A function that returns a value cannot use ASSERT, so the path is returned even after a failed
  // install and the caller's exit code check fails as well.
  EXPECT_EQ(install.exit_code, 0) << install.output;
  return (kPeers / "node_modules/.bin/buf").string();
}

// Splits at newlines, drops blank lines and keeps a last line without a newline: "a\n\nb" gives
// "a" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

class ReflectionPeerTest : public ::testing::Test {
 protected:
  // Serves ping and the sync service's GetURL (answering the name as url),
  // plus the reflection services picked by `versions` (0 = v1, 1 = v1alpha).
  void Serve(std::vector<int> versions) {
    auto ping = std::make_shared<Service>("city.ping.v1.PingService");
    ping->Unary<city::ping::v1::PingRequest, city::ping::v1::PingResponse>(
        "Ping", [](const auto&, auto&, CallContext&) { return Status::Ok(); });
    auto sync = std::make_shared<Service>("city.sync.v2.SyncService");
    sync->Unary<city::sync::v2::GetURLRequest, city::sync::v2::GetURLResponse>(
        "GetURL", [](const auto& request, auto& response, CallContext&) {
          // The echo shows that the request field was encoded and the answer decoded with the
          // schema the client fetched.
          response.set_url(request.name());
          return Status::Ok();
        });
    mux_->Register(ping);
    mux_->Register(sync);
    // The names come from the registered services themselves. The reflection services registered
    // next are not in this list, so the listing test expects only these two.
    auto reflection = MakeReflectionServices({ping->full_name(), sync->full_name()});
    for (int version : versions) mux_->Register(reflection.at(version));

    HttpServerOptions options;
    // Port 0 lets the system pick a free port, so parallel test processes do not collide. Url()
    // reads the chosen port, which is known only after Listen.
    options.listen_address = "127.0.0.1:0";
    server_ =
        std::make_unique<HttpServer>(MakeRpcHandler(mux_, std::make_shared<WorkerPool>()), options);
    // Listening before the thread starts means that a client launched right after this method can
    // already connect.
    ASSERT_TRUE(server_->Listen().ok());
    serving_ = std::thread([this] { server_->Serve(); });
  }

  // Close makes the blocking Serve call return, so it has to come before join. Without the join,
  // destroying a running std::thread would terminate the process. server_ is null when a test
  // never called Serve.
  void TearDown() override {
    if (!server_) return;
    server_->Close();
    serving_.join();
  }

  // The URL has no TLS to negotiate HTTP/2 with, so the client must be told to speak it at once,
  // as gRPC needs it. The arguments go through the shell unescaped; callers quote their JSON
  // themselves.
  CommandResult BufCurl(const std::string& arguments) {
    return RunCommand(fmt::format("'{}' curl --protocol grpc --http2-prior-knowledge {}",
                                  BufCommand(), arguments));
  }
  std::string Url() const { return fmt::format("http://127.0.0.1:{}", server_->port()); }

  std::shared_ptr<ServiceMux> mux_ = std::make_shared<ServiceMux>();
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
};

TEST_F(ReflectionPeerTest, BufCurlListsAndCallsThroughEachVersion) {
  Serve({0, 1});
  for (const char* version : {"grpc-v1", "grpc-v1alpha"}) {
    SCOPED_TRACE(version);
    CommandResult list =
        BufCurl(fmt::format("--reflect-protocol {} --list-services {}", version, Url()));
    ASSERT_EQ(list.exit_code, 0) << list.output;
    // ElementsAre demands exactly these names in registration order, so one extra line of output
    // fails the test.
    EXPECT_THAT(Lines(list.output),
                ::testing::ElementsAre("city.ping.v1.PingService", "city.sync.v2.SyncService"));

    CommandResult methods =
        BufCurl(fmt::format("--reflect-protocol {} --list-methods {}", version, Url()));
    ASSERT_EQ(methods.exit_code, 0) << methods.output;
    EXPECT_THAT(Lines(methods.output), ::testing::Contains("city.sync.v2.SyncService/GetURL"));

    // fmt needs doubled braces for literal ones: the shell sees -d '{"name": "city"}'.
    CommandResult call = BufCurl(fmt::format(
        "--reflect-protocol {} -d '{{\"name\": \"city\"}}' {}/city.sync.v2.SyncService/GetURL",
        version, Url()));
    ASSERT_EQ(call.exit_code, 0) << call.output;
    EXPECT_THAT(call.output, ::testing::HasSubstr("\"url\": \"city\""));
  }
}

TEST_F(ReflectionPeerTest, ClientsFallBackToV1AlphaWhenV1IsMissing) {
  // Only v1alpha is registered and no --reflect-protocol is given below, so the client has to find
  // the older version by itself.
  Serve({1});
  CommandResult call =
      BufCurl(fmt::format("-d '{{\"name\": \"x\"}}' {}/city.sync.v2.SyncService/GetURL", Url()));
  ASSERT_EQ(call.exit_code, 0) << call.output;
  EXPECT_THAT(call.output, ::testing::HasSubstr("\"url\": \"x\""));
}

}  // namespace
}  // namespace veloria::rpc
