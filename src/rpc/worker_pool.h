#ifndef VELORIA_RPC_WORKER_POOL_H_
#define VELORIA_RPC_WORKER_POOL_H_

// Runs RPC handlers off the I/O threads. Handlers may block for a long time
// (the step barrier holds calls until every participant has entered), so the
// pool never makes a task wait for a busy worker: when no worker is idle it
// starts another one. Idle workers beyond `keep_idle` end after a while.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace veloria::rpc {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t keep_idle = 4);
  ~WorkerPool();  // waits for running tasks
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::function<void()> task);

 private:
  void WorkerLoop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_done_;
  std::deque<std::function<void()>> queue_;
  std::size_t keep_idle_;
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace veloria::rpc

#endif  // VELORIA_RPC_WORKER_POOL_H_
