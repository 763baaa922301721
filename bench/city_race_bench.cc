// The whole city stepping as fast as it can: a map and its persons from files
// (for the race against SUMO, `veloria-map import-sumo` of the same network
// and demand SUMO runs; see bench/sumo_race.sh), built the way the server
// builds them and stepped for a number of 1 s steps on a given number of
// threads, with lane changing on. Per step it counts the vehicles on the
// road (persons driving when the step starts), outside the timed part.
//
//   build/bin/city_race_bench -map map.pb -persons persons.pb -steps 1000 -threads 2
//
// Prints "key=value" lines: vehicle_steps (vehicles on the road summed over
// the steps), peak_running, ended (drives ended), mean_speed (m/s, over the
// vehicle-steps), loop_seconds (wall time of the steps),
// load_seconds (reading and building), phase_seconds (wall time by phase),
// step_ms (quantiles of a step's wall time), ups (vehicle_steps /
// loop_seconds), peak_rss_mib and bytes_per_vehicle (peak resident memory /
// peak_running).

#include <sys/resource.h>

#include <tbb/global_control.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/allocator.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/panic.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/projector.h"
#include "core/proto_file.h"
#include "core/runtime_config.h"
#include "core/task_context.h"
#include "map/road_network.h"
#include "person/person.h"
#include "person/person_manager.h"
#include "person/world.h"
#include "routing/route_request.h"
#include "routing/router.h"

namespace veloria {
namespace {

using SteadyClock = std::chrono::steady_clock;

double SecondsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// The clock, configuration and projector of a run without the server.
class RaceContext : public core::ITaskContext {
 public:
  RaceContext(const city::map::v2::Map& map, int32_t steps) {
    core::Config config;
    config.control.step.start = 0;
    // One step more than run: the last one run is not the end of the day.
    config.control.step.total = steps + 1;
    config.control.step.interval = 1;
    config.control.lane_change_model = "mobil";
    // The signal programs of the map (SUMO's, when imported), as SUMO runs them.
    config.control.prefer_fixed_light = true;
    projector_ = core::Projector::New(map.header().projection());
    Result<core::RuntimeConfig> runtime = core::NewRuntimeConfig(projector_, config);
    if (!runtime.ok()) Panic(runtime.error());
    config_ = std::move(runtime).value();
    clock_ = core::Clock::FromStep(config.control.step);
  }
  const core::Clock& clock() const override { return clock_; }
  const core::RuntimeConfig& runtime_config() const override { return config_; }
  const core::Projector& projector() const override { return projector_; }

  // The step about to run, as the server's prepare sets it.
  void Advance() {
    ++clock_.InternalStep;
    clock_.T = clock_.DT * clock_.InternalStep;
  }

 private:
  core::Clock clock_;
  core::RuntimeConfig config_;
  core::Projector projector_;
};

// The vehicles on the road at the start of a step, their speeds, and the
// trips that ended since the last count.
class RoadCount {
 public:
  explicit RoadCount(size_t persons) : was_driving_(persons, 0) {}

  // Returns the number of vehicles driving now.
  int32_t Count(const person::PersonManager& persons) {
    int32_t running = 0;
    const std::vector<person::Person*>& all = persons.persons();
    for (size_t i = 0; i < all.size() && i < was_driving_.size(); ++i) {
      const bool driving = all[i]->Status() == city::person::v2::STATUS_DRIVING;
      running += driving;
      if (driving) speed_sum_ += all[i]->snapshot.V;
      if (was_driving_[i] && !driving) ++ended_;
      was_driving_[i] = driving;
    }
    return running;
  }

  int64_t ended() const { return ended_; }
  double speed_sum() const { return speed_sum_; }

