/*
 * Runs callbacks at their set times on one detached thread. Two maps under one mutex describe the
 * same timers: `timers_` is ordered by time, then id, so its first entry is due next, and `due_`
 * gives Cancel the time it needs to build that key. Both must change together.
 */
#include "rpc/deadline_watch.h"

namespace veloria::rpc {

DeadlineWatch& DeadlineWatch::Shared() {
  // Never destroyed: calls may still be cancelling timers while the process
  // exits.
  static DeadlineWatch* watch = new DeadlineWatch();
  return *watch;
}

DeadlineWatch::DeadlineWatch() {
  std::thread([this] { Run(); }).detach();
}

uint64_t DeadlineWatch::Add(Clock::time_point when, std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  uint64_t id = next_id_++;
  bool earliest = timers_.empty() || when < timers_.begin()->first.first;
  timers_.emplace(std::make_pair(when, id), std::move(callback));
  due_.emplace(id, when);
  // A later timer need not wake the thread, which looks for the next one after each wake-up.
  if (earliest) changed_.notify_one();
  return id;
}

void DeadlineWatch::Cancel(uint64_t id) {
  std::function<void()> callback;  // destroyed outside the lock
  std::lock_guard lock(mutex_);
  auto it = due_.find(id);
  // Already fired or cancelled. Cancel does not wait for a callback that is running now.
  if (it == due_.end()) return;
  auto timer = timers_.find({it->second, id});
  callback = std::move(timer->second);
  timers_.erase(timer);
  due_.erase(it);
}

void DeadlineWatch::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (timers_.empty()) {
      changed_.wait(lock);
      continue;
    }
    auto first = timers_.begin();
    if (Clock::now() < first->first.first) {
      changed_.wait_until(lock, first->first.first);
      continue;
    }
    std::function<void()> callback = std::move(first->second);
    due_.erase(first->first.second);
    timers_.erase(first);
    // Released so that the callback can itself call Add or Cancel; the mutex is not recursive.
    lock.unlock();
    callback();
    // Destroys what the callback captured before the lock is taken again.
    callback = nullptr;
    lock.lock();
  }
}

}  // namespace veloria::rpc
