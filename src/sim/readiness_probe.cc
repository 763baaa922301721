/*
 * Checks over plain HTTP whether a server answers, by one GET or by GETs repeated with pauses. A
 * single GET runs as a chain of callbacks, resolve, connect, write, read, on an `io_context` of
 * its own that the calling thread drives, so the call blocks until the chain ends or its time is
 * up. The callbacks report through two shared locals, the error and the current stage, from which
 * the result is built afterwards.
 */
#include "sim/readiness_probe.h"

#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "base/net_address.h"

namespace veloria::sim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

}  // namespace

Result<void> HttpGetOnce(std::string_view text, std::chrono::milliseconds timeout) {
  Result<NetAddress> url = ParseNetAddress(text);
  if (!url.ok() || url->host.empty()) return Error{fmt::format("invalid address {:?}", text)};
  if (url->scheme.empty()) url->scheme = "http";
  if (url->scheme != "http") {
    return Error{fmt::format("unsupported protocol scheme {:?}", url->scheme)};
  }
  // A colon in the host means an IPv6 literal, which the Host field needs in brackets: host ::1
  // with port 8080 gives [::1]:8080. The resolver gets the bare host.
  const bool ipv6 = url->host.find(':') != std::string::npos;
  std::string host_field = ipv6 ? "[" + url->host + "]" : url->host;
  if (url->port) host_field += ":" + *url->port;
  const std::string port = url->port && !url->port->empty() ? *url->port : "80";
  std::string target = url->target;
  // A request target must start with a slash, so "?a=1" becomes "/?a=1".
  if (target.empty() || target.front() != '/') target.insert(0, "/");

  // Asynchronous steps, because only they honour the stream's time-out.
  asio::io_context io;
  tcp::resolver resolver(io);
  beast::tcp_stream stream(io);
  http::request<http::empty_body> request(http::verb::get, target, 11);
  request.set(http::field::host, host_field);
  request.set(http::field::connection, "close");
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  beast::error_code failure;
  // Names the step in progress for the error text; null only once the whole response has been
  // read.
  const char* stage = "resolve";

  // Set once and not renewed per step, so connect, write and read share a single deadline.
  stream.expires_after(timeout);
  resolver.async_resolve(url->host, port, [&](beast::error_code ec, tcp::resolver::results_type hosts) {
    if (ec) { failure = ec; return; }
    stage = "connect";
    stream.async_connect(hosts, [&](beast::error_code ec, const tcp::endpoint&) {
      if (ec) { failure = ec; return; }
      stage = "write";
      http::async_write(stream, request, [&](beast::error_code ec, size_t) {
        if (ec) { failure = ec; return; }
        stage = "read";
        http::async_read(stream, buffer, response, [&](beast::error_code ec, size_t) {
          if (ec) {
            failure = ec;
          } else {
            stage = nullptr;
          }
        });
      });
    });
  });
  // The resolver has no time-out of its own; bound the whole exchange.
  io.run_for(timeout + std::chrono::milliseconds(100));
  // No error but a stage still set means `run_for` gave up midway, for instance during a slow
  // resolve; with a 3000 ms time-out that happens after 3100 ms.
  if (failure == beast::error::timeout || (!failure && stage != nullptr)) {
    return Error{fmt::format("Get \"{}\": timed out ({})", text, stage)};
  }
  if (failure) return Error{fmt::format("Get \"{}\": {} failed: {}", text, stage, failure.message())};
  return {};
}

Result<void> WaitUntilReady(std::string_view url, const ProbeOptions& options,
                            const Logger* logger) {
  // With `tries` at zero or below no request is sent and the error returns at once.
  for (int attempt = 0; attempt < options.tries; ++attempt) {
    Result<void> answer = HttpGetOnce(url, options.timeout);
    if (answer.ok()) return {};
    if (logger != nullptr) {
      logger->Warn("server `{}` is not ready (try {} of {}): {}", url, attempt + 1, options.tries,
                   answer.error());
    }
    std::this_thread::sleep_for(options.pause);
  }
  return Error{fmt::format("server `{}` did not become ready after {} retries", url, options.tries)};
}

}  // namespace veloria::sim
