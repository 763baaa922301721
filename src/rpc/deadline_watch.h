#ifndef VELORIA_RPC_DEADLINE_WATCH_H_
#define VELORIA_RPC_DEADLINE_WATCH_H_

// One timer thread for the deadlines of all calls in the process: a call
// whose handler is still running (maybe held at the step barrier) is answered
// with deadline_exceeded at its deadline, without waiting for the handler.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace veloria::rpc {

class DeadlineWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // The process-wide watch; its thread starts on first use.
  static DeadlineWatch& Shared();

  // Runs `callback` on the watch thread at `when` unless cancelled first.
  // Callbacks must be short.
  uint64_t Add(Clock::time_point when, std::function<void()> callback);
  void Cancel(uint64_t id);

 private:
  DeadlineWatch();
  void Run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> timers_;
  std::map<uint64_t, Clock::time_point> due_;
  uint64_t next_id_ = 1;
};

}  // namespace veloria::rpc

#endif  // VELORIA_RPC_DEADLINE_WATCH_H_
