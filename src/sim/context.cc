#include "sim/context.h"

#include <chrono>
#include <cmath>
#include <filesystem>

#include "base/allocator.h"
#include "core/departures.h"
#include "core/options.h"
#include "core/run_directory.h"
#include "core/tls_files.h"
#include "map/aoi_service.h"
#include "map/lane_manager.h"
#include "map/lane_service.h"
#include "map/road_manager.h"
#include "map/road_service.h"
#include "map/traffic_light_service.h"
#include "microstatistics/v1/microstatistics.pb.h"
#include "output/statistics_files.h"
#include "person/person_service.h"
#include "routing/router.h"
#include "sim/heartbeat.h"
#include "sim/step_ticker.h"
#include "sim/syncer_address.h"
#include "sync/sidecar.h"
#include "sync/sync_server.h"

namespace veloria::sim {
namespace {

constexpr char kCityName[] = "city";
constexpr char kWithinSyncerName[] = "within-syncer";

const Logger& TrafficLightLogger() {
  static const Logger logger("junction/tl");
  return logger;
}

const Logger& ConfigLogger() {
  static const Logger logger("config");
  return logger;
}

// Creates `name` under the run directory, which must be set; returns its path.
std::string MakeOutputDirectory(const char* name) {
  if (core::FSLogDir().empty()) ConfigLogger().PanicLine(core::kFSLogDirEmptyMessage);
  std::filesystem::path dir = std::filesystem::path(core::FSLogDir()) / name;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) ConfigLogger().Panic("cannot create {}: {}", dir.string(), ec.message());
  return dir.string();
}

}  // namespace

std::unique_ptr<Context> Context::New(ContextOptions options) {
  // Before anything is started or loaded, so that a bad flag or TLS file is
  // reported at once, not after a long download of the input.
  if (Result<void> limits = core::CheckOptionLimits(core::GetOptions()); !limits.ok()) {
    ConfigLogger().PanicLine(limits.error());
  }
  if (options.config.tls) {
    if (Result<void> tls = core::CheckTlsFiles(*options.config.tls); !tls.ok()) {
      ConfigLogger().PanicLine(tls.error());
    }
  }
  std::unique_ptr<Context> ctx(new Context());
  ctx->StartBarrierServer(options);
  if (Result<void> ready = WaitUntilReady(options.syncer, options.probe, &ctx->logger_);
      !ready.ok()) {
    ctx->logger_.Panic("Syncer server retry error: {}", ready.error());
  }
  ctx->sidecar_ = std::make_unique<sync::Sidecar>(kCityName, options.listen, options.syncer);
  // The barrier runs in this process: the city takes part without the network.
  ctx->sidecar_->UseLocalBarrier(&ctx->sync_server_->barrier());

  ctx->clock_ = core::Clock::FromStep(options.config.control.step);
  ctx->clock_reading_.Publish(ctx->clock_);
  ctx->CreateOutputDirectories(options.config);
  ctx->input_ = core::Init(options.cache_dir, options.config.input, core::GetOptions().input);

  ctx->projector_ = core::Projector::New(ctx->input_.map.header().projection());
  Result<core::RuntimeConfig> runtime = core::NewRuntimeConfig(ctx->projector_, options.config);
  if (!runtime.ok()) ConfigLogger().PanicLine(runtime.error());
  ctx->runtime_config_ = std::move(runtime).value();
  ctx->days_ = ctx->runtime_config_.C.day.value_or(1);
  ctx->heartbeat_interval_ = core::GetOptions().log.heartbeat_interval;
  ctx->min_step_time_ms_ = core::GetOptions().run.min_step_time;
  // Built from the map at the start of each day.
  ctx->network_ = std::make_unique<map::RoadNetwork>(ctx.get());
  Result<std::unique_ptr<routing::Router>> router =
      routing::Router::New(ctx->input_.map, ctx->input_.road_statuses);
  if (!router.ok()) ctx->logger_.Panic("failed to build the router: {}", router.error());
  ctx->router_ = routing::NewRouter(
      "", std::shared_ptr<const routing::Router>(std::move(router).value()));
  ctx->persons_ = std::make_unique<person::PersonManager>(
      person::World{ctx.get(), ctx->network_.get(), ctx->router_.get(), nullptr});

  // Every service with the step lock: calls run beside the update phase only.
  ctx->sidecar_->Register(MakeClockService(&ctx->clock_reading_));
  ctx->sidecar_->Register(map::MakeLaneService(ctx->network_.get()));
  ctx->sidecar_->Register(map::MakeAoiService(ctx->network_.get()));
  ctx->sidecar_->Register(map::MakeRoadService(ctx->network_.get()));
  ctx->sidecar_->Register(map::MakeTrafficLightService(ctx->network_.get()));
  ctx->sidecar_->Register(person::MakePersonService(ctx->persons_.get()));
  ctx->StartServing(options.config);
  return ctx;
}

