#ifndef VELORIA_SIM_CONTEXT_H_
#define VELORIA_SIM_CONTEXT_H_

// The task context: owns one simulation run and drives its step loop.
//
// Start-up (`New`) checks the command-line limits and the TLS files, brings
// up the step barrier inside the process (with the participants "city" and
// "within-syncer"), waits until it answers, creates the sidecar "city" that
// serves the RPC services, builds the clock, loads the input (map, persons,
// road statuses), builds the projector from the map's projection and the
// checked configuration, and starts serving: `New` returns once the sidecar
// serves, so what is registered later is never in the reflection listing.
//
// A step is: barrier step (enter; step lock taken for writing; exit) ->
// prepare (the lock is held, so locked RPCs wait) -> lock released ->
// update (locked RPCs run beside it) -> optional pause for the minimum step
// time -> next barrier step. The lock thus stays held from a barrier step to
// the end of the next prepare, also across the start of a new day.
//
// Days: the first day begins with one extra barrier step; every day then
// processes internal steps START_STEP + 1 .. END_STEP - 1 (at least one).
// The participant stays in the barrier from day to day: only the last step
// of the last day is sent with close = true, so a partner driving the
// barrier takes `core::BarrierStepsOfRun` steps in all. Once that step's
// verdicts are out the barrier server closes, whether or not the partner
// closed too: nothing is left to synchronise with.
//
// `Close` may come from another thread at any time (a stop signal): the
// loop ends after the step in progress; each later day still runs its
// `Init` and one step.

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/message_lite.h>
#include <tbb/task_group.h>

#include "base/log.h"
#include "base/proc_stats.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/input.h"
#include "core/projector.h"
#include "core/runtime_config.h"
#include "core/task_context.h"
#include "map/road_network.h"
#include "output/log_file_group.h"
#include "output/step_outputs.h"
#include "person/person_manager.h"
#include "person/trip_record.h"
#include "routing/route_request.h"
#include "sim/clock_service.h"
#include "sim/readiness_probe.h"

namespace veloria::sync {
class Sidecar;
class SyncServer;
}  // namespace veloria::sync

namespace veloria::sim {

struct ContextOptions {
  std::string listen;  // address the sidecar serves on
  std::string syncer;  // URL of the step barrier, served inside the process
  Logger syncer_logger{"syncer"};
  std::string cache_dir;
  core::Config config;
  ProbeOptions probe;
};

class Context final : public core::ITaskContext {
 public:
  // Any failure stops the process with a panic-rank message.
  static std::unique_ptr<Context> New(ContextOptions options);
  ~Context() override;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Runs every configured day, then closes.
  void Run();
  // Resets the clock to the start of `day` and prepares the day.
  void Init(int32_t day);
  // Steps until the day ends, the barrier says to stop or the context is
  // closed.
  void RunOneDay(bool first_day);
  // Stops serving and marks the context closed. Idempotent; a second caller
  // while the first is at work waits for it.
  void Close();
  bool closed() const { return closed_.load(); }

  // The sidecar the context made; other parts register their services on it.
  sync::Sidecar& WithinSidecar() { return *sidecar_; }

  const core::Clock& clock() const override { return clock_; }
  const core::RuntimeConfig& runtime_config() const override { return runtime_config_; }
  const core::Projector& projector() const override { return projector_; }

  // Where finished trips go today; null when the trip log is off. A new log
  // is opened at the start of each day, so fetch it again after `Init`.
  person::ITripLog* trip_log() { return log_files_ ? log_files_->trip_log() : nullptr; }

 private:
  Context() = default;

  void StartBarrierServer(const ContextOptions& options);
  void CreateOutputDirectories(const core::Config& config);
  void StartServing(const core::Config& config);

  // One barrier step; returns whether to stop. Leaves the step lock held.
  bool BarrierStep(bool close);
  void ReleaseStepLock();

  void Prepare();
  void Update();
  void PrepareMovers();
  void PrepareAois();
  void PrepareTaxis();
  void UpdateManagers();
  void UpdateTaxis();
  void WriteStatistics();
  void WriteStatisticsFile(const std::string& dir, const google::protobuf::MessageLite& record);
  void StartStepOutputs();
  void CloseOutputs();
  void CloseLogFiles();
  void LogHeartbeat();
  void GiveStartTimeHint() const;

  Logger logger_{"veloria/task"};
  std::atomic<bool> closed_{false};
  std::mutex close_mutex_;
  core::Clock clock_;
  ClockReading clock_reading_;
  core::Projector projector_;
  core::RuntimeConfig runtime_config_;
  int32_t days_ = 1;
  int64_t heartbeat_interval_ = 100;
  double min_step_time_ms_ = 0;

  // The map, persons and road statuses of the run; the persons may lose
  // overdue trips at the start of a day.
  core::Input input_;
  // Lanes, POIs, AOIs, roads, junctions and sublines; they keep pointers
  // into `input_.map`.
  std::unique_ptr<map::RoadNetwork> network_;
  // Route searches for the persons, over the input's map and road statuses.
  std::unique_ptr<routing::IRouter> router_;
  // The population; rebuilt from the input each day.
  std::unique_ptr<person::PersonManager> persons_;
  // The day's per-step tables or files; null when none are configured.
  std::unique_ptr<output::StepOutputs> outputs_;
  // The day's trip and carbon logs; null without `control.stat`.
  std::unique_ptr<output::LogFileGroup> log_files_;
  // Directories of the statistics files; empty when the stream is off.
  std::string lane_statistics_dir_;
  std::string road_statistics_dir_;
  std::string micro_statistics_dir_;

  ProcStatsReader proc_stats_;
  // Held by pointer: a task group's destructor may throw, which an
  // overriding destructor must not.
  std::unique_ptr<tbb::task_group> phase_tasks_ = std::make_unique<tbb::task_group>();

  // Declared before the sidecar, which talks to it, so it is destroyed after.
  std::unique_ptr<sync::SyncServer> sync_server_;
  std::thread sync_thread_;
  // Set when the barrier let this participant leave.
  bool left_barrier_ = false;
  std::unique_ptr<sync::Sidecar> sidecar_;
  std::thread serving_thread_;
  std::promise<void> sidecar_closed_;
  std::future<void> sidecar_closed_signal_ = sidecar_closed_.get_future();
  bool step_lock_held_ = false;  // driver thread only
};

}  // namespace veloria::sim

#endif  // VELORIA_SIM_CONTEXT_H_
