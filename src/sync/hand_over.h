#ifndef VELORIA_SYNC_HAND_OVER_H_
#define VELORIA_SYNC_HAND_OVER_H_

// A hand-over point for one value at a time: `Send` waits until a receiver
// has taken the value, `Receive` waits until a sender offers one. Several
// senders may wait at once; each value is taken by exactly one receiver.
// `Offer` puts a value down without waiting for it to be taken, so one
// thread can release several others at once instead of one after the other.
//
// `Close` wakes everybody who waits and makes every later call fail at once;
// a value offered but not yet taken is withdrawn. This is how a barrier that
// is shut down releases the calls it holds.
//
// Waiters are woken after the mutex is released, so that a woken thread does
// not go straight back to sleep on it.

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
    const std::optional<std::uint64_t> ticket = Put(guard, std::move(value));
    if (!ticket) return false;
    slot_changed_.wait(guard, [this, ticket] { return closed_ || taken_ >= *ticket; });
    return taken_ >= *ticket;
  }

  // Waits only while an earlier value is still untaken. True once `value`
  // is offered; false if the point is closed.
  bool Offer(T value) {
    std::unique_lock guard(mutex_);
    return Put(guard, std::move(value)).has_value();
  }

  // The next value offered, or nothing once the point is closed.
  std::optional<T> Receive() {
    std::unique_lock guard(mutex_);
    offered_.wait(guard, [this] { return closed_ || slot_.has_value(); });
    if (closed_) return std::nullopt;
    std::optional<T> value = std::move(slot_);
    slot_.reset();
    ++taken_;
    guard.unlock();
    slot_changed_.notify_all();
    return value;
  }

  void Close() {
    {
      std::lock_guard guard(mutex_);
      closed_ = true;
      slot_.reset();
    }
    offered_.notify_all();
    slot_changed_.notify_all();
  }

 private:
  // Waits for the slot to be free and fills it; the value's ticket, or
  // nothing once closed. `guard` is held again on return.
  std::optional<std::uint64_t> Put(std::unique_lock<std::mutex>& guard, T value) {
    slot_changed_.wait(guard, [this] { return closed_ || !slot_.has_value(); });
    if (closed_) return std::nullopt;
    slot_.emplace(std::move(value));
    const std::uint64_t ticket = ++offered_count_;
    guard.unlock();
    offered_.notify_one();  // one value: one receiver can take it
    guard.lock();
    return ticket;
  }

  std::mutex mutex_;
  std::condition_variable offered_;       // receivers wait here
  std::condition_variable slot_changed_;  // senders wait here
  std::optional<T> slot_;
  std::uint64_t offered_count_ = 0;
  std::uint64_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace veloria::sync

#endif  // VELORIA_SYNC_HAND_OVER_H_