void Context::StartBarrierServer(const ContextOptions& options) {
  std::string listen = SyncerListenAddress(options.syncer);
  // Without a port there is nothing a partner could reach; the server still
  // runs (on any free port) and the readiness probe reports the address.
  if (listen.empty()) listen = ":0";
  sync_server_ = std::make_unique<sync::SyncServer>(
      listen, std::vector<std::string>{kCityName, kWithinSyncerName}, std::vector<std::string>{},
      options.syncer_logger);
  // Bind here, so that the probe finds the listener already open and a port
  // taken by another server is reported as such rather than answered by it.
  if (rpc::Status status = sync_server_->Listen(); !status.ok()) {
    options.syncer_logger.Panic("failed to serve: {}", status.message);
  }
  sync_thread_ = std::thread([this] { sync_server_->Serve(); });
}

void Context::CreateOutputDirectories(const core::Config& config) {
  const core::ControlConfig& control = config.control;
  if (control.dump) {
    MakeOutputDirectory("dump");
    if (control.dump->interval == 0) ConfigLogger().PanicLine("control.dump.interval cannot be 0");
  }
  if (control.vehicle_micro_statistics) {
    micro_statistics_dir_ = MakeOutputDirectory("micro_statistics");
    if (control.vehicle_micro_statistics->end_time < control.vehicle_micro_statistics->begin_time) {
      ConfigLogger().PanicLine(
          "control.micro_statistics.end_time cannot be earlier than begin_time");
    }
  }
  if (control.lane_statistics) {
    lane_statistics_dir_ = MakeOutputDirectory("lane_statistics");
    if (control.lane_statistics->end_time < control.lane_statistics->begin_time) {
      ConfigLogger().PanicLine(
          "control.lane_statistics.end_time cannot be earlier than begin_time");
    }
  }
  if (control.road_statistics) {
    road_statistics_dir_ = MakeOutputDirectory("road_statistics");
    if (control.road_statistics->end_time < control.road_statistics->begin_time) {
      ConfigLogger().PanicLine(
          "control.road_statistics.end_time cannot be earlier than begin_time");
    }
  }
}

void Context::StartServing(const core::Config& config) {
  std::optional<core::TlsConfig> tls = config.tls;
  serving_thread_ = std::thread([this, tls] {
    if (tls) {
      sidecar_->ServeTLS(tls->cert, tls->key);
    } else {
      sidecar_->Serve();
    }
    sidecar_closed_.set_value();
  });
  // Start-up goes on once the sidecar serves: the reflection listing then
  // holds exactly the services registered so far, on every run.
  sidecar_->WaitServing();
}

Context::~Context() {
  Close();
  // A call of a locked service may still wait for the lock; let it finish.
  ReleaseStepLock();
  if (serving_thread_.joinable()) serving_thread_.join();
  sidecar_.reset();
  // After the last step the partner's verdict of it may still be on its way:
  // let it out, also when the partner did not close (a stepper asked for
  // more steps than the run has). Otherwise (a stop) close at once,
  // releasing whoever still waits in the barrier.
  if (sync_server_ && left_barrier_) sync_server_->CloseAfterLastAnswers();
  if (sync_server_) sync_server_->Close();
  if (sync_thread_.joinable()) sync_thread_.join();
}

void Context::Close() {
  std::lock_guard guard(close_mutex_);
  if (closed_.load()) return;
  // Vehicles waiting for an outside controller decide for themselves, so
  // that the step in progress ends.
  if (persons_) persons_->remote_control().StopWaiting();
  if (sidecar_) {
    sidecar_->Close();
    sidecar_closed_signal_.wait();
  }
  closed_.store(true);
}

