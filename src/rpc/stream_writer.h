#ifndef VELORIA_RPC_STREAM_WRITER_H_
#define VELORIA_RPC_STREAM_WRITER_H_

// The `ResponseWriter` handed to handlers for one exchange (an HTTP/1.1
// request or an HTTP/2 stream). Calls from any thread become mailbox
// operations applied in call order on the connection's I/O thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "rpc/http_types.h"
#include "rpc/response_mailbox.h"

namespace veloria::rpc {

class StreamWriter final : public ResponseWriter {
 public:
  StreamWriter(std::shared_ptr<Mailbox> mailbox, std::uint32_t stream, bool http2)
      : mailbox_(std::move(mailbox)), stream_(stream), http2_(http2) {}

  void WriteHead(int status, Headers headers) override;
  void WriteData(std::string data) override;
  void Finish(Headers trailers) override;
  bool Closed() const override { return closed_.load(std::memory_order_acquire); }
  void OnClose(std::function<void()> callback) override;

  // I/O thread: the peer is gone (or the transport answered on its own).
  // Later writes are dropped; the close callback runs unless the handler had
  // already finished.
  void MarkClosed();
  bool finished() const { return finished_.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<Mailbox> mailbox_;
  std::uint32_t stream_;
  bool http2_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> finished_{false};
  std::mutex callback_mutex_;
  std::function<void()> on_close_;
  bool close_reported_ = false;  // guarded by callback_mutex_
};

}  // namespace veloria::rpc

#endif  // VELORIA_RPC_STREAM_WRITER_H_
