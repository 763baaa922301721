/*
 * Drives an nghttp2 client session over a non-blocking socket and passes each stream's events to
 * its sink. Submit only queues a request in the session; Flush moves the serialized frames through
 * `out_` to the socket, and ReadAll feeds received bytes back to nghttp2, which calls
 * H2ClientCallbacks. Those callbacks find the stream by id in `streams_`, the table shared by both
 * directions. A stream leaves the table either in OnStreamClose or in Fail, and its sink gets
 * OnClose there. Fail is the one way into kClosed, from which the connection does not come back.
 */
#include "rpc/h2_client_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

namespace veloria::rpc {
namespace {

// Large windows let a whole message of a few MiB arrive without waiting for
// WINDOW_UPDATE round trips.
constexpr int32_t kStreamWindow = 1 << 20;
// Sixteen times the stream window, so that streams running side by side do not use up the shared
// window at once.
constexpr int32_t kConnectionWindow = 16 << 20;
// Target size of one send. With DATA frames of 16384 + 9 bytes, three make 49179, still below
// 65536, so a fourth is added before sending.
constexpr std::size_t kWriteBatch = 64 << 10;

H2ClientConnection* Self(void* user_data) { return static_cast<H2ClientConnection*>(user_data); }

}  // namespace

// nghttp2 calls plain functions; these forward to the connection.
struct H2ClientCallbacks {
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    // The same stream can carry several header blocks (head, then trailers), so each one starts
    // from an empty list.
    if (auto* stream = Self(user_data)->FindStream(frame->hd.stream_id)) stream->block.clear();
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t name_len, const uint8_t* value, size_t value_len, uint8_t,
                      void* user_data) {
    if (auto* stream = Self(user_data)->FindStream(frame->hd.stream_id)) {
      stream->block.emplace_back(std::string(reinterpret_cast<const char*>(name), name_len),
                                 std::string(reinterpret_cast<const char*>(value), value_len));
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    H2ClientConnection* self = Self(user_data);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      // Only new submissions stop here, through `accepting()`. Streams already open go on until
      // they close on their own.
      self->going_away_ = true;
    } else if (frame->hd.type == NGHTTP2_HEADERS) {
      if (auto* stream = self->FindStream(frame->hd.stream_id)) {
        // The HEADERS frame is reported once its whole block has been decoded, so the sink gets
        // all fields that OnHeader collected.
        stream->sink->OnHeaders(std::move(stream->block));
        stream->block.clear();
      }
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data,
                         size_t len, void* user_data) {
    auto* stream = Self(user_data)->FindStream(stream_id);
    if (stream == nullptr) return 0;
    if (!stream->sink->OnData(std::string_view(reinterpret_cast<const char*>(data), len))) {
      // This only queues the reset; the Flush that follows ReadAll in OnPoll writes it, and the
      // sink hears of the end through OnClose.
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
    }
    return 0;
  }

  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_HEADERS) {
      if (auto* stream = Self(user_data)->FindStream(frame->hd.stream_id)) {
        // OnStreamClose and Fail read this flag to decide whether the request counts as
        // unprocessed.
        stream->headers_sent = true;
      }
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code,
                           void* user_data) {
    H2ClientConnection* self = Self(user_data);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) return 0;
    // The sink is taken out and the entry erased before OnClose runs, so the callback finds the
    // stream already gone and `it` is not used afterwards. The local shared_ptr keeps the sink
    // alive during the call.
    std::shared_ptr<H2StreamSink> sink = std::move(it->second.sink);
    bool headers_sent = it->second.headers_sent;
    self->streams_.erase(it);
    StreamClose close;
    close.error_code = error_code;
    // A refused stream was not acted on by the server, and one whose headers never left cannot
    // have been seen. A stream reset with another code after its headers were sent may have taken
    // effect, so it is not marked.
    close.unprocessed = error_code == NGHTTP2_REFUSED_STREAM || !headers_sent;
    sink->OnClose(close);
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                          uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
    auto* stream = Self(user_data)->FindStream(stream_id);
    // This error code ends just the one stream; a general callback failure would bring down the
    // whole session.
    if (stream == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    // Copies at most what nghttp2 has room for. A body of 20000 bytes read with room for 16384
    // goes out as 16384 bytes, then 3616 with the EOF flag. An empty body yields 0 bytes and EOF
    // on the first call.
    std::size_t n = std::min(length, stream->body.size() - stream->body_offset);
    std::memcpy(buf, stream->body.data() + stream->body_offset, n);
    stream->body_offset += n;
    if (stream->body_offset == stream->body.size()) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      // Swapping with a temporary releases the memory, which clear() would keep while the stream
      // waits for its response.
      std::string().swap(stream->body);
      stream->body_offset = 0;
    }
    return static_cast<ssize_t>(n);
  }
};

