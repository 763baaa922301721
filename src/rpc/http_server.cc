/*
 * Listens on one address and spreads accepted connections over several lanes, each an io_context
 * run by a single thread with its own connection registry and idle timer. `Listen` loads TLS and
 * binds, then `Serve` starts accepting on lane 0 and blocks while the lanes run. Sockets are
 * handed to the lanes in turn and stay there. `Close` posts the teardown to each lane, and `Serve`
 * returns when the lanes have run out of work.
 */
#include "rpc/http_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "base/net_address.h"
#include "rpc/connection.h"
#include "rpc/connection_info.h"

namespace veloria::rpc {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Splits a listen address, "host:port", "[v6]:port" or ":port".
bool SplitAddress(std::string_view address, std::string* host, std::uint16_t* port) {
  Result<NetAddress> parsed = ParseNetAddress(address);
  // Only a bare address with a port passes; a scheme or a target after the port makes it invalid.
  // The outputs are written only on success.
  if (!parsed.ok() || !parsed->scheme.empty() || !parsed->target.empty() || !parsed->port) {
    return false;
  }
  std::optional<std::uint16_t> number = PortNumber(*parsed->port);
  if (!number) return false;
  *host = std::move(parsed->host);
  *port = *number;
  return true;
}

std::string FormatPeer(const tcp::socket& socket) {
  boost::system::error_code ec;
  tcp::endpoint endpoint = socket.remote_endpoint(ec);
  if (ec) return "unknown";
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    // A dual-stack socket reports IPv4 clients as ::ffff:a.b.c.d. Unmapping gives them the same
    // a.b.c.d:port form as on an IPv4 socket.
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// A call may be held for long; keepalive probes find a peer whose host went
// away without closing (after about a minute instead of hours).
void EnableKeepalive(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  int fd = socket.native_handle();
  // In seconds: 30 of silence, then 3 unanswered probes 10 apart, gives 30 + 3 * 10 = 60. Failures
  // are ignored, as the connection works without probes.
  int idle = 30, interval = 10, count = 3;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
}

// Prefers h2, then http/1.1, from the client's ALPN list.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* out_size, const unsigned char* in,
               unsigned int in_size, void*) {
  // The outer loop runs over our preference, so the client's order does not matter. Each entry is
  // a length byte followed by the name: for 2 "h2" 8 "http/1.1", `i` goes from 0 to 3, and 3 + 1 +
  // 8 = 12 ends the list. An entry reaching past the end stops the scan.
  for (std::string_view wanted : {std::string_view("h2"), std::string_view("http/1.1")}) {
    for (unsigned int i = 0; i < in_size;) {
      unsigned int size = in[i];
      if (i + 1 + size > in_size) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), size) == wanted) {
        *out = in + i + 1;
        *out_size = static_cast<unsigned char>(size);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + size;
    }
  }
  // The handshake goes on without a negotiated protocol.
  return SSL_TLSEXT_ERR_NOACK;
}

// Handler exceptions must not end an I/O thread.
void RunContext(asio::io_context& context) {
  for (;;) {
    try {
      // Returns normally only when the context is out of work or stopped. After an exception it
      // may be called again without a restart, and the remaining handlers still run.
      context.run();
      return;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "http server: uncaught exception on an I/O thread: %s\n", e.what());
    }
  }
}

}  // namespace

struct HttpServer::Impl {
  struct Lane {
    // Declared before the context: connections leave it while the context is destroyed.
    ConnectionRegistry registry;
    asio::io_context context{1};
    // Keeps `run()` from returning while the lane has nothing to do; `Close` resets it.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{
        context.get_executor()};
    asio::steady_timer sweep{context};
  };

  ServerContext server;
  HttpServerOptions options;
  std::optional<asio::ssl::context> tls;
  std::vector<std::unique_ptr<Lane>> lanes;
  // Both on lanes[0]; declared after the lanes so they go first.
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_retry;
  // Touched only by `Accept`, which runs in `Serve` before the threads start and then on lane 0,
  // so it needs no lock.
  std::size_t next_lane = 0;
  int port = 0;
  std::atomic<bool> closed{false};

  Status LoadTls();
  void Accept();
  void SweepIdle(Lane& lane);
  void StartConnection(Lane& lane, tcp::socket socket, std::string peer);
};

