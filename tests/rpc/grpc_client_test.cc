/*
 * Runs `GrpcClient` over real loopback sockets. The parameterized tests run twice, against a
 * Python gRPC server in a child process and against this project's own server on a thread, so the
 * client is not merely checked against code that shares its assumptions. The fixture starts the
 * chosen `Peer` on a free port, and tests address its methods through `Path`. The plain tests at
 * the end need no server: they cover refused connections, address parsing and calls rejected
 * before they start.
 */
#include "rpc/grpc_client.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../app/process.h"
#include "city/sync/v2/sync.pb.h"
#include "rpc/http_server.h"
#include "rpc/rpc_handler.h"
#include "rpc/service.h"
#include "rpc/worker_pool.h"

namespace veloria::rpc {
namespace {

using namespace std::chrono_literals;
using city::sync::v2::GetURLRequest;
using city::sync::v2::GetURLResponse;
using Clock = std::chrono::steady_clock;
using veloria::testing::FreePort;

// Both test servers answer the same service; GetURLRequest.name (field 1)
// comes back as GetURLResponse.url (field 1).
constexpr char kService[] = "/veloria.test.Peer/";
// A space, a percent sign and a non-ASCII character, so the text arrives intact only if both ends
// agree on the percent-encoding of the status message.
constexpr char kFailMessage[] = "the name is not found: 100% \xe2\x9c\x93";

std::string Path(const char* method) { return std::string(kService) + method; }

// A gRPC server on a loopback port that can be stopped and started again on
// the same port.
class Peer {
 public:
  // Virtual because the fixture deletes peers through this base; the derived destructors are what
  // stop the server.
  virtual ~Peer() = default;
  // Returns the bound port; `port` 0 picks a free one.
  virtual int Start(int port) = 0;
  // May be called again when already stopped: a test can stop the peer itself, and the destructor
  // then does so once more.
  virtual void Stop() = 0;
};

// Python grpcio: an independent implementation of the server side.
class PythonPeer : public Peer {
 public:
  ~PythonPeer() override { Stop(); }

