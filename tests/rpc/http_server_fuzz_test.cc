// Feeds random, truncated and corrupted input to both entry points of the
// server (HTTP/1.1 and HTTP/2) for a bounded time, then checks that it still
// serves well-formed requests.

#include <nghttp2/nghttp2.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "http_server_test_util.h"
#include "rpc/http_server.h"
#include "rpc/worker_pool.h"

namespace veloria::rpc {
namespace {

using testing::RawConnection;
using testing::RunCommand;
using testing::RunningServer;

// Each of the two fuzzing threads runs this long, side by side, so the fuzzing phase lasts about
// three seconds in all.
constexpr auto kFuzzTime = std::chrono::seconds(3);
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Builds one HTTP/2 frame: a 9-byte header (24-bit length, type, flags, 32-bit stream id, all
// big-endian) and the payload. The casts keep the low byte of each shift, so a 200-byte payload
// gets the length bytes 00 00 c8. Nothing here checks that the payload fits the flags or type.
std::string Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload) {
  std::string f;
  std::uint32_t n = static_cast<std::uint32_t>(payload.size());
  f.push_back(static_cast<char>(n >> 16));
  f.push_back(static_cast<char>(n >> 8));
  f.push_back(static_cast<char>(n));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>(stream >> shift));
  f.append(payload);
  return f;
}

// HPACK-encodes a request head with nghttp2's encoder.
std::string EncodeHead(const std::vector<std::pair<std::string, std::string>>& fields) {
  nghttp2_hd_deflater* deflater = nullptr;
  // A new encoder per call starts with an empty dynamic table, so a block never refers to entries
  // left by an earlier head.
  nghttp2_hd_deflate_new(&deflater, 4096);
  std::vector<nghttp2_nv> nv;
  for (const auto& [name, value] : fields) {
    // nghttp2_nv wants non-const pointers, hence the casts. The entries point into the caller's
    // strings, which stay alive for the whole call.
    nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                  reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                  value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  // The bound is an upper limit; the string is cut to the encoded size below, or to nothing if
  // encoding fails.
  std::string out(nghttp2_hd_deflate_bound(deflater, nv.data(), nv.size()), '\0');
  ssize_t n = nghttp2_hd_deflate_hd(deflater, reinterpret_cast<uint8_t*>(out.data()), out.size(),
                                    nv.data(), nv.size());
  nghttp2_hd_deflate_del(deflater);
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// Produces one connection's worth of input per Next() call, from raw noise to nearly valid
// requests. Every choice is drawn from rng_, which has no lock, so each thread needs a generator
// of its own.
class InputGenerator {
 public:
  explicit InputGenerator(std::uint32_t seed) : rng_(seed) {}

  std::string Next() {
    switch (Pick(6)) {
      case 0:
        return RandomBytes(Pick(4096));
      case 1:
        return Mutate(ValidHttp1());
      case 2:
        return std::string(kPreface) + RandomBytes(Pick(2048));
      case 3:
        return Mutate(ValidHttp2());
      case 4:
        return Mutate(LyingHttp2());
      default:
        // A client that has upgraded goes on with the HTTP/2 preface, which is how ValidHttp2()
        // begins; the other half of the time up to 511 random bytes follow instead.
        return Mutate(Upgrade()) + (Pick(2) ? RandomBytes(Pick(512)) : ValidHttp2());
    }
  }

  // Gives a value from 0 to n - 1; the zero check avoids a modulo by zero.
  std::uint32_t Pick(std::uint32_t n) { return n == 0 ? 0 : rng_() % n; }

 private:
  std::string RandomBytes(std::size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng_());
    return s;
  }

  std::string ValidHttp1() {
    std::string body = RandomBytes(Pick(300));
    switch (Pick(3)) {
      case 0:
        return "GET /echo?x=1 HTTP/1.1\r\nHost: a\r\n\r\n";
      case 1:
        return "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
      default:
        return "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" +
               fmt_hex(body.size()) + "\r\n" + body + "\r\n0\r\n\r\n";
    }
  }

  // Chunk sizes are written in hex without a prefix: a 299-byte body gives "12b".
  static std::string fmt_hex(std::size_t n) {
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%zx", n);
    return buffer;
  }

  // END_HEADERS is set, so no CONTINUATION frame has to follow. Both callers pass false for
  // end_stream because DATA comes next.
  std::string Head(std::uint32_t stream, bool end_stream) {
    return Frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | (end_stream ? NGHTTP2_FLAG_END_STREAM : 0),
                 stream,
                 EncodeHead({{":method", "POST"},
                             {":scheme", "http"},
                             {":path", "/echo"},
                             {":authority", "a"},
                             {"content-type", "application/grpc"}}));
  }

  std::string ValidHttp2() {
    std::string s(kPreface);
    s += Frame(NGHTTP2_SETTINGS, 0, 0, "");
    // Client streams have odd ids. Pick(4) is drawn again at each check: stream 1 always passes,
    // stream 7 passes only on a 3, and 9 < 9 fails even then, so an input has one to four streams.
    for (std::uint32_t stream = 1; stream < 1 + 2 * (1 + Pick(4)); stream += 2) {
      s += Head(stream, false);
      s += Frame(NGHTTP2_DATA, 0, stream, RandomBytes(Pick(200)));
      // The DATA frame below is still sent, so in about a quarter of cases the server gets data
      // for a stream already reset.
      if (Pick(4) == 0) s += Frame(NGHTTP2_RST_STREAM, 0, stream, std::string(4, '\0'));
      s += Frame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, stream, RandomBytes(Pick(50)));
    }
    s += Frame(NGHTTP2_PING, 0, 0, std::string(8, 'p'));
    // An increment of 256. The explicit size is needed because the literal starts with a zero
    // byte.
    s += Frame(NGHTTP2_WINDOW_UPDATE, 0, 0, std::string("\0\0\1\0", 4));
    return s;
  }

