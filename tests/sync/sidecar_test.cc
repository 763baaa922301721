/*
 * Runs sidecars on loopback sockets against RPC clients and, where a test needs one, a barrier
 * server. A sidecar's Step returns with the step lock held, after the barrier's enter and exit
 * stages if it has a barrier, and NotifyStepReady lets the waiting calls in. Serving happens on a
 * second thread, so a test can step, call and watch what is held at the same time. A future still
 * pending after a short wait counts as held, one that completes within a long limit as released.
 * Further tests cover peer lookup, CORS, reflection, TLS and start-up failures.
 */
#include "sync/sidecar.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "city/ping/v1/ping.pb.h"
#include "city/sync/v2/sync.pb.h"
#include "grpc/reflection/v1alpha/reflection.pb.h"
#include "rpc/grpc_client.h"
#include "sync/sync_server.h"

namespace veloria::sync {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace ping = ::city::ping::v1;

constexpr auto kSettle = 150ms;  // for "is still held" checks
constexpr auto kDone = 10s;      // for "has been released" checks
constexpr auto kCallLimit = std::chrono::milliseconds(10000);
// "Answers at once": well above a call's time on a loaded machine, well
// below `kCallLimit`, which a call held behind the lock or the barrier takes.
constexpr auto kPromptly = std::chrono::milliseconds(5000);
constexpr char kPingPath[] = "/city.ping.v1.PingService/Ping";
constexpr char kProbePath[] = "/test.v1.ProbeService/Probe";

template <typename T>
T Get(std::future<T>& f) {
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
  EXPECT_EQ(f.wait_for(kDone), std::future_status::ready);
  return f.get();
}

// A port that was free a moment ago (for a sidecar whose published address
// must carry its real port).
int FreeLoopbackPort() {
  // The zeroed port asks the kernel for a free one. The socket never listens, so once it is closed
  // the number can be bound again by the sidecar under test.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A service whose calls each count themselves and then wait while `hold` is
// set, standing in for a simulation service that reads state.
struct Probe {
  std::shared_ptr<rpc::Service> service = std::make_shared<rpc::Service>("test.v1.ProbeService");
  // Guards `entered` and `hold`; `changed` is signalled when either is written by the handler or
  // by Hold.
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;
  bool hold = false;

  Probe() {
    service->Unary<ping::PingRequest, ping::PingResponse>(
        "Probe", [this](const ping::PingRequest&, ping::PingResponse&, rpc::CallContext&) {
          std::unique_lock guard(mutex);
          // Counted before the wait, so WaitEntered can see a call that is still inside the
          // handler.
          ++entered;
          changed.notify_all();
          // The wait gives up the mutex, so Hold and Entered work while a call is parked here.
          changed.wait(guard, [this] { return !hold; });
          return rpc::Status::Ok();
        });
  }
  int Entered() {
    std::lock_guard guard(mutex);
    return entered;
  }
  // Returns false if fewer than `n` calls have entered when kDone runs out, so a test fails
  // instead of hanging.
  bool WaitEntered(int n) {
    std::unique_lock guard(mutex);
    return changed.wait_for(guard, kDone, [&] { return entered >= n; });
  }
  void Hold(bool value) {
    std::lock_guard guard(mutex);
    hold = value;
    changed.notify_all();
  }
};

// A sidecar on a loopback port, serving on its own thread.
class Serving {
 public:
  explicit Serving(Sidecar& sidecar) : sidecar_(sidecar) {
    // Serve blocks until the sidecar is closed, hence the thread. It has to be started before
    // WaitServing, which waits for it and returns the real port in place of the 0 that was asked
    // for.
    serving_ = std::async(std::launch::async, [this] { sidecar_.Serve(); });
    address_ = "127.0.0.1:" + std::to_string(sidecar_.WaitServing());
  }
  ~Serving() {
    // Close makes Serve return. The wait after it keeps this object alive until the thread, which
    // reads sidecar_ through `this`, is done.
    sidecar_.Close();
    serving_.wait();
  }
  const std::string& address() const { return address_; }

 private:
  // Not owned: the sidecar must be declared before this object, so that it is destroyed after it.
  Sidecar& sidecar_;
  std::future<void> serving_;
  std::string address_;
};

// A barrier server on a loopback port, serving on its own thread.
class Barrier {
 public:
  explicit Barrier(std::vector<std::string> apps)
      : server_("127.0.0.1:0", std::move(apps), {}, Logger("syncer")) {
    // Listen comes before port(), which has the kernel's choice only once the socket is bound, and
    // before the Serve thread starts.
    EXPECT_TRUE(server_.Listen().ok());
    address_ = "127.0.0.1:" + std::to_string(server_.port());
    serving_ = std::async(std::launch::async, [this] { server_.Serve(); });
  }
  ~Barrier() {
    server_.Close();
    serving_.wait();
  }
  const std::string& address() const { return address_; }
  // Waits up to kDone for Serve to return by itself, which it does once the last application has
  // closed.
  bool Closed() { return serving_.wait_for(kDone) == std::future_status::ready; }

 private:
  SyncServer server_;
  std::string address_;
  std::future<void> serving_;
};

// The thread shares ownership of the client, so a pending call keeps it alive. `path` is kept as a
// bare pointer and must outlive the call, as the constants above do.
std::future<rpc::Status> CallAsync(std::shared_ptr<rpc::GrpcClient> client, const char* path) {
  return std::async(std::launch::async, [client, path] {
    ping::PingRequest request;
    ping::PingResponse response;
    return client->Call(path, request, &response, kCallLimit);
  });
}

TEST(PublishedAddressTest, KeepsOnlyThePort) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0.0.0.0:8080", "localhost:8080"},
      {":51102", "localhost:51102"},
      {"[::]:9000", "localhost:9000"},
      {"8080", "localhost:8080"},
  };
  for (const auto& [listen, published] : cases) {
    EXPECT_EQ(PublishedAddress(listen), published) << listen;
  }
}