Status HttpServer::Impl::LoadTls() {
  if (options.cert_file.empty() && options.key_file.empty()) return Status::Ok();
  if (options.cert_file.empty() || options.key_file.empty()) {
    return Error(Code::kInvalidArgument, "TLS needs both a certificate file and a key file");
  }
  tls.emplace(asio::ssl::context::tls_server);
  tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                   asio::ssl::context::no_tlsv1_1);
  boost::system::error_code ec;
  tls->use_certificate_chain_file(options.cert_file, ec);
  if (ec) {
    // `StartConnection` chooses TLS by whether `tls` is set, so a half-loaded context must not
    // stay behind.
    tls.reset();
    return Error(Code::kInvalidArgument, fmt::format("cannot load TLS certificate {}: {}",
                                                     options.cert_file, ec.message()));
  }
  // Loaded after the certificate, so OpenSSL can also refuse a key that does not belong to it.
  tls->use_private_key_file(options.key_file, asio::ssl::context::pem, ec);
  if (ec) {
    tls.reset();
    return Error(Code::kInvalidArgument,
                 fmt::format("cannot load TLS key {}: {}", options.key_file, ec.message()));
  }
  SSL_CTX_set_alpn_select_cb(tls->native_handle(), &SelectAlpn, nullptr);
  return Status::Ok();
}