  // Frames whose length fields disagree with what follows.
  std::string LyingHttp2() {
    std::string s(kPreface);
    s += Frame(NGHTTP2_SETTINGS, 0, 0, "");
    s += Head(1, false);
    std::string data = Frame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, 1, RandomBytes(100));
    // Replaces the true length of 100 with a random 24-bit one. A larger value swallows the frames
    // that follow as payload; a smaller one makes the parser read payload bytes as a frame header.
    std::uint32_t lie = rng_() & 0xffffff;
    data[0] = static_cast<char>(lie >> 16);
    data[1] = static_cast<char>(lie >> 8);
    data[2] = static_cast<char>(lie);
    s += data;
    // A frame of a type this server ignores, and one claiming the maximum length.
    s += Frame(static_cast<std::uint8_t>(0x20 + Pick(100)), 0xff, Pick(10), RandomBytes(Pick(64)));
    // Just a 9-byte header: DATA with END_STREAM on stream 3, which this input never opened, and
    // no payload behind it.
    s += std::string("\xff\xff\xff\x00\x01\x00\x00\x00\x03", 9);
    return s;
  }

  std::string Upgrade() {
    return "POST /echo HTTP/1.1\r\nHost: a\r\nConnection: Upgrade, HTTP2-Settings\r\n"
           "Upgrade: h2c\r\nHTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\nContent-Length: 3\r\n\r\nabc";
  }

  // Works on its own copy and leaves about one input in four intact, which helps requests get as
  // far as the handler.
  std::string Mutate(std::string s) {
    switch (Pick(4)) {
      case 0:  // truncated
        // The + 1 makes the full length a possible result.
        s.resize(Pick(static_cast<std::uint32_t>(s.size()) + 1));
        break;
      case 1:  // flipped bytes
        for (int i = 0, n = 1 + Pick(8); i < n && !s.empty(); ++i) {
          // XOR with 1 to 255 changes the chosen byte for certain; zero would leave it as it was.
          s[Pick(static_cast<std::uint32_t>(s.size()))] ^= static_cast<char>(1 + Pick(255));
        }
        break;
      case 2:  // inserted bytes
        s.insert(Pick(static_cast<std::uint32_t>(s.size()) + 1), RandomBytes(1 + Pick(16)));
        break;
      default:  // intact
        break;
    }
    return s;
  }

  std::mt19937 rng_;
};

