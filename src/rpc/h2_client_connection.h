#ifndef VELORIA_RPC_H2_CLIENT_CONNECTION_H_
#define VELORIA_RPC_H2_CLIENT_CONNECTION_H_

// One cleartext HTTP/2 connection (prior knowledge) from the client side:
// nghttp2's client session over a non-blocking TCP socket. The owner polls
// `fd()` for `PollEvents()` and hands the result to `OnPoll`. Not thread-safe:
// every member runs on the owner's I/O thread, and so do the sink callbacks.

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "rpc/http_types.h"

struct nghttp2_session;

namespace veloria::rpc {

// How a stream ended.
struct StreamClose {
  // HTTP/2 error code of the stream reset, 0 for a clean end.
  uint32_t error_code = 0;
  // Non-empty when the whole connection failed, e.g. "connection refused".
  std::string connection_error;
  // True when the connection could not be established at all.
  bool connect_failed = false;
  // True when the server certainly never processed the request (refused
  // stream, above the GOAWAY limit, or never written), so it may be re-sent.
  bool unprocessed = false;
  // True when the owner closed the connection with `Abort`.
  bool aborted = false;
};

// Receives the response of one stream.
class H2StreamSink {
 public:
  virtual ~H2StreamSink() = default;
  // One complete header block: the response head (it has ":status") or the
  // trailers.
  virtual void OnHeaders(Headers block) = 0;
  // Returns false to stop the stream (the connection then resets it).
  virtual bool OnData(std::string_view chunk) = 0;
  // Called exactly once per submitted stream, last.
  virtual void OnClose(const StreamClose& close) = 0;
};

class H2ClientConnection {
 public:
  // Starts connecting to the first of `addresses`, falling back to the next
  // on failure. `authority` is used only in error messages.
  H2ClientConnection(std::vector<sockaddr_storage> addresses, std::string authority);
  ~H2ClientConnection();
  H2ClientConnection(const H2ClientConnection&) = delete;
  H2ClientConnection& operator=(const H2ClientConnection&) = delete;

  // Starts a request with the given header fields (pseudo-headers first) and
  // complete body. Returns the stream id, or 0 when the connection takes no
  // more streams (the sink is then not called).
  int32_t Submit(const Headers& headers, std::string body, std::shared_ptr<H2StreamSink> sink);
  // Resets a stream with CANCEL; its sink gets `OnClose` later.
  void Cancel(int32_t stream_id);
  // Fails every open stream and closes the socket.
  void Abort(const std::string& reason);

  int fd() const { return fd_; }
  short PollEvents() const;
  void OnPoll(short revents);
  // Writes whatever nghttp2 has queued, as far as the socket takes it.
  void Flush();

  // True while new streams may be submitted.
  bool accepting() const { return state_ != State::kClosed && !going_away_; }
  // True once the socket is closed and every sink has been told.
  bool finished() const { return state_ == State::kClosed; }
  // Why the connection closed; empty while it is usable.
  const std::string& failure() const { return failure_; }
  bool connect_failed() const { return connect_failed_; }

 private:
  enum class State { kConnecting, kOpen, kClosed };
  struct Stream {
    std::shared_ptr<H2StreamSink> sink;
    std::string body;
    std::size_t body_offset = 0;
    bool headers_sent = false;
    Headers block;  // header block being received
  };
  friend struct H2ClientCallbacks;

  void StartConnect();
  void FinishConnect();
  void ReadAll();
  void Fail(const std::string& reason, bool connect_failed, bool aborted = false);
  void CloseIfDone();
  Stream* FindStream(int32_t stream_id);

  std::vector<sockaddr_storage> addresses_;
  std::size_t next_address_ = 0;
  std::string authority_;
  std::string last_connect_error_;
  std::string failure_;
  bool connect_failed_ = false;
  int fd_ = -1;
  State state_ = State::kConnecting;
  bool going_away_ = false;
  nghttp2_session* session_ = nullptr;
  std::string out_;  // serialized frames not yet taken by the socket
  std::size_t out_offset_ = 0;
  std::unordered_map<int32_t, Stream> streams_;
};

}  // namespace veloria::rpc

#endif  // VELORIA_RPC_H2_CLIENT_CONNECTION_H_
