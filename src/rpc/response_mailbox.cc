#include "rpc/response_mailbox.h"

#include <boost/asio/post.hpp>

namespace veloria::rpc {

void Mailbox::Push(WriterOp op) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  ops_.push_back(std::move(op));
  if (wake_posted_) return;
  wake_posted_ = true;
  // Posting under the lock keeps Close() from completing (and the server
  // from going away) while the executor is in use.
  boost::asio::post(executor_, [owner = owner_] {
    if (auto o = owner.lock()) o->DrainMailbox();
  });
}

void Mailbox::TakeAll(std::vector<WriterOp>& out) {
  std::lock_guard lock(mutex_);
  out.swap(ops_);
  wake_posted_ = false;
}

void Mailbox::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  ops_.clear();
}

}  // namespace veloria::rpc