H2ClientConnection::H2ClientConnection(std::vector<sockaddr_storage> addresses,
                                       std::string authority)
    : addresses_(std::move(addresses)), authority_(std::move(authority)) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks,
                                                          &H2ClientCallbacks::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2ClientCallbacks::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2ClientCallbacks::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks,
                                                            &H2ClientCallbacks::OnDataChunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &H2ClientCallbacks::OnFrameSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks,
                                                         &H2ClientCallbacks::OnStreamClose);
  nghttp2_session_client_new(&session_, callbacks, this);
  // The session holds its own copy of the callback table, so this one can go.
  nghttp2_session_callbacks_del(callbacks);

  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // The SETTINGS value above applies to streams only; the connection's window (stream 0) has to be
  // raised separately.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  StartConnect();
}

H2ClientConnection::~H2ClientConnection() {
  // Streams still open get their OnClose, marked as aborted, before the session is deleted.
  if (state_ != State::kClosed) Fail("client closed", false, true);
  nghttp2_session_del(session_);
}

H2ClientConnection::Stream* H2ClientConnection::FindStream(int32_t stream_id) {
  auto it = streams_.find(stream_id);
  return it == streams_.end() ? nullptr : &it->second;
}

void H2ClientConnection::StartConnect() {
  // Addresses that fail at once are skipped in this loop; those that fail later come back through
  // FinishConnect. `next_address_` is kept in the object so that both resume at the right place.
  for (; next_address_ < addresses_.size(); ++next_address_) {
    const sockaddr_storage& address = addresses_[next_address_];
    fd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      last_connect_error_ = std::strerror(errno);
      continue;
    }
    socklen_t length = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
      // A connect that succeeds at once takes the same path as one completed by OnPoll.
      FinishConnect();
      return;
    }
    if (errno == EINPROGRESS) return;  // OnPoll finishes it
    last_connect_error_ = std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
  }
  Fail(fmt::format("cannot connect to {}: {}", authority_,
                   last_connect_error_.empty() ? "no address" : last_connect_error_),
       true);
}

void H2ClientConnection::FinishConnect() {
  int error = 0;
  socklen_t length = sizeof(error);
  // For a non-blocking connect, becoming writable only means that the attempt is over; SO_ERROR
  // tells whether it worked.
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error != 0) {
    last_connect_error_ = std::strerror(error);
    ::close(fd_);
    fd_ = -1;
    // Moves past the failed address, as StartConnect would otherwise try the same one again.
    ++next_address_;
    StartConnect();
    return;
  }
  // Turns off Nagle's algorithm, so small frames are not held back until earlier data is
  // acknowledged.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  state_ = State::kOpen;
  // Sends the settings queued by the constructor and any requests submitted while the connection
  // was being made.
  Flush();
}

int32_t H2ClientConnection::Submit(const Headers& headers, std::string body,
                                   std::shared_ptr<H2StreamSink> sink) {
  // Submitting is allowed while still connecting; the request then waits inside nghttp2.
  if (!accepting()) return 0;
  std::vector<nghttp2_nv> fields;
  fields.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    // These entries point into `headers`. With NGHTTP2_NV_FLAG_NONE nghttp2 copies names and
    // values during the submit call, so the caller's strings need not outlive it.
    fields.push_back(
        nghttp2_nv{const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(name.data())),
                   const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(value.data())),
                   name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.read_callback = &H2ClientCallbacks::ReadBody;
  int32_t stream_id =
      nghttp2_submit_request(session_, nullptr, fields.data(), fields.size(), &provider, nullptr);
  if (stream_id < 0) {
    // Out of stream ids (or the session is shutting down): a new connection
    // takes further calls.
    going_away_ = true;
    return 0;
  }
  // ReadBody looks the body up here by stream id. nghttp2 calls it when frames are serialized in
  // Flush, not during the submit, so adding the entry now is early enough.
  Stream& stream = streams_[stream_id];
  stream.sink = std::move(sink);
  stream.body = std::move(body);
  return stream_id;
}

void H2ClientConnection::Cancel(int32_t stream_id) {
  // An unknown id is ignored, so cancelling a stream that has already closed does nothing.
  if (state_ == State::kClosed || FindStream(stream_id) == nullptr) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
}