void Context::Run() {
  for (int32_t day = 0; day < days_; ++day) {
    Init(day);
    RunOneDay(day == 0);
  }
  ReleaseStepLock();
  Close();
}

void Context::Init(int32_t day) {
  // The city's data in huge pages; what the day adds later in small ones.
  SetHeapPhase(HeapPhase::kBuilding);
  clock_.Day = day;
  clock_.InternalStep = clock_.START_STEP;
  clock_.T = clock_.START_STEP * clock_.DT;
  clock_reading_.Publish(clock_);

  const city::map::v2::Map& map = input_.map;
  logger_.Info("Lane: {}", map.lanes_size());
  logger_.Info("Road: {}", map.roads_size());
  logger_.Info("Junction: {}", map.junctions_size());
  logger_.Info("AOI: {}", map.aois_size());
  logger_.Info("Person: {}", input_.persons.persons_size());

  if (runtime_config_.C.skip_overtime_trip_when_init) {
    core::DropOverdueTrips(*input_.persons.mutable_persons(), clock_.T);
  }
  network_->Init(map);
  GiveStartTimeHint();
  outputs_ = output::StepOutputs::New(core::GetOptions().job, input_.persons.persons_size(),
                                      runtime_config_);
  // Later days continue the files of the run's first day.
  log_files_ = output::LogFileGroup::MustNewAndStart(
      runtime_config_.C.stat, core::FSLogDir(), clock_.T,
      day == 0 ? output::LogOpenMode::kTruncate : output::LogOpenMode::kAppend);
  persons_->SetTripLog(trip_log());
  persons_->Init({input_.persons.persons().begin(), input_.persons.persons().end()});
  SetHeapPhase(HeapPhase::kRunning);
}

void Context::GiveStartTimeHint() const {
  const std::optional<double> earliest = core::EarliestDeparture(input_.persons.persons());
  if (earliest && std::isfinite(*earliest) &&
      *earliest > clock_.DT * clock_.InternalStep + 100) {
    logger_.Info("FAST_SKIP_EMPTY_STEP: you can set start clock to {:f}", *earliest);
  }
}

void Context::RunOneDay(bool first_day) {
  const bool last_day = clock_.Day + 1 >= days_;
  if (first_day) BarrierStep(false);
  std::optional<StepTicker> ticker;
  if (min_step_time_ms_ > 0) {
    ticker.emplace(std::chrono::duration_cast<StepTicker::Clock::duration>(
        std::chrono::duration<double, std::milli>(min_step_time_ms_)));
  }
  for (;;) {
    Prepare();
    logger_.Debug("step {}: prepare complete and call NotifyStepReady", clock_.InternalStep);
    ReleaseStepLock();
    logger_.Debug("step {}: NotifyStepReady complete", clock_.InternalStep);
    Update();
    logger_.Debug("step {}: update complete", clock_.InternalStep);
    if (ticker) ticker->Wait();
    const bool day_ends = clock_.InternalStep + 1 >= clock_.END_STEP;
    const bool stop = BarrierStep(day_ends && last_day);
    if (stop || day_ends || closed()) break;
  }
  logger_.Info("persons at the end of day {}: {}", clock_.Day, persons_->DaySummary());
  CloseOutputs();
  CloseLogFiles();
  persons_->SetTripLog(nullptr);
  logger_.Info("engine complete for day {}", clock_.Day);
}

bool Context::BarrierStep(bool close) {
  const bool stop = sidecar_->Step(close);
  step_lock_held_ = true;
  if (stop) left_barrier_ = true;
  return stop;
}

void Context::ReleaseStepLock() {
  if (!step_lock_held_) return;
  sidecar_->NotifyStepReady();
  step_lock_held_ = false;
}