// Echoes bodies, answering from the I/O thread or from a worker.
HttpHandler FuzzHandler(WorkerPool& pool, std::atomic<int>& dispatched) {
  // Pool and counter are captured by reference, so both must outlive the server; the test declares
  // them before it.
  return [&pool, &dispatched](const RequestHead& head, std::shared_ptr<ResponseWriter> writer) {
    ++dispatched;
    struct Body : RequestBody {
      WorkerPool* pool;
      std::shared_ptr<ResponseWriter> writer;
      bool on_worker;
      std::string data;
      void OnData(std::string_view chunk) override { data.append(chunk); }
      void OnEnd() override {
        // The reply owns the body text and a share of the writer, so it needs nothing from Body
        // when a worker runs it later.
        auto reply = [writer = writer, data = std::move(data)]() mutable {
          writer->WriteHead(200, {{"content-type", "text/plain"}});
          writer->WriteData(std::move(data));
          writer->Finish({{"grpc-status", "0"}});
        };
        if (on_worker) {
          pool->Post(std::move(reply));
        } else {
          reply();
        }
      }
    };
    auto body = std::make_unique<Body>();
    body->pool = &pool;
    body->writer = std::move(writer);
    // The parity of the header count picks the thread, so both reply paths get used without
    // another random source.
    body->on_worker = head.headers.size() % 2 == 0;
    return body;
  };
}

TEST(HttpServerFuzzTest, SurvivesMalformedInputThenServes) {
  WorkerPool pool;
  std::atomic<int> dispatched{0};
  RunningServer server(FuzzHandler(pool, dispatched));
  std::uint32_t seed = std::random_device()();
  // Shown with a failure, so the run's seeds are known; the second thread uses this value plus
  // one.
  SCOPED_TRACE("seed " + std::to_string(seed));

  std::atomic<int> connections{0};
  auto fuzz = [&](std::uint32_t thread_seed) {
    InputGenerator gen(thread_seed);
    auto end = std::chrono::steady_clock::now() + kFuzzTime;
    while (std::chrono::steady_clock::now() < end) {
      RawConnection c(server.port());
      if (!c.ok()) continue;
      ++connections;
      std::string input = gen.Next();
      // Sent in pieces, so parsers see every split point sometime.
      std::size_t pos = 0;
      while (pos < input.size()) {
        std::size_t piece = 1 + gen.Pick(static_cast<std::uint32_t>(input.size() - pos));
        // A failed send is expected here, since the server may already have closed the connection
        // on bad input.
        if (!c.Send(std::string_view(input).substr(pos, piece))) break;
        pos += piece;
      }
      switch (gen.Pick(3)) {
        case 0:
          c.ReadUntil([](const std::string& got) { return !got.empty(); },
                      std::chrono::milliseconds(20));
          break;
        case 1:
          c.Abort();
          break;
        default:
          break;  // plain close
      }
    }
  };
  std::thread a(fuzz, seed);
  std::thread b(fuzz, seed + 1);
  a.join();
  b.join();
  // These floors keep the test from passing when hardly anything connected or every input was
  // rejected before a handler ran.
  EXPECT_GT(connections.load(), 100);
  EXPECT_GT(dispatched.load(), 10) << "no input got as far as a handler";
  std::printf("%d connections, %d requests dispatched\n", connections.load(), dispatched.load());

  // The same server instance must still answer over HTTP/1.1, direct HTTP/2 and the upgrade from
  // one to the other.
  for (const char* flags : {"--http1.1", "--http2-prior-knowledge", "--http2"}) {
    auto r = RunCommand(std::string("curl -sS --max-time 5 ") + flags + " --data-binary ok " +
                        server.url("/echo"));
    EXPECT_EQ(r.out, "ok") << flags;
  }
}

}  // namespace
}  // namespace veloria::rpc