  // Starts the script with its standard output on a pipe and waits for the port line. Returns 0 on
  // failure. The parent has to close its copy of the write end, or it would not see end-of-file
  // when the child dies.
  int Start(int port) override {
    int fds[2];
    // O_CLOEXEC closes both pipe ends in the child at exec. The copy that dup2 puts on standard
    // output does not inherit the flag and stays open.
    if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
    std::string script =
        (std::filesystem::path(VELORIA_TEST_DATA).parent_path() / "peers/grpc_test_server.py")
            .string();
    // Both strings are built before the fork, so the child need not allocate memory between fork
    // and exec, which is unsafe if another thread held the allocator's lock.
    std::string port_text = std::to_string(port);
    pid_ = ::fork();
    // If exec fails, `_exit` ends the child without running the parent's exit handlers or flushing
    // its copied buffers.
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::execl("/usr/bin/python3", "python3", script.c_str(), port_text.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    // The server prints "PORT <n>" once it serves.
    std::string line;
    auto give_up = Clock::now() + 30s;
    while (line.find('\n') == std::string::npos && Clock::now() < give_up) {
      pollfd p{fds[0], POLLIN, 0};
      // Waiting at most a second per round lets the loop recheck its 30 s limit even if the child
      // stays silent.
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buffer[64];
      ssize_t n = ::read(fds[0], buffer, sizeof(buffer));
      // Zero bytes means the child closed its output, usually by exiting, so further waiting is
      // pointless.
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (line.rfind("PORT ", 0) != 0) return 0;
    // Skips the five characters of "PORT "; `stoi` stops at the newline, so "PORT 50051\n" gives
    // 50051.
    return std::stoi(line.substr(5));
  }

  void Stop() override {
    // This guard is vital: `kill` with 0 or -1 would signal a whole process group or every process
    // it may reach.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Once reaped, the number may be reused by another process, so it must be forgotten.
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Our own HttpServer and RPC handler.
class OwnPeer : public Peer {
 public:
  // Registers the methods once; they survive a stop and restart because `mux_` belongs to the
  // peer, not to the server. Some handlers capture `this` to share `saw_cancel_`.
  OwnPeer() {
    auto service = std::make_shared<Service>("veloria.test.Peer");
    auto echo = [](const GetURLRequest& request, GetURLResponse& response, CallContext&) {
      response.set_url(request.name());
      return Status::Ok();
    };
    service->Unary<GetURLRequest, GetURLResponse>("Echo", echo);
    service->Unary<GetURLRequest, GetURLResponse>(
        "Sleep",
        [this, echo](const GetURLRequest& request, GetURLResponse& response, CallContext& context) {
          // Ten seconds outlasts the 4 s and 300 ms deadlines used by the tests, so the handler is
          // still busy when they expire. Checking every 10 ms makes it notice a cancellation
          // quickly.
          auto end = Clock::now() + 10s;
          while (Clock::now() < end) {
            if (context.cancelled()) {
              saw_cancel_ = true;
              break;
            }
            std::this_thread::sleep_for(10ms);
          }
          return echo(request, response, context);
        });
    service->Unary<GetURLRequest, GetURLResponse>(
        "Fail", [](const GetURLRequest&, GetURLResponse&, CallContext&) {
          return Error(Code::kNotFound, kFailMessage);
        });
    service->Unary<GetURLRequest, GetURLResponse>(
        "Big", [](const GetURLRequest&, GetURLResponse& response, CallContext&) {
          // 64 << 10 is 65536 bytes, far above the 1024-byte limit set in the oversized-response
          // test.
          response.set_url(std::string(64 << 10, 'x'));
          return Status::Ok();
        });
    service->Unary<GetURLRequest, GetURLResponse>(
        "SawCancel", [this](const GetURLRequest&, GetURLResponse& response, CallContext&) {
          response.set_url(saw_cancel_ ? "yes" : "no");
          return Status::Ok();
        });
    mux_->Register(service);
  }
  ~OwnPeer() override { Stop(); }

  int Start(int port) override {
    HttpServerOptions options;
    options.listen_address = fmt::format("127.0.0.1:{}", port);
    server_ = std::make_unique<HttpServer>(MakeRpcHandler(mux_, pool_), options);
    // Listening happens before the thread starts, so a bind failure can be returned as 0 and the
    // port is known to the caller.
    if (!server_->Listen().ok()) return 0;
    serving_ = std::thread([this] { server_->Serve(); });
    return server_->port();
  }

  // The order matters: `Close` makes `Serve` return, the join waits for that, and then the server
  // can be destroyed with no thread still inside it.
  void Stop() override {
    if (!server_) return;
    server_->Close();
    serving_.join();
    server_.reset();
  }

 private:
  std::shared_ptr<ServiceMux> mux_ = std::make_shared<ServiceMux>();
  std::shared_ptr<WorkerPool> pool_ = std::make_shared<WorkerPool>();
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
  // Atomic because one handler may set it while another reads it. It is not reset, but each test
  // gets a new peer.
  std::atomic<bool> saw_cancel_ = false;
};

class GrpcClientTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "python") {
      peer_ = std::make_unique<PythonPeer>();
    } else {
      peer_ = std::make_unique<OwnPeer>();
    }
    port_ = peer_->Start(0);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against port
    // 0.
    ASSERT_GT(port_, 0) << "test server did not start";
  }

  std::string Address() const { return fmt::format("127.0.0.1:{}", port_); }

  // `url` is written even when the call fails, so callers must look at the status as well.
  static Status Echo(GrpcClient& client, const std::string& name, std::string* url = nullptr) {
    GetURLRequest request;
    request.set_name(name);
    GetURLResponse response;
    Status status = client.Call(Path("Echo"), request, &response, 5s);
    if (url != nullptr) *url = response.url();
    return status;
  }

  std::unique_ptr<Peer> peer_;
  int port_ = 0;
};

TEST_P(GrpcClientTest, AnswersAndErrorsArriveAsStatus) {
  // "localhost" may resolve to ::1 first, where nothing listens.
  GrpcClient client(fmt::format("http://localhost:{}/", port_));
  struct Case {
    std::string path;
    Code code;
    std::string url_or_message;
  };
  // An empty text for a failing case means its message is not compared; just the code has to
  // match.
  const Case cases[] = {
      {Path("Echo"), Code::kOk, "city-\xe2\x9c\x93"},
      {Path("Fail"), Code::kNotFound, kFailMessage},
      {Path("NoSuchMethod"), Code::kUnimplemented, ""},
      {"/veloria.test.NoSuchService/Echo", Code::kUnimplemented, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    GetURLRequest request;
    request.set_name("city-\xe2\x9c\x93");
    GetURLResponse response;
    Status status = client.Call(c.path, request, &response, 5s);
    EXPECT_EQ(status.code, c.code) << status.message;
    if (c.code == Code::kOk) {
      EXPECT_EQ(response.url(), c.url_or_message);
    } else if (!c.url_or_message.empty()) {
      EXPECT_EQ(status.message, c.url_or_message);
    }
  }
}

// Starts a call that blocks for 4 s, then makes 8 x 25 = 200 echo calls through the same client.
// They must all finish first, which fails if calls queue behind one another.
TEST_P(GrpcClientTest, ManyThreadsShareOneClientWhileACallIsBlocked) {
  GrpcClient client(Address());
  std::atomic<bool> sleeper_done = false;
  // Needs no lock: the sleeper thread writes it and it is read only after the join.
  Status sleeper_status;
  std::thread sleeper([&] {
    GetURLRequest request;
    request.set_name("sleeper");
    sleeper_status = client.Call(Path("Sleep"), request, nullptr, 4s);
    sleeper_done = true;
  });

  constexpr int kThreads = 8;
  constexpr int kCalls = 25;
  std::atomic<int> good = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        std::string name = fmt::format("caller {} call {}", t, i);
        std::string url;
        // Comparing the text catches answers delivered to the wrong caller, which a status check
        // alone would miss.
        if (Echo(client, name, &url).ok() && url == name) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good, kThreads * kCalls);
  EXPECT_FALSE(sleeper_done) << "the echo calls waited for the blocked call";
  sleeper.join();
  EXPECT_EQ(sleeper_status.code, Code::kDeadlineExceeded) << sleeper_status.message;
}

TEST_P(GrpcClientTest, TimeOutCancelsTheServerCallAndTheClientCarriesOn) {
  GrpcClient client(Address());
  GetURLRequest request;
  auto start = Clock::now();
  Status status = client.Call(Path("Sleep"), request, nullptr, 300ms);
  auto elapsed = Clock::now() - start;
  EXPECT_EQ(status.code, Code::kDeadlineExceeded) << status.message;
  EXPECT_GE(elapsed, 300ms);
  // Without the time-out the handler would sleep its full 10 s.
  EXPECT_LT(elapsed, 5s);

  // The server's handler learns that the call is over instead of running on.
  std::string seen;
  // Cancellation reaches the handler some time after the client gives up, so the flag is polled
  // for up to 5 s.
  for (auto give_up = Clock::now() + 5s; seen != "yes" && Clock::now() < give_up;) {
    GetURLResponse response;
    ASSERT_TRUE(client.Call(Path("SawCancel"), request, &response, 5s).ok());
    seen = response.url();
    if (seen != "yes") std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(seen, "yes");
  std::string url;
  EXPECT_TRUE(Echo(client, "after", &url).ok());
  EXPECT_EQ(url, "after");
}

TEST_P(GrpcClientTest, OversizedResponseIsResourceExhausted) {
  GrpcClient client(Address(), GrpcClientOptions{.max_response_bytes = 1024});
  GetURLRequest request;
  GetURLResponse response;
  Status status = client.Call(Path("Big"), request, &response, 5s);
  EXPECT_EQ(status.code, Code::kResourceExhausted) << status.message;
  // The same client must remain usable after it has refused a response.
  EXPECT_TRUE(Echo(client, "small").ok());
}

TEST_P(GrpcClientTest, ReconnectsAfterTheServerComesBack) {
  GrpcClient client(Address());
  ASSERT_TRUE(Echo(client, "before").ok());

  peer_->Stop();
  Status down = Echo(client, "while down");
  EXPECT_EQ(down.code, Code::kUnavailable) << down.message;

  // The client's address is fixed when it is built, so the server has to return on the same port.
  // The next call must then succeed at once, without a failed attempt in between.
  ASSERT_EQ(peer_->Start(port_), port_);
  std::string url;
  Status up = Echo(client, "again", &url);
  EXPECT_TRUE(up.ok()) << up.message;
  EXPECT_EQ(url, "again");
}

// The parameter doubles as the test name suffix, so it must be made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Servers, GrpcClientTest, ::testing::Values("python", "own"),
                         [](const auto& info) { return info.param; });

TEST(GrpcClient, RefusedConnectionIsUnavailable) {
  std::string address = fmt::format("127.0.0.1:{}", FreePort());
  GrpcClient client(address);
  GetURLRequest request;
  // The second attempt shows that a failed connection leaves the client able to report the same
  // error again. With no time-out given, the error has to come from the refusal itself.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Status status = client.Call(Path("Echo"), request, nullptr, std::nullopt);
    EXPECT_EQ(status.code, Code::kUnavailable);
    EXPECT_NE(status.message.find(address), std::string::npos) << status.message;
  }
}

// A constructor cannot return a status, so a bad address is reported by the first call. Accepted
// addresses are checked through `authority()` and never contacted.
TEST(GrpcClient, AddressForms) {
  struct Case {
    const char* address;
    const char* authority;  // empty: the address is refused
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"http://localhost:53001", "localhost:53001"},
      {"HTTP://localhost:53001/", "localhost:53001"},
      {"http://example", "example:80"},
      {"[::1]:9000", "[::1]:9000"},
      {":51102", "localhost:51102"},
      {"https://localhost:443", ""},
      {"localhost", ""},
      {"localhost:0", ""},
      {"localhost:70000", ""},
      {"localhost:80x", ""},
      {"http://localhost:1/base", ""},
      {"[::1:9000", ""},
  };
  GetURLRequest request;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    GrpcClient client(c.address);
    if (*c.authority != '\0') {
      EXPECT_EQ(client.authority(), c.authority);
    } else {
      EXPECT_EQ(client.Call(Path("Echo"), request, nullptr, 1s).code, Code::kInvalidArgument);
    }
  }
}

TEST(GrpcClient, CallsThatCannotStartFailAtOnce) {
  GrpcClient client(fmt::format("127.0.0.1:{}", FreePort()));
  GetURLRequest request;
  // Nothing listens on this port, so an attempted connection would give kUnavailable; the deadline
  // error shows that an expired call stops earlier.
  EXPECT_EQ(client.Call(Path("Echo"), request, nullptr, 0ms).code, Code::kDeadlineExceeded);
  EXPECT_EQ(client.Call("no-slash", request, nullptr, 1s).code, Code::kInvalidArgument);
}

}  // namespace
}  // namespace veloria::rpc