void Context::Prepare() {
  logger_.Debug("step {} complete, +1", clock_.InternalStep);
  ++clock_.InternalStep;
  logger_.Debug("step {} complete, +1 ok", clock_.InternalStep);
  clock_.T = clock_.DT * clock_.InternalStep;
  clock_reading_.Publish(clock_);
  if (log_files_) log_files_->Next(clock_.T);
  if (clock_.InternalStep % heartbeat_interval_ == 0) LogHeartbeat();
  // Two branches that may run at once: lanes (with the persons on them) then
  // the signals that read them, and the AOIs. A task is started only when
  // both have work; a lone branch runs here, so an idle city wakes no worker.
  const bool movers = network_->HasLaneWork() || !persons_->Empty();
  const bool aois = network_->HasAoiWork();
  if (movers && aois) {
    phase_tasks_->run([this] { PrepareAois(); });
    PrepareMovers();
    phase_tasks_->wait();
  } else if (movers) {
    PrepareMovers();
  } else if (aois) {
    PrepareAois();
  }
  PrepareTaxis();
}

void Context::Update() {
  const bool whole_step = clock_.NoInSubloop();
  if (whole_step) WriteStatistics();
  // The outputs read only what prepare published, so they run beside the
  // managers' updates; without outputs no task is started.
  if (whole_step && outputs_) StartStepOutputs();
  // The managers parallelise inside; the driver runs them one after the
  // other rather than paying a task hand-off per manager.
  UpdateManagers();
  UpdateTaxis();
  phase_tasks_->wait();
}

// Persons' list keys first; then the lanes' list merges and the persons'
// snapshots, one after the other: each loop runs by the parts the persons
// cut the map into (the persons' prepare sets the next cuts), so that both
// use all threads and keep every lane and driver on its thread; then the
// signals, which read the merged lists.
void Context::PrepareMovers() {
  if (persons_->Empty()) {
    network_->PrepareLanesAndLights();
    return;
  }
  persons_->PrepareNode();
  network_->PrepareLanes();
  persons_->Prepare();
  network_->PrepareLights();
}
void Context::PrepareAois() { network_->PrepareAois(); }
// Taxis and persons plug in here with their managers.
void Context::PrepareTaxis() {}
// Persons beside AOIs, junctions and lanes: the persons write only their
// own state and the network's buffers, the network only what prepare left.
void Context::UpdateManagers() {
  if (!persons_->Empty()) {
    phase_tasks_->run([this] { persons_->Update(clock_.DT); });
  }
  network_->Update(clock_.DT);
}
void Context::UpdateTaxis() {}
// Vehicle micro, lane and road statistics files inside their windows.
void Context::WriteStatistics() {
  const core::RuntimeConfig& config = runtime_config_;
  if (!micro_statistics_dir_.empty() && config.CheckInMicroTime(clock_.T)) {
    WriteStatisticsFile(micro_statistics_dir_, persons_->DumpVehicleMicroStatistics());
  }
  if (!lane_statistics_dir_.empty() && config.CheckInLaneStatisticTime(clock_.T)) {
    WriteStatisticsFile(lane_statistics_dir_, network_->lanes().DumpStat());
  }
  if (!road_statistics_dir_.empty() && config.CheckInRoadStatisticTime(clock_.T) &&
      config.CheckIsRoadStatisticInterval(clock_.InternalStep, clock_.DT)) {
    WriteStatisticsFile(road_statistics_dir_, network_->roads().DumpStat());
  }
}

void Context::WriteStatisticsFile(const std::string& dir,
                                  const google::protobuf::MessageLite& record) {
  if (Result<void> written = output::WriteStatisticsFile(dir, clock_.T, record); !written.ok()) {
    logger_.PanicLine(written.error());
  }
}

// The per-step tables of the external step, on `phase_tasks_`.
void Context::StartStepOutputs() {
  outputs_->StartStep(clock_.ExternalStep(), *network_, persons_.get(), *phase_tasks_);
}

// Every queued batch is stored before the next day starts or the run ends.
void Context::CloseOutputs() {
  if (!outputs_) return;
  outputs_->Close();
  outputs_.reset();
}

// Every queued trip and carbon record is written before the next day starts
// or the run ends.
void Context::CloseLogFiles() {
  if (!log_files_) return;
  log_files_->Close();
  log_files_.reset();
}

void Context::LogHeartbeat() {
  logger_.Info("{}", HeartbeatLine(clock_.Day, clock_.InternalStep, clock_.T, persons_->Log(),
                                   network_->lanes().Log(), proc_stats_.GetCPUAndMem()));
  if (std::string lights = network_->LightSummary(); !lights.empty()) {
    TrafficLightLogger().Info("{}", lights);
  }
}

}  // namespace veloria::sim
