#ifndef VELORIA_SYNC_HAND_OVER_H_
#define VELORIA_SYNC_HAND_OVER_H_

// An unbuffered hand-over point: `Send` waits until a receiver has taken the
// value, `Receive` waits until a sender offers one. Several senders may wait
// at once; each value is taken by exactly one receiver.
//
// `Close` wakes everybody who waits and makes every later call fail at once;
// a value offered but not yet taken is withdrawn. This is how a barrier that
// is shut down releases the calls it holds.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace veloria::sync {

template <typename T>
class HandOver {
 public:
  HandOver() = default;
  HandOver(const HandOver&) = delete;
  HandOver& operator=(const HandOver&) = delete;

  // True once a receiver has taken `value`; false if the point was closed
  // before that.
  bool Send(T value) {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [this] { return closed_ || !slot_.has_value(); });
    if (closed_) return false;
    slot_.emplace(std::move(value));
    const std::uint64_t ticket = ++offered_;
    changed_.notify_all();
    changed_.wait(guard, [this, ticket] { return closed_ || taken_ >= ticket; });
    return taken_ >= ticket;
  }

  // The next value offered, or nothing once the point is closed.
  std::optional<T> Receive() {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [this] { return closed_ || slot_.has_value(); });
    if (closed_) return std::nullopt;
    std::optional<T> value = std::move(slot_);
    slot_.reset();
    ++taken_;
    changed_.notify_all();
    return value;
  }

  void Close() {
    {
      std::lock_guard guard(mutex_);
      closed_ = true;
      slot_.reset();
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<T> slot_;
  std::uint64_t offered_ = 0;
  std::uint64_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace veloria::sync

#endif  // VELORIA_SYNC_HAND_OVER_H_
