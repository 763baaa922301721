#ifndef VELORIA_SYNC_STEP_LOCK_H_
#define VELORIA_SYNC_STEP_LOCK_H_

// The lock that keeps RPC handlers away from the simulation while the driver
// advances it. Handlers hold it shared; the driver holds it exclusively from
// the barrier step to the end of its prepare phase.
//
// It prefers the writer: once the driver asks for the lock, handlers that
// arrive later wait until the driver has released it, so a steady stream of
// calls can never starve the step. std::shared_mutex makes no promise about
// this policy, hence this small lock of our own. The member names follow the
// standard lockable concepts so std::unique_lock / std::shared_lock work.

#include <condition_variable>
#include <mutex>

namespace veloria::sync {

class StepLock {
 public:
  StepLock() = default;
  StepLock(const StepLock&) = delete;
  StepLock& operator=(const StepLock&) = delete;

  // Exclusive (driver) side.
  void lock();
  void unlock();

  // Shared (handler) side.
  void lock_shared();
  void unlock_shared();

 private:
  std::mutex mutex_;
  std::condition_variable readers_may_enter_;
  std::condition_variable writer_may_enter_;
  int active_readers_ = 0;
  int waiting_writers_ = 0;
  bool writer_active_ = false;
};

}  // namespace veloria::sync

#endif  // VELORIA_SYNC_STEP_LOCK_H_
