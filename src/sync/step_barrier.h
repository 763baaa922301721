#ifndef VELORIA_SYNC_STEP_BARRIER_H_
#define VELORIA_SYNC_STEP_BARRIER_H_

// The core of the step-barrier server, without the network: the participant
// table and the barrier cycles.
//
// A cycle has two stages. In the entry stage every participant calls `Enter`,
// which returns once all of them have entered; in the exit stage every
// participant calls `Exit` with its close flag, which returns once all of
// them have exited, with each one's verdict: its own flag, or "all
// applications closed". A participant with a true verdict leaves the barrier
// for good. Only applications count when deciding whether anybody is left;
// services take part in every cycle alike. A call that comes early (an
// `Exit` during the entry stage, a second `Enter` in the same cycle) waits
// for its stage.
//
// The call that completes a stage moves the barrier on itself and wakes the
// others: a cycle costs no thread hand-offs beyond waking the calls that
// waited, which keeps barrier steps over the network cheap.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "rpc/status.h"

namespace veloria::sync {

class StepBarrier {
 public:
  StepBarrier(const std::vector<std::string>& app_names,
              const std::vector<std::string>& service_names, Logger logger);
  ~StepBarrier();
  StepBarrier(const StepBarrier&) = delete;
  StepBarrier& operator=(const StepBarrier&) = delete;

  // Returns once every participant has entered this cycle.
  rpc::Status Enter(std::string_view name);
  // Returns once every participant has exited this cycle; `*verdict` tells
  // whether the caller must stop.
  rpc::Status Exit(std::string_view name, bool close, bool* verdict);

  // Waits while the barrier runs. Returns true when the last application has
  // closed; false when no participant was there to begin with or the
  // barrier was stopped.
  bool Run();

  // Ends `Run` and makes every parked and later `Enter`/`Exit` fail with
  // unavailable. Used when the server goes away.
  void Stop();

 private:
  struct Participant;
  enum class Stage { kEntry, kExit };

  std::shared_ptr<Participant> FindLocked(std::string_view name) const;
  rpc::Status InterruptedLocked() const;
  // Run by the call that completes a stage.
  void ReleaseEntriesLocked();
  void FinishCycleLocked();
  // The lines a completed stage logs are noted under the mutex and written
  // by the completing call after it has let the others go, so that no
  // participant waits for the log's writes.
  struct LogNote {
    LogLevel level;
    std::string message;
  };
  void NoteLocked(LogLevel level, std::string message);
  void WriteNotes(const std::vector<LogNote>& notes) const;
  // Waits until `counter` moves past `seen` or the barrier stops.
  void WaitForChange(std::unique_lock<std::mutex>& guard,
                     const std::atomic<std::uint64_t>& counter, std::uint64_t seen);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Participant>> participants_;
  std::set<std::string, std::less<>> apps_;  // applications still taking part
  Stage stage_ = Stage::kEntry;
  std::size_t arrived_ = 0;  // participants through the current stage
  // Written under the mutex; atomic so that waiters can watch them while
  // spinning without it.
  std::atomic<std::uint64_t> releases_ = 0;  // entry stages completed
  std::atomic<std::uint64_t> cycles_ = 0;    // cycles completed
  bool finished_ = false;       // the last application has closed
  bool stopped_ = false;
  std::vector<LogNote> notes_;
  Logger logger_;
};

}  // namespace veloria::sync

#endif  // VELORIA_SYNC_STEP_BARRIER_H_
