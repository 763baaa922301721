#ifndef VELORIA_SYNC_STEP_BARRIER_H_
#define VELORIA_SYNC_STEP_BARRIER_H_

// The core of the step-barrier server, without the network: the participant
// tables, the hand-over points and the barrier loop.
//
// Every participant has an enter pair and an exit pair of hand-over points.
// `Enter` hands a signal to the loop and waits for the loop to release it;
// `Exit` hands over the participant's close flag and waits for the verdict.
// The loop (`Run`, one thread) waits for every participant's entry, releases
// them all, then waits for every exit, and answers each with its own flag or
// "all applications closed". A participant with a true verdict leaves the
// barrier for good. Only applications count when deciding whether anybody is
// left; services take part in every cycle alike.
//
// The loop is the only writer of the tables. Handlers look a participant up
// under `mutex_` and never hold it while they wait at a hand-over point.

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

  // Runs barrier cycles on the calling thread. Returns true when the last
  // application has closed; false when no participant was left to begin with
  // or the barrier was stopped.
  bool Run();

  // Ends `Run` and makes every parked and later `Enter`/`Exit` fail with
  // unavailable. Used when the server goes away.
  void Stop();

 private:
  struct Participant;

  std::shared_ptr<Participant> Find(std::string_view name) const;
  void Remove(const Participant& participant);
  rpc::Status Interrupted() const;

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Participant>> participants_;  // guarded by mutex_
  bool stopped_ = false;                                     // guarded by mutex_
  std::set<std::string, std::less<>> apps_;                  // loop thread only
  Logger logger_;
};

}  // namespace veloria::sync

#endif  // VELORIA_SYNC_STEP_BARRIER_H_