 private:
  std::vector<uint8_t> was_driving_;
  int64_t ended_ = 0;
  double speed_sum_ = 0;
};

int Run(int argc, char** argv) {
  std::string map_path, persons_path;
  int64_t steps = 1000, threads = 1;
  bool per_step = false;
  FlagSet flags("city_race_bench");
  flags.String(&map_path, "map", "map file (Map in protocol-buffer binary form)");
  flags.String(&persons_path, "persons", "persons file (Persons in protocol-buffer binary form)");
  flags.Int(&steps, "steps", "number of 1 s steps to run");
  flags.Int(&threads, "threads", "worker threads of the step (tbb::global_control)");
  flags.Bool(&per_step, "per-step",
             "also print the vehicles on the road, the ended drives and the wall time per step");
  flags.ParseOrExit(argc, argv);
  if (map_path.empty() || persons_path.empty()) {
    std::fprintf(stderr, "city_race_bench: -map and -persons are needed\n%s",
                 flags.Usage().c_str());
    return 2;
  }
  if (steps < 1 || threads < 1) {
    std::fprintf(stderr, "city_race_bench: -steps and -threads must be at least 1\n");
    return 2;
  }
  SetLogLevel(LogLevel::kWarning);
  tbb::global_control parallelism(tbb::global_control::max_allowed_parallelism,
                                  static_cast<size_t>(threads));

  const SteadyClock::time_point load_start = SteadyClock::now();
  city::map::v2::Map map;
  city::person::v2::Persons records;
  for (auto [path, message] :
       {std::pair<const std::string&, google::protobuf::Message*>{map_path, &map},
        {persons_path, &records}}) {
    if (Result<void> read = core::ReadProtoFile(path, message); !read.ok()) {
      std::fprintf(stderr, "city_race_bench: %s\n", read.error().c_str());
      return 1;
    }
  }
  RaceContext ctx(map, static_cast<int32_t>(steps));
  map::RoadNetwork network(&ctx);
  network.Init(map);
  Result<std::unique_ptr<routing::Router>> built = routing::Router::New(map, {});
  if (!built.ok()) {
    std::fprintf(stderr, "city_race_bench: router: %s\n", built.error().c_str());
    return 1;
  }
  routing::LocalRouter router(std::shared_ptr<const routing::Router>(std::move(*built)));
  person::PersonManager persons(person::World{.ctx = &ctx, .network = &network, .router = &router});
  persons.Init({records.persons().begin(), records.persons().end()});
  const double load_seconds = SecondsSince(load_start);
  SetHeapPhase(HeapPhase::kRunning);  // as the server does after building the city

  // The step in the server's order and with its tasks (sim/context.cc),
  // without the barrier and the outputs.
  tbb::task_group beside;
  RoadCount count(persons.persons().size());
  double loop_seconds = 0;
  int64_t vehicle_steps = 0;
  int32_t peak_running = 0;
  // Wall time of the phases: persons' keys, persons' prepare, lanes' prepare,
  // lights, persons' update, network's update (at one thread it includes the
  // persons' update when that ran on this thread).
  double phase_seconds[6] = {};
  std::vector<double> step_times;
  step_times.reserve(static_cast<size_t>(steps));
  for (int64_t step = 0; step < steps; ++step) {
    SteadyClock::time_point start = SteadyClock::now();
    ctx.Advance();
    persons.PrepareNode();
    phase_seconds[0] += SecondsSince(start);
    SteadyClock::time_point phase = SteadyClock::now();
    network.PrepareLanes();
    phase_seconds[2] += SecondsSince(phase);
    phase = SteadyClock::now();
    persons.Prepare();
    phase_seconds[1] += SecondsSince(phase);
    phase = SteadyClock::now();
    network.PrepareLights();
    phase_seconds[3] += SecondsSince(phase);
    if (network.HasAoiWork()) network.PrepareAois();
    beside.run([&] {
      const SteadyClock::time_point own = SteadyClock::now();
      persons.Update(ctx.clock().DT);
      phase_seconds[4] += SecondsSince(own);
    });
    phase = SteadyClock::now();
    network.Update(ctx.clock().DT);
    phase_seconds[5] += SecondsSince(phase);
    beside.wait();
    const double step_seconds = SecondsSince(start);
    loop_seconds += step_seconds;
    step_times.push_back(step_seconds);
    // Vehicles moved by this step's update: the ones driving at its start,
    // as the snapshots (unchanged by the update) show. Counted outside the
    // timed part and after the update, where the server ends its step too,
    // so that nothing but the step itself runs between its phases.
    const int32_t running = count.Count(persons);
    vehicle_steps += running;
    peak_running = std::max(peak_running, running);
    if (per_step) {
      fmt::print("step {} running {} ended {} ms {:.3f}\n", step, running, count.ended(),
                 1000 * step_seconds);
    }
  }

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double peak_rss = double(usage.ru_maxrss) * 1024;
  fmt::print("persons={}\nsteps={}\nthreads={}\n", records.persons_size(), steps, threads);
  fmt::print("allocator={}\n", AllocatorName());
  fmt::print("vehicle_steps={}\npeak_running={}\n", vehicle_steps, peak_running);
  // Drives that ended (arrived) before the last step, and the mean speed of
  // a vehicle on the road: how loaded the network was.
  fmt::print("ended={}\nmean_speed={:.2f}\n", count.ended(),
             vehicle_steps > 0 ? count.speed_sum() / double(vehicle_steps) : 0.0);
  fmt::print("load_seconds={:.3f}\nloop_seconds={:.3f}\n", load_seconds, loop_seconds);
  fmt::print("phase_seconds=node {:.3f} persons_prepare {:.3f} lanes_prepare {:.3f} lights {:.3f} "
             "persons_update {:.3f} network_update {:.3f}\n",
             phase_seconds[0], phase_seconds[1], phase_seconds[2], phase_seconds[3],
             phase_seconds[4], phase_seconds[5]);
  // The spread of the step's wall time: a run slowed throughout (the
  // machine) looks different from one slowed by a few long steps.
  std::sort(step_times.begin(), step_times.end());
  auto quantile_ms = [&](double q) {
    const auto at = static_cast<size_t>(q * double(step_times.size()));
    return 1000 * step_times[std::min(step_times.size() - 1, at)];
  };
  fmt::print("step_ms=p10 {:.3f} p50 {:.3f} p90 {:.3f} p99 {:.3f} max {:.3f}\n", quantile_ms(0.1),
             quantile_ms(0.5), quantile_ms(0.9), quantile_ms(0.99), quantile_ms(1.0));
  fmt::print("ups={:.0f}\n", loop_seconds > 0 ? double(vehicle_steps) / loop_seconds : 0.0);
  fmt::print("peak_rss_mib={:.1f}\n", peak_rss / (1 << 20));
  if (peak_running > 0) fmt::print("bytes_per_vehicle={:.0f}\n", peak_rss / peak_running);
  return 0;
}

}  // namespace
}  // namespace veloria

int main(int argc, char** argv) { return veloria::Run(argc, argv); }
