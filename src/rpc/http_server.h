#ifndef VELORIA_RPC_HTTP_SERVER_H_
#define VELORIA_RPC_HTTP_SERVER_H_

// One listener serving HTTP/1.1 and HTTP/2 to an `HttpHandler`: cleartext
// (HTTP/2 by prior knowledge or `Upgrade: h2c`), or TLS with ALPN choosing
// h2 or http/1.1 when a certificate and key are given.
//
//   HttpServer server(handler, {.listen_address = ":8080"});
//   if (Status s = server.Listen(); !s.ok()) ...
//   std::thread t([&] { server.Serve(); });
//   ...
//   server.Close();  // from any thread; Serve() returns
//   t.join();

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "rpc/http_types.h"
#include "rpc/status.h"

namespace veloria::rpc {

struct HttpServerOptions {
  // "host:port"; ":port" listens on all interfaces; port 0 picks a free one.
  std::string listen_address = ":0";
  // Both set: serve TLS with this PEM certificate chain and private key.
  std::string cert_file;
  std::string key_file;
  // Threads running connections (each connection stays on one of them).
  int io_threads = 2;
  // Larger request bodies are refused with 413; 0 means no limit.
  std::size_t max_request_body_bytes = 64 << 20;
  // A connection with no exchange under way and no traffic for this long is
  // closed (HTTP/2: after a GOAWAY). Checked every idle_timeout / 4 or so.
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(5);
};

class HttpServer {
 public:
  HttpServer(HttpHandler handler, HttpServerOptions options);
  // Closes; Serve() must have returned (or never been called).
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the listener (and loads the TLS files). Once, before Serve().
  Status Listen();
  // The bound port, after a successful Listen().
  int port() const;
  // Serves until Close(); the calling thread is one of the I/O threads.
  void Serve();
  // Closes the listener and every connection at once. Any thread, any number
  // of times, also before Serve().
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veloria::rpc

#endif  // VELORIA_RPC_HTTP_SERVER_H_
