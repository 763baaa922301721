/*
 * Turns response calls into operations on the connection's mailbox, each tagged with its stream.
 * Once closed_ is set, later calls queue nothing; the first Finish sets finished_, which silences
 * the close callback. OnClose and MarkClosed meet under callback_mutex_, so a callback is neither
 * lost nor run twice, whichever comes first.
 */
#include "rpc/stream_writer.h"

namespace veloria::rpc {

void StreamWriter::WriteHead(int status, Headers headers) {
  if (Closed()) return;
  WriterOp op;
  op.kind = WriterOp::Kind::kHead;
  op.http2 = http2_;
  op.stream = stream_;
  op.status = status;
  op.headers = std::move(headers);
  mailbox_->Push(std::move(op));
}

void StreamWriter::WriteData(std::string data) {
  if (Closed() || data.empty()) return;
  WriterOp op;
  op.kind = WriterOp::Kind::kData;
  op.http2 = http2_;
  op.stream = stream_;
  op.data = std::move(data);
  mailbox_->Push(std::move(op));
}

void StreamWriter::Finish(Headers trailers) {
  // The exchange lets one caller through. It precedes the Closed check so that finishing a closed
  // stream still counts as finished.
  if (finished_.exchange(true, std::memory_order_acq_rel)) return;
  if (Closed()) return;
  WriterOp op;
  op.kind = WriterOp::Kind::kFinish;
  op.http2 = http2_;
  op.stream = stream_;
  op.headers = std::move(trailers);
  mailbox_->Push(std::move(op));
}

void StreamWriter::OnClose(std::function<void()> callback) {
  std::unique_lock lock(callback_mutex_);
  if (!close_reported_) {
    on_close_ = std::move(callback);
    return;
  }
  // Already closed: the registration itself learns about it, once.
  lock.unlock();
  if (callback && !finished()) callback();
}

void StreamWriter::MarkClosed() {
  closed_.store(true, std::memory_order_release);
  std::function<void()> callback;
  {
    std::lock_guard lock(callback_mutex_);
    if (close_reported_) return;
    close_reported_ = true;
    // Taken out under the lock but run after it, since a callback that called OnClose would
    // otherwise deadlock on the mutex.
    callback.swap(on_close_);
  }
  if (callback && !finished()) callback();
}

}  // namespace veloria::rpc