// With no barrier there is nobody to agree with, so Step hands back its own argument. The lock it
// took outlives the call: the probe is kept out until NotifyStepReady, while ping, which does not
// need the lock, goes through.
TEST(SidecarTest, StepWithoutBarrierReturnsItsFlagAndHoldsTheLock) {
  Probe probe;
  Sidecar sidecar("city", "127.0.0.1:0", "");
  sidecar.Register(probe.service);
  Serving serving(sidecar);
  auto client = std::make_shared<rpc::GrpcClient>(serving.address());

  // Two full rounds, so the second also shows that NotifyStepReady left the lock free for another
  // Step.
  for (bool close : {false, true}) {
    EXPECT_EQ(sidecar.Step(close), close);
    // "Prepare": the step holds the lock. A locked call waits...
    auto locked = CallAsync(client, kProbePath);
    EXPECT_EQ(locked.wait_for(kSettle), std::future_status::timeout);
    // The call is stopped before its handler runs; inside the handler it would have counted
    // itself.
    EXPECT_EQ(probe.Entered(), 0);
    // ...while an unlocked one answers at once, even on the same connection.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client->Call(kPingPath, ping::PingRequest(), nullptr, kCallLimit).ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPromptly);

    sidecar.NotifyStepReady();
    EXPECT_TRUE(Get(locked).ok());
    EXPECT_EQ(probe.Entered(), 1);
    // Clears the count for the next round. The guard is released at the end of the loop body,
    // before the next step.
    std::lock_guard guard(probe.mutex);
    probe.entered = 0;
  }
}

// Order of events: a probe call runs, a step queues behind it, a second probe call arrives. The
// step must get the lock before the second call, or a steady stream of calls could keep it waiting
// without end.
TEST(SidecarTest, AWaitingStepKeepsNewLockedCallsOut) {
  Probe probe;
  Sidecar sidecar("city", "127.0.0.1:0", "");
  sidecar.Register(probe.service);
  Serving serving(sidecar);
  auto client = std::make_shared<rpc::GrpcClient>(serving.address());

  probe.Hold(true);
  auto running = CallAsync(client, kProbePath);
  // The first call must be inside its handler, and so hold the lock, before the step starts.
  // Otherwise the step could win the lock and there would be nothing to wait for.
  ASSERT_TRUE(probe.WaitEntered(1));

  // The step must wait for the running call...
  auto step = std::async(std::launch::async, [&] { return sidecar.Step(false); });
  EXPECT_EQ(step.wait_for(kSettle), std::future_status::timeout);
  // ...and a call arriving now must not slip in ahead of it.
  auto late = CallAsync(client, kProbePath);
  std::this_thread::sleep_for(kSettle);
  // The count is what tells here. A late call that had slipped in would also be parked by `hold`,
  // so its future would be pending either way.
  EXPECT_EQ(probe.Entered(), 1);

  probe.Hold(false);
  EXPECT_TRUE(Get(running).ok());
  EXPECT_FALSE(Get(step));
  // The step has returned but still holds the lock, so the late call goes on waiting, now for
  // NotifyStepReady.
  EXPECT_EQ(late.wait_for(kSettle), std::future_status::timeout);
  EXPECT_EQ(probe.Entered(), 1);

  sidecar.NotifyStepReady();
  EXPECT_TRUE(Get(late).ok());
  EXPECT_EQ(probe.Entered(), 2);
}

