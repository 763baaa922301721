/*
 * Runs real HttpServer instances on local ports and talks to them with curl, nghttp, h2load and
 * raw sockets. A handler gets the request head and a shared ResponseWriter; it may return a
 * RequestBody that collects chunks and answers in OnEnd, or return null and answer through the
 * writer at once, later from another thread, or not at all. The tests cover transports, response
 * framing, limits, malformed input, idle closing, vanished clients and shutdown. Handlers and
 * worker pools captured by reference or by this are declared before their server, so they outlive
 * it.
 */
#include "rpc/http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "http_server_test_util.h"
#include "rpc/worker_pool.h"

namespace veloria::rpc {
namespace {

using ::testing::HasSubstr;
using testing::MakeTempDir;
using testing::ReadFile;
using testing::RunCommand;
using testing::RunningServer;
using testing::WriteFile;

// Answers every request with its body and, in headers, what the server saw.
// Over HTTP/2 the response ends with a trailer.
class EchoBody : public RequestBody {
 public:
  // Copies the head, because OnEnd reads it after the handler call that supplied it has returned.
  EchoBody(const RequestHead& head, std::shared_ptr<ResponseWriter> writer)
      : head_(head), writer_(std::move(writer)) {}
  void OnData(std::string_view chunk) override { body_.append(chunk); }
  void OnEnd() override {
    // The answer waits for the whole request body and then goes out in a fixed order: head, data,
    // finish with trailers.
    writer_->WriteHead(200, {{"Content-Type", "application/octet-stream"},
                             {"x-method", head_.method},
                             {"x-path", head_.path},
                             {"x-query", head_.query},
                             {"x-http-major", std::to_string(head_.http_major)},
                             {"x-test-header", std::string(FindHeader(head_.headers, "x-test"))},
                             {"x-peer", head_.peer}});
    writer_->WriteData(std::move(body_));
    Headers trailers;
    if (head_.http_major == 2) trailers.emplace_back("x-trailer", "done");
    writer_->Finish(std::move(trailers));
  }

