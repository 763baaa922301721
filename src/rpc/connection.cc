/*
 * Moves bytes between a socket and the HTTP session that serves it, and decides when the
 * connection ends. OnRead hands input to the session of the current mode, sessions append their
 * output to out_, and Flush, the common last step of reads, writes and mailbox drains, starts the
 * next write, read or shutdown. At most one read and one write are pending, tracked by two flags.
 * Pending handlers hold a shared_ptr, so the object outlives them. Init must run before Start,
 * because the sessions use its mailbox.
 */
#include "rpc/connection.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

namespace veloria::rpc {

namespace {

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// HTTP/2 frames are produced up to this much ahead of the socket.
constexpr std::size_t kHttp2OutputAhead = 1 << 20;
// Reading pauses while more than this waits to be written...
constexpr std::size_t kMaxPendingOutput = 8 << 20;
// ...or while a request waits for its response and this much follows it.
constexpr std::size_t kMaxPipelinedInput = 1 << 20;
// A write buffer grown larger than this is not kept between writes.
constexpr std::size_t kKeepWriteBuffer = 4 << 20;
// A lingering close reads and drops at most this much, for at most this long.
constexpr std::size_t kMaxLingerBytes = 4 << 20;
constexpr auto kLingerTime = std::chrono::seconds(2);

template <class Stream>
class StreamConnection : public ConnectionBase {
 protected:
  StreamConnection(Stream stream, const ServerContext& server, ConnectionRegistry& registry,
                   std::string peer, bool tls)
      : ConnectionBase(server, registry, std::move(peer), tls), stream_(std::move(stream)) {}

  // The flag keeps Flush from starting a second read into the same buffer.
  void StartRead() override {
    reading_ = true;
    stream_.async_read_some(
        boost::asio::buffer(read_buffer_.get(), kReadSize),
        [self = shared_from_this(), this](const boost::system::error_code& ec, std::size_t n) {
          OnRead(ec, n);
        });
  }

  // wbuf_ must stay untouched until OnWritten; output produced meanwhile gathers in out_.
  void StartWrite() override {
    writing_ = true;
    boost::asio::async_write(
        stream_, boost::asio::buffer(wbuf_),
        [self = shared_from_this(), this](const boost::system::error_code& ec, std::size_t) {
          OnWritten(ec);
        });
  }

  // lowest_layer() reaches the TCP socket under TLS as well. Operations still pending complete
  // with an error and find closed_ set.
  void CloseSocket() override {
    boost::system::error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

  Stream stream_;
};

class TcpConnection final : public StreamConnection<boost::asio::ip::tcp::socket> {
 public:
  TcpConnection(boost::asio::ip::tcp::socket socket, const ServerContext& server,
                ConnectionRegistry& registry, std::string peer)
      : StreamConnection(std::move(socket), server, registry, std::move(peer), /*tls=*/false) {}

  void Start() override { Begin(Mode::kSniff); }

 protected:
  // Ends the sending side so that the peer sees the end of the answer, then drops input until the
  // peer closes, the byte limit is passed or the timer fires.
  bool StartLinger() override {
    boost::system::error_code ec;
    stream_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) return false;
    linger_timer_.emplace(stream_.get_executor());
    linger_timer_->expires_after(kLingerTime);
    linger_timer_->async_wait(
        [self = shared_from_this(), this](const boost::system::error_code& wait_ec) {
          // A cancelled wait arrives with an error code, so only a real expiry closes.
          if (!wait_ec) Close();
        });
    // A read may already be pending; its completion then carries on in the lingering branch of
    // OnRead.
    if (!reading_) StartRead();
    return true;
  }

  void CloseSocket() override {
    // The waiting handler holds a shared_ptr, so without the cancel a closed connection would stay
    // in memory until the timer ran out.
    if (linger_timer_) linger_timer_->cancel();
    StreamConnection::CloseSocket();
  }