// Plays "b" and "c" by hand through two cycles while the sidecar is "city". Step covers both
// stages in one call, so it returns only after the other two have entered and then exited.
TEST(SidecarTest, BarrierStepsWithOtherParticipants) {
  Barrier server({"city", "b", "c"});
  const std::string& barrier = server.address();

  Sidecar sidecar("city", "127.0.0.1:0", barrier);
  Serving serving(sidecar);
  auto b = std::make_shared<rpc::GrpcClient>(barrier);
  auto c = std::make_shared<rpc::GrpcClient>(barrier);
  auto enter = [](std::shared_ptr<rpc::GrpcClient> client, std::string name) {
    return std::async(std::launch::async, [client, name] {
      city::sync::v2::EnterStepSyncRequest request;
      request.set_name(name);
      return client->Call("/city.sync.v2.SyncService/EnterStepSync", request, nullptr);
    });
  };
  // Yields the close verdict, which is true only if the call itself succeeded as well.
  auto exit = [](std::shared_ptr<rpc::GrpcClient> client, std::string name, bool close) {
    return std::async(std::launch::async, [client, name, close] {
      city::sync::v2::ExitStepSyncRequest request;
      request.set_name(name);
      request.set_close(close);
      city::sync::v2::ExitStepSyncResponse response;
      rpc::Status status =
          client->Call("/city.sync.v2.SyncService/ExitStepSync", request, &response);
      return status.ok() && response.close();
    });
  };

  // The sidecar published itself under its name.
  city::sync::v2::GetURLRequest get;
  get.set_name("city");
  city::sync::v2::GetURLResponse got;
  ASSERT_TRUE(b->Call("/city.sync.v2.SyncService/GetURL", get, &got, kCallLimit).ok());
  // What is published comes from the configured listen string, not from the bound socket, so port
  // 0 stays 0. The peer lookup test therefore picks a real port beforehand.
  EXPECT_EQ(got.url(), "localhost:0");

  // Two calls parked in the barrier; the sidecar still answers a third client.
  auto step = std::async(std::launch::async, [&] { return sidecar.Step(false); });
  auto enter_b = enter(b, "b");
  // "c" has not entered yet, so neither the step nor "b" can leave the first stage.
  EXPECT_EQ(step.wait_for(kSettle), std::future_status::timeout);
  rpc::GrpcClient third(serving.address());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(third.Call(kPingPath, ping::PingRequest(), nullptr, kCallLimit).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPromptly);

  // The third arrival completes the enter stage and releases the waiting calls. The step then
  // needs the exits of "b" and "c" before it returns.
  auto enter_c = enter(c, "c");
  EXPECT_TRUE(Get(enter_b).ok());
  EXPECT_TRUE(Get(enter_c).ok());
  auto exit_b = exit(b, "b", false);
  auto exit_c = exit(c, "c", false);
  EXPECT_FALSE(Get(step));
  EXPECT_FALSE(Get(exit_b));
  EXPECT_FALSE(Get(exit_c));
  // The lock must be given back here, or the second Step would find it still held.
  sidecar.NotifyStepReady();

  // Everybody closes: the sidecar is told to stop and the barrier server ends.
  step = std::async(std::launch::async, [&] { return sidecar.Step(true); });
  enter_b = enter(b, "b");
  enter_c = enter(c, "c");
  EXPECT_TRUE(Get(enter_b).ok());
  EXPECT_TRUE(Get(enter_c).ok());
  exit_b = exit(b, "b", true);
  exit_c = exit(c, "c", true);
  EXPECT_TRUE(Get(step));
  EXPECT_TRUE(Get(exit_b));
  EXPECT_TRUE(Get(exit_c));
  sidecar.NotifyStepReady();
  // Needs all three applications to have closed; the cycle before, with no close flag set, left
  // the server running.
  EXPECT_TRUE(server.Closed());
}

