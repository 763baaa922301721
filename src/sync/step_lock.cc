/*
 * Keeps readers out while a writer holds or awaits the lock, using counts under one mutex and a
 * condition for each side.
 */
#include "sync/step_lock.h"

namespace veloria::sync {

void StepLock::lock() {
  std::unique_lock guard(mutex_);
  // Counting before the wait turns new readers away, so with two inside the count can only fall:
  // 2, 1, 0.
  ++waiting_writers_;
  writer_may_enter_.wait(guard, [this] { return !writer_active_ && active_readers_ == 0; });
  --waiting_writers_;
  writer_active_ = true;
}

void StepLock::unlock() {
  {
    std::lock_guard guard(mutex_);
    writer_active_ = false;
  }
  // Another writer, if any, goes first; the readers re-check and keep waiting.
  writer_may_enter_.notify_one();
  readers_may_enter_.notify_all();
}

void StepLock::lock_shared() {
  std::unique_lock guard(mutex_);
  readers_may_enter_.wait(guard, [this] { return !writer_active_ && waiting_writers_ == 0; });
  ++active_readers_;
}

void StepLock::unlock_shared() {
  bool last_reader;
  {
    std::lock_guard guard(mutex_);
    last_reader = --active_readers_ == 0;
  }
  // Earlier readers wake nobody, since a writer needs the count at zero.
  if (last_reader) writer_may_enter_.notify_one();
}

}  // namespace veloria::sync
