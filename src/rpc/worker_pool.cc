#include "rpc/worker_pool.h"

#include <chrono>
#include <thread>
#include <utility>

namespace veloria::rpc {
namespace {

// How long a surplus idle worker lingers before it ends.
constexpr auto kIdleLinger = std::chrono::seconds(10);

}  // namespace

WorkerPool::WorkerPool(std::size_t keep_idle) : keep_idle_(keep_idle) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  all_done_.wait(lock, [this] { return workers_ == 0; });
}

void WorkerPool::Post(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(task));
  // Every queued task must have an idle worker of its own; otherwise a task
  // could sit behind a handler that blocks for a long time.
  if (idle_ >= queue_.size()) {
    // Woken after the unlock, the worker does not block on the mutex again.
    lock.unlock();
    wake_.notify_one();
    return;
  }
  ++workers_;
  ++idle_;
  lock.unlock();
  // Detached: the destructor waits on `workers_` instead of joining, so that
  // surplus workers can end on their own.
  std::thread([this] { WorkerLoop(); }).detach();
}

void WorkerPool::WorkerLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    bool has_work =
        wake_.wait_for(lock, kIdleLinger, [this] { return !queue_.empty() || stopping_; });
    if (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      --idle_;
      lock.unlock();
      task();
      task = nullptr;  // destroy captures outside the lock
      lock.lock();
      ++idle_;
      continue;
    }
    if (stopping_ || (!has_work && idle_ > keep_idle_)) break;
  }
  --idle_;
  --workers_;
  // Notify while holding the lock: once it is released the destructor may
  // return, and this thread must not touch the pool after that.
  all_done_.notify_all();
}

}  // namespace veloria::rpc