 private:
  std::optional<boost::asio::steady_timer> linger_timer_;
};

class TlsConnection final
    : public StreamConnection<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> {
 public:
  TlsConnection(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls,
                const ServerContext& server, ConnectionRegistry& registry, std::string peer)
      : StreamConnection(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>(std::move(socket), tls),
                         server, registry, std::move(peer), /*tls=*/true) {}

  void Start() override {
    stream_.async_handshake(boost::asio::ssl::stream_base::server,
                            [self = shared_from_this(), this](const boost::system::error_code& ec) {
                              // The connection may have been closed while the handshake was under
                              // way.
                              if (closed_) return;
                              if (ec) {
                                Close();
                                return;
                              }
                              const unsigned char* alpn = nullptr;
                              unsigned int alpn_size = 0;
                              SSL_get0_alpn_selected(stream_.native_handle(), &alpn, &alpn_size);
                              // The ALPN name is not NUL-terminated, hence length and bytes are
                              // compared. No ALPN at all leaves the size 0 and means HTTP/1.1.
                              bool h2 = alpn_size == 2 && std::memcmp(alpn, "h2", 2) == 0;
                              Begin(h2 ? Mode::kHttp2 : Mode::kHttp1);
                            });
  }
};

}  // namespace

void ConnectionRegistry::CloseAll() {
  closing_ = true;
  // Close() erases the connection from live_, which would invalidate an iterator over the set, so
  // the loop walks a copy.
  std::vector<ConnectionBase*> all(live_.begin(), live_.end());
  for (ConnectionBase* connection : all) connection->Close();
}

void ConnectionRegistry::CloseIdle(std::chrono::steady_clock::duration limit) {
  auto since = std::chrono::steady_clock::now() - limit;
  std::vector<ConnectionBase*> all(live_.begin(), live_.end());
  for (ConnectionBase* connection : all) connection->CloseIfIdleSince(since);
}

ConnectionBase::ConnectionBase(const ServerContext& server, ConnectionRegistry& registry,
                               std::string peer, bool tls)
    : registry_(registry) {
  info_.server = &server;
  info_.peer = std::move(peer);
  info_.tls = tls;
}

// Close() cannot be used here: shared_from_this() throws once the last owner is gone, and the
// derived CloseSocket() no longer exists. The mailbox is null if Init never ran.
ConnectionBase::~ConnectionBase() {
  if (closed_) return;
  // Torn down without Close(), e.g. with its io_context.
  closed_ = true;
  if (info_.mailbox) info_.mailbox->Close();
  registry_.Remove(this);
  if (h1_) h1_->AbortAll();
  if (h2_) h2_->AbortAll();
}

void ConnectionBase::Init(boost::asio::io_context::executor_type executor) {
  // The mailbox gets a weak reference, so it does not keep the connection alive.
  info_.mailbox = std::make_shared<Mailbox>(executor, weak_from_this());
  registry_.Add(this);
}

void ConnectionBase::Close() {
  if (closed_) return;
  closed_ = true;
  // Holds the object until the end of the function, even if an abort below releases the last other
  // owner. closed_ is already set, so a nested Close() returns at once.
  auto self = shared_from_this();
  info_.mailbox->Close();
  registry_.Remove(this);
  if (h1_) h1_->AbortAll();
  if (h2_) h2_->AbortAll();
  CloseSocket();
}

void ConnectionBase::CloseIfIdleSince(std::chrono::steady_clock::time_point since) {
  if (closed_ || lingering_ || close_after_flush_ || writing_ || last_activity_ > since) return;
  if ((h1_ && h1_->busy()) || (h2_ && h2_->busy())) return;
  // Going through Flush lets the GOAWAY frame be written first; the shutdown follows when the
  // output is empty.
  close_after_flush_ = true;
  if (mode_ == Mode::kHttp2 && h2_) h2_->GoAway();
  Flush();
}

void ConnectionBase::Shutdown() {
  if (lingering_) return;
  // Set before the aborts, so that any Flush or DrainMailbox they cause returns without writing.
  lingering_ = true;
  info_.mailbox->Close();
  if (h1_) h1_->AbortAll();
  if (h2_) h2_->AbortAll();
  if (!StartLinger()) Close();
}

void ConnectionBase::Begin(Mode mode) {
  SetMode(mode);
  Flush();
}

void ConnectionBase::SetMode(Mode mode) {
  mode_ = mode;
  if (mode == Mode::kHttp1) {
    // The session gets this connection as its upgrade target on cleartext only; over TLS, ALPN has
    // already chosen the protocol.
    h1_ = std::make_unique<Http1Session>(info_, out_, info_.tls ? nullptr : this);
  } else if (mode == Mode::kHttp2) {
    h2_ = std::make_unique<Http2Session>(info_, out_, kHttp2OutputAhead);
    h2_->Start();
  }
}

void ConnectionBase::OnRead(const boost::system::error_code& ec, std::size_t n) {
  reading_ = false;
  if (closed_) return;
  last_activity_ = std::chrono::steady_clock::now();
  // Input is only counted now, never parsed; an error, which includes the peer's end of stream,
  // finishes the close.
  if (lingering_) {
    discarded_ += n;
    if (ec || discarded_ > kMaxLingerBytes) {
      Close();
    } else {
      StartRead();
    }
    return;
  }
  if (ec) {
    // The peer is gone (or half-closed, which a client only does when done):
    // whatever is already produced still goes out.
    if (h1_) h1_->AbortAll();
    if (h2_) h2_->AbortAll();
    close_after_flush_ = true;
    Flush();
    return;
  }
  // With nothing left over in in_, HTTP/2 input skips the copy. Otherwise the older bytes must go
  // first, so the new ones are appended behind them.
  if (mode_ == Mode::kHttp2 && in_.size() == 0) {
    FeedHttp2(read_buffer_.get(), n);
  } else {
    in_.commit(boost::asio::buffer_copy(in_.prepare(n), boost::asio::buffer(read_buffer_.get(), n)));
    // Separate tests, not an else chain: Sniff may change the mode, and the same bytes must then
    // reach the chosen session without waiting for another read.
    if (mode_ == Mode::kSniff) Sniff();
    if (mode_ == Mode::kHttp1) {
      RunHttp1();
    } else if (mode_ == Mode::kHttp2) {
      RunHttp2();
    }
  }
  // Answers given meanwhile (inline by handlers, or by workers) leave in the
  // same write as the frames this input caused.
  if (mode_ == Mode::kHttp2) ApplyQueuedWrites();
  Flush();
}

// Compares as many bytes as have come: "P" fits both protocols and waits for more, "PO" settles on
// HTTP/1.1, and HTTP/2 needs all 24. Nothing is consumed, so the session sees the input from its
// first byte.
void ConnectionBase::Sniff() {
  auto data = in_.data();
  std::string_view got(static_cast<const char*>(data.data()), data.size());
  std::size_t n = std::min(got.size(), kHttp2Preface.size());
  if (got.substr(0, n) != kHttp2Preface.substr(0, n)) {
    SetMode(Mode::kHttp1);
  } else if (n == kHttp2Preface.size()) {
    SetMode(Mode::kHttp2);
  }
}

void ConnectionBase::RunHttp1() {
  switch (h1_->Receive(in_)) {
    case Http1Session::Result::kContinue:
      break;
    case Http1Session::Result::kClose:
      close_after_flush_ = true;
      break;
    // BeginHttp2Upgrade has already stored the new session. Bytes left in in_ behind the upgrade
    // request belong to HTTP/2 and are fed to it right away.
    case Http1Session::Result::kUpgraded:
      mode_ = Mode::kHttp2;
      h1_.reset();
      RunHttp2();
      break;
  }
}

void ConnectionBase::RunHttp2() {
  auto data = in_.data();
  FeedHttp2(static_cast<const char*>(data.data()), data.size());
  in_.consume(in_.size());
}

void ConnectionBase::FeedHttp2(const char* data, std::size_t size) {
  if (size == 0) return;
  if (!h2_->Receive(data, size)) close_after_flush_ = true;
}

bool ConnectionBase::BeginHttp2Upgrade(std::string_view settings_payload, bool head_request,
                                       const RequestHead& head, RequestBody** body) {
  auto h2 = std::make_unique<Http2Session>(info_, out_, kHttp2OutputAhead);
  // The session is stored only on success; after a failure h2_ stays empty and the connection goes
  // on with HTTP/1.1. The mode changes later, in RunHttp1, when Http1Session has returned.
  if (!h2->StartUpgraded(settings_payload, head_request, head, body)) return false;
  h2_ = std::move(h2);
  return true;
}

void ConnectionBase::ApplyQueuedWrites() {
  info_.mailbox->TakeAll(ops_);
  for (WriterOp& op : ops_) {
    // An op whose session no longer exists is dropped.
    if (op.http2) {
      if (h2_) h2_->Apply(op);
    } else if (h1_) {
      h1_->Apply(op);
    }
  }
  ops_.clear();
}

void ConnectionBase::DrainMailbox() {
  if (closed_ || lingering_) return;
  ApplyQueuedWrites();
  // A finished response lets the next pipelined request (or the close) go on.
  if (mode_ == Mode::kHttp1 && h1_ && !close_after_flush_) RunHttp1();
  Flush();
}

void ConnectionBase::OnWritten(const boost::system::error_code& ec) {
  writing_ = false;
  last_activity_ = std::chrono::steady_clock::now();
  // clear() normally keeps the capacity for reuse; swapping with a temporary string really frees a
  // buffer above the limit.
  if (wbuf_.capacity() > kKeepWriteBuffer) {
    std::string().swap(wbuf_);
  } else {
    wbuf_.clear();
  }
  if (closed_) return;
  if (ec) {
    Close();
    return;
  }
  Flush();
}

// The session adds its frames first, so that they join this write. Shutdown needs both no write
// under way and nothing in out_; while a write runs, OnWritten comes back here and checks again.
void ConnectionBase::Flush() {
  if (closed_ || lingering_) return;
  if (mode_ == Mode::kHttp2 && h2_) {
    h2_->Send();
    if (h2_->Done()) close_after_flush_ = true;
  }
  if (!writing_) {
    if (!out_.empty()) {
      // wbuf_ is empty here, so the swap hands its storage to out_ and the two buffers take turns.
      wbuf_.swap(out_);
      StartWrite();
    } else if (close_after_flush_) {
      Shutdown();
      return;
    }
  }
  if (!reading_ && !close_after_flush_ && WantsInput()) StartRead();
}

// A pause needs no wake-up of its own, because OnWritten and DrainMailbox both end in Flush, which
// asks again. With 5 MiB being written and 4 MiB waiting, 9 MiB exceeds the limit and reading
// stops.
bool ConnectionBase::WantsInput() const {
  if (out_.size() + wbuf_.size() > kMaxPendingOutput) return false;
  if (h1_ && h1_->awaiting_response() && in_.size() > kMaxPipelinedInput) return false;
  return true;
}

std::shared_ptr<ConnectionBase> MakeTcpConnection(boost::asio::io_context& context,
                                                  boost::asio::ip::tcp::socket socket,
                                                  const ServerContext& server,
                                                  ConnectionRegistry& registry, std::string peer) {
  auto connection =
      std::make_shared<TcpConnection>(std::move(socket), server, registry, std::move(peer));
  // Cannot move into the constructor: weak_from_this() is empty until make_shared has set the
  // owner. The caller still has to call Start().
  connection->Init(context.get_executor());
  return connection;
}

std::shared_ptr<ConnectionBase> MakeTlsConnection(boost::asio::io_context& context,
                                                  boost::asio::ip::tcp::socket socket,
                                                  boost::asio::ssl::context& tls,
                                                  const ServerContext& server,
                                                  ConnectionRegistry& registry, std::string peer) {
  auto connection =
      std::make_shared<TlsConnection>(std::move(socket), tls, server, registry, std::move(peer));
  connection->Init(context.get_executor());
  return connection;
}

}  // namespace veloria::rpc