// The lookup starts before "b" exists and has to wait, not fail or fall back to the hint. "b" is
// not among the barrier's participants: publishing an address does not require taking part in the
// steps.
TEST(SidecarTest, ClientOptWaitsUntilThePeerIsPublished) {
  Barrier server({"a"});
  const std::string& barrier = server.address();

  // Has no listen address and is never served; it is used for the lookup alone.
  Sidecar a("a", "", barrier);
  auto lookup = std::async(std::launch::async, [&] { return a.ClientOpt("b", "unused:1"); });
  EXPECT_EQ(lookup.wait_for(kSettle), std::future_status::timeout);

  const int port = FreeLoopbackPort();
  Sidecar b("b", "127.0.0.1:" + std::to_string(port), barrier);
  Serving serving(b);
  PeerClient peer = Get(lookup);
  // The address is the published one, so the hint "unused:1" was ignored.
  EXPECT_EQ(peer.address, "localhost:" + std::to_string(port));
  ASSERT_NE(peer.client, nullptr);
  EXPECT_TRUE(peer.client->Call(kPingPath, ping::PingRequest(), nullptr, kCallLimit).ok());
}

// With no registry to ask, the hint is returned unchanged, and at once although no "b" is running.
TEST(SidecarTest, ClientOptWithoutBarrierUsesTheHint) {
  Sidecar lone("a", "", "");
  EXPECT_EQ(lone.ClientOpt("b", "127.0.0.1:51102").address, "127.0.0.1:51102");
}

// Sends one HTTP/1.1 request and returns the response head, lower-cased.
std::string RawHttpHead(const std::string& address, const std::string& request) {
  // Takes the digits after the last colon; the host is ignored and loopback is used instead.
  const int port = std::stoi(address.substr(address.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Five seconds per receive. On a silent connection recv then returns -1 and the loop ends with
  // what has arrived so far.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string head;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) == 0 &&
      ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    // The head may arrive in several pieces, so the search runs over the collected text, not over
    // one buffer.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      head.append(buffer, n);
    }
  }
  ::close(fd);
  // Cuts off any body bytes received with the head. If the blank line never came, find gives npos
  // and the whole text is kept.
  head = head.substr(0, head.find("\r\n\r\n"));
  // Header names are case-insensitive, so lower case lets the tests compare plain text. The
  // unsigned char matters: tolower is undefined for negative values other than EOF.
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char ch) { return std::tolower(ch); });
  return head;
}

// Sends two OPTIONS requests that differ in the Access-Control-Request headers. The first gets
// 204, the second 405; both carry the allow-origin header, and neither reaches the probe's
// handler.
TEST(SidecarTest, PreflightIsAnsweredByTheCorsLayerAlone) {
  Probe probe;
  Sidecar sidecar("city", "127.0.0.1:0", "");
  sidecar.Register(probe.service);
  Serving serving(sidecar);

  const std::string preflight =
      "OPTIONS /test.v1.ProbeService/Probe HTTP/1.1\r\nHost: x\r\nOrigin: http://example.com\r\n"
      "Access-Control-Request-Method: POST\r\n"
      "Access-Control-Request-Headers: content-type,connect-protocol-version\r\n\r\n";
  std::string head = RawHttpHead(serving.address(), preflight);
  EXPECT_THAT(head, ::testing::StartsWith("http/1.1 204"));
  EXPECT_THAT(head, HasSubstr("access-control-allow-origin: "));
  EXPECT_THAT(head, HasSubstr("vary: origin, access-control-request-method, "
                              "access-control-request-headers"));

  // Without the request-method header it is no preflight: the RPC layer
  // gets it (and refuses a non-POST).
  const std::string plain =
      "OPTIONS /test.v1.ProbeService/Probe HTTP/1.1\r\nHost: x\r\nOrigin: http://example.com\r\n\r\n";
  head = RawHttpHead(serving.address(), plain);
  EXPECT_THAT(head, ::testing::StartsWith("http/1.1 405"));
  EXPECT_THAT(head, HasSubstr("access-control-allow-origin: "));
  EXPECT_EQ(probe.Entered(), 0);
}