 private:
  RequestHead head_;
  std::shared_ptr<ResponseWriter> writer_;
  std::string body_;
};

HttpHandler EchoHandler() {
  return [](const RequestHead& head, std::shared_ptr<ResponseWriter> writer) {
    return std::make_unique<EchoBody>(head, std::move(writer));
  };
}

// The same size and seed give the same text, so a mismatch can be reproduced. Lowercase letters
// alone keep the files readable.
std::string RandomText(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, ' ');
  for (char& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

// A self-signed certificate for 127.0.0.1, made once per test run.
struct TlsFiles {
  std::string cert;
  std::string key;
};
const TlsFiles& SelfSignedCertificate() {
  // The initializer of a function-local static runs on the first call and the result is kept, so
  // later TLS cases reuse the same files.
  static const TlsFiles files = [] {
    std::string dir = MakeTempDir("tls");
    TlsFiles f{dir + "/cert.pem", dir + "/key.pem"};
    // -nodes leaves the key without a passphrase. The tests connect by IP address, which curl
    // checks against the certificate's subjectAltName, so the common name alone would not do.
    auto r = RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                        "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                        f.key + " -out " + f.cert + " 2>/dev/null");
    // ASSERT_EQ cannot be used here, because it returns void from a lambda that has to return
    // TlsFiles.
    EXPECT_EQ(r.exit_code, 0) << "openssl could not make a certificate";
    return f;
  }();
  return files;
}

struct TransportCase {
  const char* name;
  // Pasted into a shell command as it stands, so it may hold several options and quoted values.
  const char* curl_flags;
  bool tls;
  std::size_t body_size;
  const char* expect_version;  // curl's %{http_version}
  int expect_major;            // what the handler sees
};

// GoogleTest finds this by argument type and prints the case name instead of the raw bytes of the
// struct.
void PrintTo(const TransportCase& c, std::ostream* os) { *os << c.name; }

class TransportTest : public ::testing::TestWithParam<TransportCase> {};

// The same handler is reachable, with bodies streamed in both directions, over
// every way a client can reach the port.
TEST_P(TransportTest, EchoesRequestOverEveryTransport) {
  const TransportCase& c = GetParam();
  HttpServerOptions options;
  // Without both files the options keep their defaults and the same port speaks plaintext.
  if (c.tls) {
    options.cert_file = SelfSignedCertificate().cert;
    options.key_file = SelfSignedCertificate().key;
  }
  RunningServer server(EchoHandler(), options);
  std::string dir = MakeTempDir(std::string("echo_") + c.name);
  std::string body = RandomText(c.body_size, 7);
  WriteFile(dir + "/in", body);

  // --data-binary sends the file unchanged and turns the request into a POST. The body goes to a
  // file with -o, so the version printed by -w is all that is left on standard output. The URL is
  // quoted because its & would otherwise end the shell command.
  std::string command = "curl -sS --max-time 20 " + std::string(c.curl_flags) +
                        (c.tls ? " --cacert " + SelfSignedCertificate().cert : "") +
                        " -H 'x-test: hello' --data-binary @" + dir + "/in -o " + dir +
                        "/out -D " + dir + "/headers -w '%{http_version}' '" +
                        server.url("/echo/path?a=1&b=2", c.tls) + "'";
  auto result = RunCommand(command);
  ASSERT_EQ(result.exit_code, 0) << command;
  EXPECT_EQ(result.out, c.expect_version);
  std::string out = ReadFile(dir + "/out");
  EXPECT_EQ(out.size(), body.size());
  // Compared as a bool, so a mismatch prints one short line instead of two bodies of up to 20 MiB.
  EXPECT_TRUE(out == body) << "echoed body differs";
  // The dump can hold more than one head, such as the 101 answer before an upgraded response, so
  // the checks search for lines instead of matching the whole text.
  std::string headers = ReadFile(dir + "/headers");
  EXPECT_THAT(headers, HasSubstr("x-method: POST"));
  EXPECT_THAT(headers, HasSubstr("x-path: /echo/path"));
  EXPECT_THAT(headers, HasSubstr("x-query: a=1&b=2"));
  EXPECT_THAT(headers, HasSubstr("x-test-header: hello"));
  // The client's port differs from run to run, so the match stops at the colon.
  EXPECT_THAT(headers, HasSubstr("x-peer: 127.0.0.1:"));
  EXPECT_THAT(headers, HasSubstr("x-http-major: " + std::to_string(c.expect_major)));
}

INSTANTIATE_TEST_SUITE_P(
    Transports, TransportTest,
    ::testing::Values(
        TransportCase{"h1", "--http1.1", false, 100000, "1.1", 1},
        TransportCase{"h1_chunked", "--http1.1 -H 'Transfer-Encoding: chunked'", false, 300000,
                      "1.1", 1},
        // Large enough for curl to ask with Expect: 100-continue.
        TransportCase{"h1_large", "--http1.1", false, 3 << 20, "1.1", 1},
        TransportCase{"h2_prior_knowledge", "--http2-prior-knowledge", false, 100000, "2", 2},
        // Larger than every flow-control window the server announces.
        TransportCase{"h2_large", "--http2-prior-knowledge", false, 20 << 20, "2", 2},
        TransportCase{"h2c_upgrade", "--http2", false, 100000, "2", 2},
        TransportCase{"tls_h2", "--http2", true, 100000, "2", 2},
        TransportCase{"tls_h1", "--http1.1", true, 100000, "1.1", 1}),
    [](const auto& info) { return std::string(info.param.name); });


// Routes by path: /fast answers at once; /slow answers from another thread
// after a delay; /hang never answers and records when the client goes away.
class RoutingHandler {
 public:
  // A call left open on purpose. Holding the writer keeps the exchange unanswered, and the promise
  // lets a test wait for the close callback. A second callback would throw, since a promise can be
  // set just once.
  struct Hung {
    std::shared_ptr<ResponseWriter> writer;
    std::promise<void> closed;
  };

  // The returned function holds this, so the RoutingHandler must outlive the server that calls it.
  HttpHandler handler() {
    return [this](const RequestHead& head, std::shared_ptr<ResponseWriter> writer)
               -> std::unique_ptr<RequestBody> {
      if (head.path == "/slow") {
        // The thread owns a share of the writer, so the handler returns at once and the I/O thread
        // is free during the delay.
        slow_threads_.emplace_back([writer] {
          std::this_thread::sleep_for(std::chrono::milliseconds(1500));
          writer->WriteHead(200, {});
          writer->WriteData("slow");
          writer->Finish({});
        });
      } else if (head.path == "/hang") {
        // Guards hung_, which the I/O threads fill while the test thread reads it through hung().
        std::lock_guard lock(mutex_);
        auto hung = std::make_shared<Hung>();
        hung->writer = writer;
        writer->OnClose([hung] { hung->closed.set_value(); });
        hung_.push_back(hung);
      } else {
        writer->WriteHead(200, {});
        writer->WriteData("fast");
        writer->Finish({});
      }
      // None of the routes reads a request body, so there is no receiver to hand back.
      return nullptr;
    };
  }
  // Gives null until the call with that index has arrived, which lets tests poll for it. Calls are
  // numbered in order of arrival across all connections.
  std::shared_ptr<Hung> hung(std::size_t i) {
    std::lock_guard lock(mutex_);
    return i < hung_.size() ? hung_[i] : nullptr;
  }
  // A std::thread destroyed while still joinable ends the process, so the slow replies are waited
  // for here.
  ~RoutingHandler() {
    for (auto& t : slow_threads_) t.join();
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Hung>> hung_;
  std::vector<std::thread> slow_threads_;  // touched on the one I/O thread only
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A call held by its handler delays neither another connection nor another
// stream of its own HTTP/2 connection.
TEST(HttpServerTest, SlowCallDelaysNoOtherCall) {
  RoutingHandler routes;
  HttpServerOptions options;
  options.io_threads = 1;  // both connections on one I/O thread
  RunningServer server(routes.handler(), options);

  for (const char* flags : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(flags);
    auto start = std::chrono::steady_clock::now();
    // Runs curl on a thread of its own, so the slow call is still open while the fast one is made.
    auto slow = std::async(std::launch::async, [&] {
      return RunCommand(std::string("curl -sS --max-time 10 ") + flags + " " + server.url("/slow"));
    });
    // Gives the slow request time to reach the handler first; otherwise the fast call would prove
    // nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto fast = RunCommand(std::string("curl -sS --max-time 10 ") + flags + " " + server.url("/fast"));
    EXPECT_EQ(fast.out, "fast");
    // Counted from before the 0.2 s sleep. Had the fast call waited for the slow one, at least 1.5
    // s would have passed, so 1.2 tells the two apart.
    EXPECT_LT(SecondsSince(start), 1.2);
    EXPECT_EQ(slow.get().out, "slow");
    // Shows that the slow call really was held; get() above has already waited for it to end.
    EXPECT_GE(SecondsSince(start), 1.5);
  }

  // One HTTP/2 connection, two streams: the fast one completes first.
  auto both = RunCommand("curl -sS --max-time 10 --http2-prior-knowledge --parallel --no-progress-meter "
                         "--parallel-immediate -w '%{url_effective}\\n' -o /dev/null " +
                         server.url("/slow") + " -o /dev/null " + server.url("/fast"));
  // curl writes one line as each transfer completes, so /fast comes first although it was
  // requested second.
  EXPECT_EQ(both.out, server.url("/fast") + "\n" + server.url("/slow") + "\n");
}

// A client that disconnects mid-call is reported to the handler once, and
// writing to the dead exchange afterwards is harmless.
TEST(HttpServerTest, VanishedClientIsReported) {
  RoutingHandler routes;
  RunningServer server(routes.handler());
  // One RoutingHandler serves all three rounds, so the held calls get the indexes 0, 1 and 2.
  int index = 0;
  for (const char* flags : {"--http1.1", "--http2-prior-knowledge", "--http2"}) {
    SCOPED_TRACE(flags);
    // curl gives up after half a second and drops the connection, which is the disconnect under
    // test.
    auto r = RunCommand(std::string("curl -sS --max-time 0.5 ") + flags + " " + server.url("/hang") +
                        " 2>/dev/null");
    EXPECT_NE(r.exit_code, 0);
    auto hung = routes.hung(index++);
    ASSERT_NE(hung, nullptr);
    // The server learns of the disconnect on its own thread, hence the wait of up to five seconds.
    EXPECT_EQ(hung->closed.get_future().wait_for(std::chrono::seconds(5)),
              std::future_status::ready);
    EXPECT_TRUE(hung->writer->Closed());
    // Nothing to compare: these three calls must simply return without a crash.
    hung->writer->WriteHead(200, {});
    hung->writer->WriteData("late");
    hung->writer->Finish({});
  }
  // The late writes must not have disturbed the server for other clients.
  EXPECT_EQ(RunCommand("curl -sS --max-time 5 " + server.url("/fast")).out, "fast");
}

// Response trailers travel over HTTP/2; a response of head and trailers only
// is a single HEADERS frame that ends the stream.
TEST(HttpServerTest, Http2ResponseFraming) {
  RunningServer server([](const RequestHead& head, std::shared_ptr<ResponseWriter> writer)
                           -> std::unique_ptr<RequestBody> {
    if (head.path == "/trailers") {
      writer->WriteHead(200, {{"content-type", "application/grpc"}});
      // One gRPC message: flag 0, length 2 in four bytes, then "hi", seven bytes in all. The
      // explicit size keeps the leading zeros.
      writer->WriteData(std::string("\0\0\0\0\2hi", 7));
      writer->Finish({{"grpc-status", "0"}, {"grpc-message", "fine"}});
    } else {
      // The status is already in the head and no data follows, so Finish can end the stream with
      // that one frame.
      writer->WriteHead(200, {{"content-type", "application/grpc"}, {"grpc-status", "5"}});
      writer->Finish({});
    }
    return nullptr;
  });
  // nghttp -v logs each frame and header field, and -n discards the body. The checks below read
  // that log.
  auto r = RunCommand("nghttp -v -n " + server.url("/trailers") + " 2>&1");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // HEADERS, DATA without END_STREAM, then the trailers in a HEADERS frame ending the stream.
  std::size_t data = r.out.find("recv DATA frame <length=7, flags=0x00");
  std::size_t status = r.out.find("grpc-status: 0");
  // nghttp logs a block's fields before its frame line, so the first HEADERS line after
  // grpc-status is the one for the trailers.
  std::size_t end = r.out.find("recv HEADERS frame", status);
  ASSERT_NE(data, std::string::npos) << r.out;
  ASSERT_NE(status, std::string::npos) << r.out;
  ASSERT_NE(end, std::string::npos) << r.out;
  EXPECT_LT(data, status);
  // 0x05 is END_STREAM (0x1) with END_HEADERS (0x4). The 60 characters keep the check near the
  // start of that log entry.
  EXPECT_THAT(r.out.substr(end, 60), HasSubstr("flags=0x05")) << r.out;
  EXPECT_THAT(r.out, HasSubstr("grpc-message: fine"));

  r = RunCommand("nghttp -v -n " + server.url("/only") + " 2>&1");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // nghttp gives its first request the stream id 13, so this matches the response frame and not
  // some other one.
  EXPECT_THAT(r.out, HasSubstr("flags=0x05, stream_id=13>")) << r.out;  // END_STREAM | END_HEADERS
  EXPECT_THAT(r.out, HasSubstr("grpc-status: 5"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("recv DATA frame")));
}

// Bodies above the limit are refused with 413, and the server goes on.
TEST(HttpServerTest, RefusesOversizedBodies) {
  HttpServerOptions options;
  options.max_request_body_bytes = 64 * 1024;
  RunningServer server(EchoHandler(), options);
  std::string dir = MakeTempDir("oversized");
  WriteFile(dir + "/big", RandomText(300 * 1024, 3));
  // Exactly the limit of 65536 bytes, which must still be accepted.
  WriteFile(dir + "/ok", RandomText(64 * 1024, 4));
  // The chunked form announces no length, so the limit has to be applied to the bytes as they
  // arrive.
  for (const char* flags : {"--http1.1", "--http1.1 -H 'Transfer-Encoding: chunked'",
                            "--http2-prior-knowledge"}) {
    SCOPED_TRACE(flags);
    // The exit code is left unchecked, because the server may refuse while curl is still sending;
    // the status code is what counts.
    auto big = RunCommand(std::string("curl -s --max-time 10 -o /dev/null -w '%{http_code}' ") +
                          flags + " --data-binary @" + dir + "/big " + server.url("/echo"));
    EXPECT_EQ(big.out, "413");
    auto ok = RunCommand(std::string("curl -s --max-time 10 -o /dev/null -w '%{http_code}' ") +
                         flags + " --data-binary @" + dir + "/ok " + server.url("/echo"));
    EXPECT_EQ(ok.out, "200");
  }
}

// Each case must fail in Listen() with a readable message, so Serve() is not needed to find a bad
// configuration.
TEST(HttpServerTest, ListenReportsErrors) {
  RunningServer first(EchoHandler());
  struct Case {
    HttpServerOptions options;
    const char* message;
  };
  std::vector<Case> cases;
  // The first server already holds this port. The expected text stops at the colon because the
  // port varies.
  cases.push_back({{.listen_address = "127.0.0.1:" + std::to_string(first.port())},
                   "cannot listen on 127.0.0.1:"});
  cases.push_back({{.listen_address = "localhost"}, "invalid listen address"});
  // Ports end at 65535.
  cases.push_back({{.listen_address = "127.0.0.1:99999"}, "invalid listen address"});
  cases.push_back({{.listen_address = "127.0.0.1:0", .cert_file = "/nonexistent/cert.pem",
                    .key_file = "/nonexistent/key.pem"},
                   "cannot load TLS certificate /nonexistent/cert.pem"});
  // A certificate without its key is rejected as a configuration error, separately from the case
  // above where the files cannot be loaded.
  cases.push_back({{.listen_address = "127.0.0.1:0", .cert_file = "/x.pem"}, "TLS needs both"});
  for (auto& c : cases) {
    HttpServer server(EchoHandler(), c.options);
    Status status = server.Listen();
    EXPECT_FALSE(status.ok()) << c.message;
    EXPECT_THAT(status.message, HasSubstr(c.message));
  }
  // ":port" listens on every interface.
  HttpServer any(EchoHandler(), {.listen_address = ":0"});
  ASSERT_TRUE(any.Listen().ok());
  // Port 0 lets the system choose, and port() must then report the real number instead of the 0
  // asked for.
  EXPECT_GT(any.port(), 0);
}

// Close() ends Serve() at once with connections open and a call held, from
// another thread; a writer kept past the server's end stays harmless.
TEST(HttpServerTest, CloseEndsServeWithCallsInFlight) {
  RoutingHandler routes;
  // Held by pointer so the test can destroy the server while the writers in routes live on.
  auto server = std::make_unique<RunningServer>(routes.handler());
  auto hanging = std::async(std::launch::async, [&] {
    return RunCommand("curl -s --max-time 10 --http2-prior-knowledge " + server->url("/hang"));
  });
  auto idle = std::async(std::launch::async, [&] {
    return RunCommand("curl -s --max-time 10 --http1.1 " + server->url("/hang"));
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Waits until both calls are held, since closing earlier would not test calls in flight. Which
  // of them gets index 0 is open, so both are treated alike below.
  while ((routes.hung(0) == nullptr || routes.hung(1) == nullptr) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Entries are appended in order, so a second one implies the first.
  ASSERT_NE(routes.hung(1), nullptr);

  auto start = std::chrono::steady_clock::now();
  // Close() here and the one inside Stop() may overlap, so this also covers two threads closing at
  // once.
  std::thread closer([&] { server->server().Close(); });
  server->Stop();  // joins Serve(); Close() again is a no-op
  closer.join();
  // Well below curl's limit of 10 s, so it is the server that ended the calls and not a client
  // timeout.
  EXPECT_LT(SecondsSince(start), 1.0);
  EXPECT_NE(hanging.get().exit_code, 0);
  EXPECT_NE(idle.get().exit_code, 0);
  for (int i = 0; i < 2; ++i) {
    // A wait of zero: the close callbacks must have run by the time Stop() and both clients are
    // done.
    EXPECT_EQ(routes.hung(i)->closed.get_future().wait_for(std::chrono::seconds(0)),
              std::future_status::ready);
  }
  // From here on the writers refer to an exchange whose server is gone, and the calls below must
  // still return quietly.
  server.reset();
  routes.hung(0)->writer->WriteHead(200, {});
  routes.hung(0)->writer->Finish({});

  // Close before Serve: Serve returns at once.
  HttpServer unused(EchoHandler(), {.listen_address = "127.0.0.1:0"});
  ASSERT_TRUE(unused.Listen().ok());
  // The request to close has to be remembered, or the Serve() call below would block the test for
  // good.
  unused.Close();
  unused.Serve();
}

// Many concurrent calls, each finished from a worker thread, over several
// connections of both protocols: every one completes.
TEST(HttpServerTest, ManyCallsFinishedFromWorkerThreads) {
  WorkerPool pool;
  RunningServer server([&pool](const RequestHead& head, std::shared_ptr<ResponseWriter> writer) {
    struct Body : RequestBody {
      WorkerPool* pool;
      std::shared_ptr<ResponseWriter> writer;
      std::string data;
      void OnData(std::string_view chunk) override { data.append(chunk); }
      void OnEnd() override {
        // The task takes the data and a share of the writer with it, because Body may be gone
        // before a worker gets to run it.
        pool->Post([writer = writer, data = std::move(data)]() mutable {
          writer->WriteHead(200, {{"content-type", "text/plain"}});
          writer->WriteData(std::move(data));
          // The same trailer is passed in the HTTP/1.1 run too, where it must not spoil the
          // response.
          writer->Finish({{"grpc-status", "0"}});
        });
      }
    };
    auto body = std::make_unique<Body>();
    body->pool = &pool;
    body->writer = std::move(writer);
    return body;
  });
  std::string dir = MakeTempDir("many");
  WriteFile(dir + "/body", RandomText(200, 5));
  for (const char* flags : {"", "--h1"}) {
    SCOPED_TRACE(flags);
    // Sends 4000 requests over 4 connections with up to 32 open on each, so as many as 128 replies
    // can be waiting on the workers. An empty flag leaves h2load on HTTP/2.
    auto r = RunCommand(std::string("h2load ") + flags + " -n 4000 -c 4 -m 32 -d " + dir +
                        "/body " + server.url("/echo"));
    // h2load's own summary is the check: a lost or doubled reply would show up as a failed,
    // errored or missing request.
    EXPECT_THAT(r.out, HasSubstr("4000 succeeded, 0 failed, 0 errored")) << r.out;
  }
}

// Pipelined requests are answered in order on one connection; the connection
// closes after a response to "Connection: close" or an HTTP/1.0 request.
TEST(HttpServerTest, Http1KeepAliveAndPipelining) {
  RunningServer server(EchoHandler());
  {
    testing::RawConnection c(server.port());
    ASSERT_TRUE(c.ok());
    // All three requests go out in one write, so the server has to find where each ends: by the
    // empty line, by Content-Length and by the final chunk.
    ASSERT_TRUE(c.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
                       "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                       "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                       "Connection: close\r\n\r\n3\r\nabc\r\n0\r\n\r\n"));
    std::string all = c.ReadToEnd(std::chrono::seconds(5));
    // Tells a close by the server from a read that ran into its five-second limit.
    EXPECT_TRUE(c.eof());
    std::size_t a = all.find("x-path: /a");
    std::size_t b = all.find("x-path: /b");
    std::size_t cc = all.find("x-path: /c");
    ASSERT_NE(a, std::string::npos) << all;
    ASSERT_NE(b, std::string::npos) << all;
    ASSERT_NE(cc, std::string::npos) << all;
    EXPECT_LT(a, b);
    EXPECT_LT(b, cc);
    // The stretch between the two path headers holds the rest of the /b head and its body. The
    // length must match the five bytes that follow the empty line.
    EXPECT_THAT(all.substr(b, cc - b), HasSubstr("content-length: 5\r\n\r\nhello"));
    EXPECT_THAT(all.substr(cc), HasSubstr("connection: close\r\n"));
    // The three bytes come straight after the head, so the chunk framing of the request must not
    // leak into the reply.
    EXPECT_THAT(all.substr(cc), ::testing::EndsWith("\r\n\r\nabc"));
  }
  {
    testing::RawConnection c(server.port());
    // HTTP/1.0 needs no Host header and closes by default, so the connection must end without the
    // client asking for it.
    ASSERT_TRUE(c.Send("GET /old HTTP/1.0\r\n\r\n"));
    std::string all = c.ReadToEnd(std::chrono::seconds(5));
    EXPECT_TRUE(c.eof());
    EXPECT_THAT(all, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(all, HasSubstr("x-path: /old"));
  }
}

// Malformed requests get an error status and a closed connection.
TEST(HttpServerTest, Http1MalformedRequestsAreAnswered) {
  RunningServer server(EchoHandler());
  struct Case {
    std::string request;
    std::string status_line;
  };
  // Together the cases break the request line, the header size, the length value and the chunk
  // size, which are separate stages of parsing.
  std::vector<Case> cases = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      // The head is valid and dispatched; the body breaks.
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const Case& c : cases) {
    testing::RawConnection conn(server.port());
    // The result is ignored, because the server may answer and close before it has taken the whole
    // 70000-byte header.
    conn.Send(c.request);
    std::string all = conn.ReadToEnd(std::chrono::seconds(5));
    // Just the first 60 characters of the request are printed, which keeps the oversized one out
    // of the log.
    EXPECT_THAT(all, ::testing::StartsWith(c.status_line)) << c.request.substr(0, 60);
    EXPECT_TRUE(conn.eof());
  }
}

// Frame types in a stream of HTTP/2 frames, in order.
std::vector<int> FrameTypes(const std::string& bytes) {
  // Walks the frame headers: three length bytes, then the type, then five bytes of flags and
  // stream id. A frame with 8 bytes of payload moves the position by 17. Payloads are skipped
  // unread, so a cut-off last frame is still listed, while fewer than nine bytes at the end are
  // ignored.
  std::vector<int> types;
  for (std::size_t pos = 0; pos + 9 <= bytes.size();) {
    // The casts to unsigned char stop bytes of 0x80 and above from turning negative and spoiling
    // the sum.
    std::size_t length = (static_cast<unsigned char>(bytes[pos]) << 16) |
                         (static_cast<unsigned char>(bytes[pos + 1]) << 8) |
                         static_cast<unsigned char>(bytes[pos + 2]);
    types.push_back(static_cast<unsigned char>(bytes[pos + 3]));
    pos += 9 + length;
  }
  return types;
}

// Connections without an exchange under way are closed once idle (HTTP/2
// with a GOAWAY first); a connection holding a call is not.
TEST(HttpServerTest, ClosesIdleConnections) {
  RoutingHandler routes;
  HttpServerOptions options;
  // Short enough to pass several times within the three-second reads below.
  options.idle_timeout = std::chrono::milliseconds(300);
  RunningServer server(routes.handler(), options);

  // Sends nothing at all, so the timeout has to cover connections whose protocol is not yet known.
  testing::RawConnection silent(server.port());
  testing::RawConnection h1(server.port());
  ASSERT_TRUE(h1.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Waits for the full answer first, so this connection turns idle after an exchange and not
  // before one.
  EXPECT_THAT(h1.ReadUntil([](const std::string& got) { return got.find("fast") != got.npos; },
                           std::chrono::seconds(5)),
              HasSubstr("fast"));
  testing::RawConnection h2(server.port());
  // The preface and an empty SETTINGS frame (type 4, stream 0): a valid HTTP/2 connection without
  // a single request.
  ASSERT_TRUE(h2.Send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                      std::string("\0\0\0\4\0\0\0\0\0", 9)));
  testing::RawConnection held(server.port());
  ASSERT_TRUE(held.Send("GET /hang HTTP/1.1\r\nHost: x\r\n\r\n"));

  silent.ReadToEnd(std::chrono::seconds(3));
  EXPECT_TRUE(silent.eof());
  h1.ReadToEnd(std::chrono::seconds(3));
  EXPECT_TRUE(h1.eof());
  std::vector<int> types = FrameTypes(h2.ReadToEnd(std::chrono::seconds(3)));
  EXPECT_TRUE(h2.eof());
  ASSERT_FALSE(types.empty());
  // The last frame before the close, so the client is told that the connection is ending.
  EXPECT_EQ(types.back(), 0x7);  // GOAWAY

  // Waits longer than the 300 ms idle limit, so an idle timer that ignored the held call would
  // have closed this connection.
  held.ReadToEnd(std::chrono::milliseconds(500));
  EXPECT_FALSE(held.eof());
  ASSERT_NE(routes.hung(0), nullptr);
  // The handler's side agrees: the call is still open and could be answered.
  EXPECT_FALSE(routes.hung(0)->writer->Closed());
}
}  // namespace
}  // namespace veloria::rpc
