#ifndef VELORIA_RPC_CONNECTION_H_
#define VELORIA_RPC_CONNECTION_H_

// One accepted connection: reads into a buffer, lets the HTTP/1.1 or HTTP/2
// session consume it, and writes what the sessions produce. Everything runs
// on the I/O thread of the connection's io_context; handler threads reach it
// only through the mailbox.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

#include "rpc/connection_info.h"
#include "rpc/http1_session.h"
#include "rpc/http2_session.h"
#include "rpc/response_mailbox.h"

namespace veloria::rpc {

class ConnectionBase;

// The live connections of one io_context; touched only on its thread.
class ConnectionRegistry {
 public:
  void Add(ConnectionBase* connection) { live_.insert(connection); }
  void Remove(ConnectionBase* connection) { live_.erase(connection); }
  // Closes every connection and refuses new ones from then on.
  void CloseAll();
  // Closes the connections that carried nothing for `limit`.
  void CloseIdle(std::chrono::steady_clock::duration limit);
  bool closing() const { return closing_; }

 private:
  std::unordered_set<ConnectionBase*> live_;
  bool closing_ = false;
};

class ConnectionBase : public MailboxOwner,
                       public Http2UpgradeTarget,
                       public std::enable_shared_from_this<ConnectionBase> {
 public:
  ~ConnectionBase() override;
  // Registers the connection and starts reading (after the TLS handshake).
  virtual void Start() = 0;
  // Closes the socket at once; every unfinished exchange learns it.
  void Close();
  // Ends the connection gracefully if no exchange is under way and nothing
  // was read or written since `since`.
  void CloseIfIdleSince(std::chrono::steady_clock::time_point since);

  // After construction, once shared_from_this works.
  void Init(boost::asio::io_context::executor_type executor);

  void DrainMailbox() override;
  bool BeginHttp2Upgrade(std::string_view settings_payload, bool head_request,
                         const RequestHead& head, RequestBody** body) override;

 protected:
  enum class Mode { kSniff, kHttp1, kHttp2 };

  ConnectionBase(const ServerContext& server, ConnectionRegistry& registry, std::string peer,
                 bool tls);
  // Starts serving in `mode` (kSniff: decided by the first bytes).
  void Begin(Mode mode);
  // A read of `n` bytes into read_buffer_ completed.
  void OnRead(const boost::system::error_code& ec, std::size_t n);
  void OnWritten(const boost::system::error_code& ec);

  virtual void StartRead() = 0;
  virtual void StartWrite() = 0;  // writes wbuf_
  virtual void CloseSocket() = 0;
  // Everything is written: stop sending and close once the peer has stopped
  // too (or after a short while). A close with unread input would reset the
  // connection and could destroy the last answer before the client reads it.
  // False if the transport cannot; it is then closed at once.
  virtual bool StartLinger() { return false; }

  static constexpr std::size_t kReadSize = 64 * 1024;
  std::unique_ptr<char[]> read_buffer_{new char[kReadSize]};
  std::string wbuf_;  // being written
  bool reading_ = false;
  bool writing_ = false;
  bool closed_ = false;
  bool lingering_ = false;

 private:
  void Shutdown();
  void SetMode(Mode mode);
  void ApplyQueuedWrites();
  void Sniff();
  void RunHttp1();
  void RunHttp2();
  void FeedHttp2(const char* data, std::size_t size);
  void Flush();
  bool WantsInput() const;

  ConnectionRegistry& registry_;
  ConnectionInfo info_;
  Mode mode_ = Mode::kSniff;
  // Received bytes not yet consumed. Reads land in read_buffer_ instead, so
  // this may be consumed while a read is pending.
  boost::beast::flat_buffer in_;
  std::string out_;  // produced since the last write started
  bool close_after_flush_ = false;
  std::size_t discarded_ = 0;  // input dropped while lingering
  std::chrono::steady_clock::time_point last_activity_ = std::chrono::steady_clock::now();
  std::vector<WriterOp> ops_;
  std::unique_ptr<Http1Session> h1_;
  std::unique_ptr<Http2Session> h2_;
};

// Cleartext: HTTP/1.1, h2c by upgrade, or HTTP/2 by its preface.
std::shared_ptr<ConnectionBase> MakeTcpConnection(boost::asio::io_context& context,
                                                  boost::asio::ip::tcp::socket socket,
                                                  const ServerContext& server,
                                                  ConnectionRegistry& registry, std::string peer);
// TLS: ALPN picks h2 or HTTP/1.1.
std::shared_ptr<ConnectionBase> MakeTlsConnection(boost::asio::io_context& context,
                                                  boost::asio::ip::tcp::socket socket,
                                                  boost::asio::ssl::context& tls,
                                                  const ServerContext& server,
                                                  ConnectionRegistry& registry, std::string peer);

}  // namespace veloria::rpc

#endif  // VELORIA_RPC_CONNECTION_H_