void HttpServer::Impl::Accept() {
  // Round robin: three lanes get 0, 1, 2, 0 and so on. The new socket is bound to this lane's
  // context, while the completion handler runs on lane 0 with the acceptor.
  Lane& lane = *lanes[next_lane++ % lanes.size()];
  acceptor->async_accept(lane.context, [this, &lane](const boost::system::error_code& ec,
                                                     tcp::socket socket) {
    // Closing the acceptor aborts the pending accept. Returning without a new one lets lane 0 run
    // out of work.
    if (ec == asio::error::operation_aborted || closed.load()) return;
    if (ec) {
      // Out of descriptors or similar: try again shortly rather than spin.
      accept_retry->expires_after(std::chrono::milliseconds(20));
      accept_retry->async_wait([this](const boost::system::error_code& wait_ec) {
        if (!wait_ec && !closed.load()) Accept();
      });
      return;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    EnableKeepalive(socket);
    std::string peer = FormatPeer(socket);
    // Moves on to the lane's own thread, so that the connection and the registry are used from
    // there only.
    asio::post(lane.context, [this, &lane, socket = std::move(socket),
                              peer = std::move(peer)]() mutable {
      StartConnection(lane, std::move(socket), std::move(peer));
    });
    Accept();
  });
}

void HttpServer::Impl::SweepIdle(Lane& lane) {
  // A quarter of the timeout: 60 s gives a sweep every 15 s, so a connection is noticed at most
  // about 15 s late. The 10 ms floor keeps tiny timeouts from spinning.
  auto period = std::max<std::chrono::milliseconds>(options.idle_timeout / 4,
                                                    std::chrono::milliseconds(10));
  lane.sweep.expires_after(period);
  lane.sweep.async_wait([this, &lane](const boost::system::error_code& ec) {
    if (ec || closed.load()) return;
    lane.registry.CloseIdle(options.idle_timeout);
    SweepIdle(lane);
  });
}

void HttpServer::Impl::StartConnection(Lane& lane, tcp::socket socket, std::string peer) {
  // `Close` may have emptied the registry while this call was queued. Returning destroys the
  // socket, which closes it.
  if (lane.registry.closing()) return;
  std::shared_ptr<ConnectionBase> connection =
      tls ? MakeTlsConnection(lane.context, std::move(socket), *tls, server, lane.registry,
                              std::move(peer))
          : MakeTcpConnection(lane.context, std::move(socket), server, lane.registry,
                              std::move(peer));
  connection->Start();
}

HttpServer::HttpServer(HttpHandler handler, HttpServerOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->server.handler = std::move(handler);
  // The limit and the thread count are read before `options` is moved from. At least one lane is
  // created, so lanes[0] exists.
  impl_->server.max_request_body_bytes = options.max_request_body_bytes;
  int threads = options.io_threads < 1 ? 1 : options.io_threads;
  impl_->options = std::move(options);
  for (int i = 0; i < threads; ++i) impl_->lanes.push_back(std::make_unique<Impl::Lane>());
}

// `Serve` must have returned by now, since it works on `impl_` until its threads are joined.
HttpServer::~HttpServer() { Close(); }

Status HttpServer::Listen() {
  Impl& impl = *impl_;
  if (impl.acceptor) return Error(Code::kFailedPrecondition, "the server is already listening");
  const std::string& address = impl.options.listen_address;
  std::string host;
  std::uint16_t port = 0;
  if (!SplitAddress(address, &host, &port)) {
    return Error(Code::kInvalidArgument,
                 fmt::format("invalid listen address \"{}\": expected host:port", address));
  }
  if (Status s = impl.LoadTls(); !s.ok()) return s;

  asio::io_context& context = impl.lanes[0]->context;
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  if (host.empty()) {
    // Dual-stack where IPv6 exists, IPv4 alone otherwise.
    endpoints = {tcp::endpoint(tcp::v6(), port), tcp::endpoint(tcp::v4(), port)};
  } else if (auto ip = asio::ip::make_address(host, ec); !ec) {
    endpoints = {tcp::endpoint(ip, port)};
  } else {
    tcp::resolver resolver(context);
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec) {
      return Error(Code::kInvalidArgument,
                   fmt::format("cannot resolve listen host \"{}\": {}", host, ec.message()));
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }

  boost::system::error_code last_error = asio::error::host_not_found;
  // The first endpoint that can be opened, bound and listened on wins; the others are not used.
  for (const tcp::endpoint& endpoint : endpoints) {
    tcp::acceptor acceptor(context);
    boost::system::error_code step;
    acceptor.open(endpoint.protocol(), step);
    if (!step && host.empty() && endpoint.protocol() == tcp::v6()) {
      // Must come before the bind. With it cleared, the IPv6 socket takes IPv4 clients too.
      acceptor.set_option(asio::ip::v6_only(false), step);
    }
    // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
    if (!step) acceptor.set_option(tcp::acceptor::reuse_address(true), step);
    if (!step) acceptor.bind(endpoint, step);
    if (!step) acceptor.listen(asio::socket_base::max_listen_connections, step);
    if (step) {
      last_error = step;
      // A taken port is the answer; only a missing address family tries the next.
      if (step == asio::error::address_in_use) break;
      continue;
    }
    // Asked from the socket, because a configured port 0 lets the system choose one.
    impl.port = acceptor.local_endpoint().port();
    impl.acceptor.emplace(std::move(acceptor));
    impl.accept_retry.emplace(context);
    return Status::Ok();
  }
  return Error(Code::kUnavailable,
               fmt::format("cannot listen on {}: {}", address, last_error.message()));
}

int HttpServer::port() const { return impl_->port; }

void HttpServer::Serve() {
  Impl& impl = *impl_;
  if (impl.closed.load() || !impl.acceptor) return;
  // The first accept and the timers are set up before any lane runs, so no other thread uses the
  // contexts' objects yet. The calling thread then serves lane 0 itself.
  impl.Accept();
  for (auto& lane : impl.lanes) impl.SweepIdle(*lane);
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < impl.lanes.size(); ++i) {
    threads.emplace_back([lane = impl.lanes[i].get()] { RunContext(lane->context); });
  }
  RunContext(impl.lanes[0]->context);
  for (auto& thread : threads) thread.join();
}

void HttpServer::Close() {
  Impl& impl = *impl_;
  // Only the first call posts the teardown; later ones, including the destructor's, return at
  // once.
  if (impl.closed.exchange(true)) return;
  for (std::size_t i = 0; i < impl.lanes.size(); ++i) {
    Impl::Lane& lane = *impl.lanes[i];
    // Acceptor, timers and registry belong to the lane threads, so the work is posted and not done
    // here. `Close` does not wait for it.
    asio::post(lane.context, [&impl, &lane, first = i == 0] {
      if (first && impl.acceptor) {
        boost::system::error_code ignored;
        impl.acceptor->close(ignored);
        impl.accept_retry->cancel();
      }
      lane.registry.CloseAll();
      lane.sweep.cancel();
      // With the guard gone, `run()` returns as soon as the lane's remaining operations have
      // completed.
      lane.guard.reset();
    });
  }
}

}  // namespace veloria::rpc