void H2ClientConnection::Abort(const std::string& reason) {
  if (state_ != State::kClosed) Fail(reason, false, true);
}

short H2ClientConnection::PollEvents() const {
  switch (state_) {
    case State::kConnecting:
      // A pending connect reports its outcome as writability.
      return POLLOUT;
    case State::kOpen: {
      short events = 0;
      if (nghttp2_session_want_read(session_)) events |= POLLIN;
      // Leftover bytes in `out_` count too, since nghttp2 considers them sent.
      if (out_offset_ < out_.size() || nghttp2_session_want_write(session_)) events |= POLLOUT;
      return events;
    }
    case State::kClosed:
      break;
  }
  return 0;
}

void H2ClientConnection::OnPoll(short revents) {
  if (state_ == State::kConnecting) {
    if (revents & (POLLOUT | POLLERR | POLLHUP)) FinishConnect();
    return;
  }
  if (state_ != State::kOpen) return;
  // Errors and hang-ups also go through recv, which delivers data that arrived before them and
  // then yields the cause.
  if (revents & (POLLIN | POLLERR | POLLHUP)) ReadAll();
  // Reading can queue replies such as acknowledgements, window updates and resets, so they go out
  // right away. If ReadAll closed the connection, Flush does nothing.
  Flush();
}

void H2ClientConnection::ReadAll() {
  uint8_t buffer[64 << 10];
  while (state_ == State::kOpen) {
    ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (n > 0) {
      // Runs the receive callbacks, and through them the sinks, before it returns.
      ssize_t used = nghttp2_session_mem_recv(session_, buffer, static_cast<size_t>(n));
      if (used < 0) {
        Fail(fmt::format("HTTP/2 error from {}: {}", authority_,
                         nghttp2_strerror(static_cast<int>(used))),
             false);
      }
      // After a Fail above, the loop condition ends the reading.
      continue;
    }
    if (n == 0) {
      Fail(fmt::format("connection to {} closed by the server", authority_), false);
    } else if (errno == EINTR) {
      continue;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      Fail(fmt::format("connection to {} failed: {}", authority_, std::strerror(errno)), false);
    }
    return;
  }
}

void H2ClientConnection::Flush() {
  while (state_ == State::kOpen) {
    // New frames are fetched only when the previous batch is fully sent, which keeps the byte
    // order after a partial send.
    if (out_offset_ == out_.size()) {
      out_.clear();
      out_offset_ = 0;
      while (out_.size() < kWriteBatch) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          Fail(fmt::format("HTTP/2 error towards {}: {}", authority_,
                           nghttp2_strerror(static_cast<int>(n))),
               false);
          return;
        }
        if (n == 0) break;
        // Copied because nghttp2's pointer is valid only until the next mem_send call.
        out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (out_.empty()) break;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // could end the process.
    ssize_t n = ::send(fd_, out_.data() + out_offset_, out_.size() - out_offset_, MSG_NOSIGNAL);
    if (n > 0) {
      out_offset_ += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The rest stays in `out_`, and PollEvents asks for POLLOUT until it is gone.
      return;
    } else {
      Fail(fmt::format("connection to {} failed: {}", authority_, std::strerror(errno)), false);
      return;
    }
  }
  CloseIfDone();
}

void H2ClientConnection::CloseIfDone() {
  // nghttp2 wants neither direction once the session is over, for example after a GOAWAY when the
  // last stream has ended.
  if (state_ == State::kOpen && out_offset_ == out_.size() &&
      !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
    Fail(fmt::format("connection to {} closed", authority_), false);
  }
}

void H2ClientConnection::Fail(const std::string& reason, bool connect_failed, bool aborted) {
  // Set before any sink is called, so that `accepting()` is already false and Cancel and Abort
  // have no effect.
  state_ = State::kClosed;
  failure_ = reason;
  connect_failed_ = connect_failed;
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // Sinks may not call back into this connection, but take the streams out
  // first so that nothing sees a half-cleared table.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, stream] : streams) {
    StreamClose close;
    // A non-zero code keeps the failure from looking like a clean end.
    close.error_code = NGHTTP2_INTERNAL_ERROR;
    close.connection_error = reason;
    close.connect_failed = connect_failed;
    close.aborted = aborted;
    // If the connection drops after the headers were sent, both parts are false and the request is
    // not reported as unprocessed.
    close.unprocessed = connect_failed || !stream.headers_sent;
    stream.sink->OnClose(close);
  }
}

}  // namespace veloria::rpc
