#ifndef VELORIA_RPC_RESPONSE_MAILBOX_H_
#define VELORIA_RPC_RESPONSE_MAILBOX_H_

// Carries response writes from handler threads to a connection's I/O thread.
// Writers push operations; the first push after a drain posts one wake-up to
// the connection, which then takes everything queued at once. So a handler
// that writes head, data and trailers back to back costs one hand-off, and
// responses of many streams finishing together leave in one socket write.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "rpc/http_types.h"

namespace veloria::rpc {

struct WriterOp {
  enum class Kind : std::uint8_t { kHead, kData, kFinish };
  Kind kind = Kind::kData;
  bool http2 = false;
  std::uint32_t stream = 0;  // HTTP/2 stream id, or the HTTP/1.1 exchange number
  int status = 0;
  Headers headers;  // response headers (kHead) or trailers (kFinish)
  std::string data;
};

// Implemented by the connection; runs on its I/O thread.
class MailboxOwner {
 public:
  virtual ~MailboxOwner() = default;
  virtual void DrainMailbox() = 0;
};

class Mailbox {
 public:
  using Executor = boost::asio::io_context::executor_type;

  Mailbox(Executor executor, std::weak_ptr<MailboxOwner> owner)
      : executor_(executor), owner_(std::move(owner)) {}

  // Any thread. Dropped once the mailbox is closed.
  void Push(WriterOp op);
  // I/O thread: moves all queued operations into `out` (which must be empty).
  void TakeAll(std::vector<WriterOp>& out);
  // I/O thread: the connection is gone; later pushes are dropped. After this
  // the mailbox never touches the executor again, so writers may outlive the
  // server.
  void Close();

 private:
  std::mutex mutex_;
  std::vector<WriterOp> ops_;
  bool wake_posted_ = false;
  bool closed_ = false;
  Executor executor_;
  std::weak_ptr<MailboxOwner> owner_;
};

}  // namespace veloria::rpc

#endif  // VELORIA_RPC_RESPONSE_MAILBOX_H_
