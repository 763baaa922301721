#ifndef VELORIA_RPC_HTTP2_SESSION_H_
#define VELORIA_RPC_HTTP2_SESSION_H_

// Server side of one HTTP/2 connection on top of nghttp2, without I/O: bytes
// go in through `Receive`, frames come out appended to the connection's
// output string by `Send`. Runs on the connection's I/O thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "rpc/connection_info.h"
#include "rpc/http_types.h"
#include "rpc/response_mailbox.h"


namespace veloria::rpc {

class Http2Session {
 public:
  // `out` collects frames to send; `Send` stops adding once it holds more
  // than `out_limit` bytes, until called again after a socket write.
  Http2Session(const ConnectionInfo& info, std::string& out, std::size_t out_limit);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Connection started with the client preface (prior knowledge or ALPN h2).
  void Start();
  // `Upgrade: h2c`: the HTTP/1.1 request becomes stream 1, whose body the
  // HTTP/1.1 parser still delivers into `*body`. False if the
  // HTTP2-Settings payload is invalid (the request then stays HTTP/1.1).
  bool StartUpgraded(std::string_view settings_payload, bool head_request,
                     const RequestHead& head, RequestBody** body);

  // False on a fatal connection error: flush and close.
  bool Receive(const char* data, std::size_t size);
  void Apply(WriterOp& op);
  void Send();
  // Neither side wants to go on (GOAWAY exchanged or fatal error).
  bool Done() const;
  // The connection is gone: every unfinished exchange learns it.
  void AbortAll();
  // Some stream is open.
  bool busy() const { return !streams_.empty(); }
  // Announces the end of the connection (GOAWAY); Done() follows once sent.
  void GoAway();

 private:
  struct Stream;
  struct Callbacks;

  void CreateSession();
  Stream* FindStream(std::int32_t id);
  void Dispatch(Stream& stream);
  void EndRequest(Stream& stream);
  void RejectOversized(Stream& stream);
  void SubmitHead(Stream& stream);
  void Resume(Stream& stream);

  const ConnectionInfo& info_;
  std::string& out_;
  std::size_t out_limit_;
  nghttp2_session* session_ = nullptr;
  bool failed_ = false;
  // After an upgrade nothing is sent until the client preface arrives: a
  // client must buffer whatever follows the 101 until it has switched.
  bool hold_output_ = false;
  std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::vector<std::int32_t> pending_heads_;
  std::vector<nghttp2_nv> nv_;  // reused for every header block we send
};

}  // namespace veloria::rpc

#endif  // VELORIA_RPC_HTTP2_SESSION_H_