TEST(SidecarTest, ReflectionListsWhatWasRegisteredWhenServingStarted) {
  Probe probe;
  Sidecar sidecar("city", "127.0.0.1:0", "");
  Serving serving(sidecar);
  // Registered while serving: callable, but not in the listing.
  sidecar.Register(probe.service, {.no_lock = true});
  rpc::GrpcClient client(serving.address());
  EXPECT_TRUE(client.Call(kProbePath, ping::PingRequest(), nullptr, kCallLimit).ok());

  grpc::reflection::v1alpha::ServerReflectionRequest request;
  request.set_list_services("");
  grpc::reflection::v1alpha::ServerReflectionResponse response;
  rpc::Status status =
      client.Call("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", request,
                  &response, kCallLimit);
  // Fatal on failure, since an unread response would only give an empty list of names and hide the
  // cause in `status`.
  ASSERT_TRUE(status.ok()) << status.message;
  std::vector<std::string> names;
  for (const auto& service : response.list_services_response().service()) {
    names.push_back(service.name());
  }
  // An exact match: the probe, though just called successfully, must be absent.
  EXPECT_THAT(names, ElementsAre("city.ping.v1.PingService"));
}

// Runs a shell command and returns its standard output.
std::string Shell(const std::string& command) {
  std::string output;
  // If the pipe cannot be opened the result is empty; the command's exit status is not reported.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof(buffer), pipe)) output.append(buffer, n);
    ::pclose(pipe);
  }
  return output;
}

TEST(SidecarTest, ServesOverTls) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir_template[] = "/tmp/sidecar_tls_XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  // -nodes leaves the key without a passphrase, which nobody could type here. The certificate is
  // self-signed, which is why curl runs with -k below.
  Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " + dir +
      "/key.pem -out " + dir + "/cert.pem 2>/dev/null");

  Sidecar sidecar("city", "127.0.0.1:0", "");
  auto serving = std::async(std::launch::async,
                            [&] { sidecar.ServeTLS(dir + "/cert.pem", dir + "/key.pem"); });
  const int port = sidecar.WaitServing();
  // Connect JSON over HTTP/2 negotiated inside TLS.
  const std::string answer =
      Shell("curl -sk --http2 --max-time 10 -w ' %{http_version} %{http_code}' -H "
          "'content-type: application/json' -d '{}' https://127.0.0.1:" +
          std::to_string(port) + "/city.ping.v1.PingService/Ping");
  // The body, then the HTTP version and the status that curl's -w appends. The 2 proves that
  // HTTP/2 was negotiated and not HTTP/1.1.
  EXPECT_EQ(answer, "{} 2 200");
  sidecar.Close();
  serving.wait();
  Shell("rm -rf " + dir);
}

// Constructing the sidecar is enough to end the process, with no Serve or Step: it needs its
// barrier from the start.
TEST(SidecarDeathTest, UnreachableBarrierStopsTheProcess) {
  // In this style the child process runs the test binary afresh instead of continuing from a plain
  // fork, which matters in a program that uses threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string nowhere = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  EXPECT_DEATH(Sidecar("city", ":0", nowhere), HasSubstr("unavailable"));
}

// Asked for TLS, the sidecar never serves plain HTTP instead.
TEST(SidecarDeathTest, TlsWithoutItsFilesStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // No files named, only the key named, and both named but missing.
  const struct {
    std::string cert;
    std::string key;
  } kCases[] = {{"", ""}, {"", "key.pem"}, {"/no/such/cert.pem", "/no/such/key.pem"}};
  for (const auto& [cert, key] : kCases) {
    SCOPED_TRACE(cert + " " + key);
    // The statement runs in the child process, so the sidecar exists only there and the parent
    // goes on to the next case.
    EXPECT_DEATH(
        {
          Sidecar sidecar("city", "127.0.0.1:0", "");
          sidecar.ServeTLS(cert, key);
        },
        HasSubstr("[PANIC] failed to serve: "));
  }
}

}  // namespace
}  // namespace veloria::sync
