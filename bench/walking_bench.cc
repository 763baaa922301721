// Walkers on a generated 30 x 30 grid city (200 m blocks, sidewalks on
// every road, signalled junctions): N residents who all walk to work (the
// long commutes too) and all leave at the same second. After they are out (route requests
// answered, walks started), a run of steps is timed with everybody
// walking: pedestrian updates per second of the whole step (persons'
// list keys, lanes' and signals' prepare, persons' prepare and update,
// lanes' update), without and with collision avoidance (the avoidance pass
// with its sub-steps included; walkers here are spread over the city, so
// the pass is mostly the agents' construction and the grid).
//
//   build/bin/walking_bench [--benchmark_filter=...]
//
// Arguments: residents, threads, collision avoidance (0/1).

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <tbb/global_control.h>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "base/log.h"
#include "bench_context.h"
#include "leaving_residents.h"
#include "map/road_network.h"
#include "person/person_manager.h"
#include "routing/route_request.h"
#include "routing/router.h"
#include "tools/citygen/city.h"

namespace veloria {
namespace {

constexpr double kDeparture = 1;
constexpr int kTimedSteps = 20;

const citygen::City& WalkingCity(int64_t residents) {
  static std::map<int64_t, citygen::City> cities;
  auto it = cities.find(residents);
  if (it != cities.end()) return it->second;
  SetLogLevel(LogLevel::kWarning);
  citygen::CityOptions options;
  options.grid.rows = 30;
  options.grid.cols = 30;
  options.population.residents = residents;
  options.population.DriveOnly();
  options.population.walk_share = 1;
  // Commutes the generator would give a car too are walked here.
  citygen::City made = bench::LeavingResidents(options, kDeparture, [](city::trip::v2::Trip& trip) {
    trip.set_mode(city::trip::v2::TRIP_MODE_WALK_ONLY);
  });
  return cities.emplace(residents, std::move(made)).first->second;
}

struct Simulation {
  bench::BenchContext ctx;
  std::unique_ptr<map::RoadNetwork> network;
  std::unique_ptr<routing::LocalRouter> router;
  std::unique_ptr<person::PersonManager> persons;

  Simulation(const citygen::City& city, bool avoidance) {
    ctx.mutable_runtime_config().C.enable_collision_avoidance = avoidance;
    network = std::make_unique<map::RoadNetwork>(&ctx);
    network->Init(city.map);
    router = std::make_unique<routing::LocalRouter>(routing::Router::New(city.map, {}).value());
    persons = std::make_unique<person::PersonManager>(
        person::World{&ctx, network.get(), router.get(), nullptr});
  }

  // Seconds spent in each phase of the step.
  std::array<double, 5> phase_seconds{};

  void Step(int32_t step) {
    ctx.SetStep(step);
    auto t = std::chrono::steady_clock::now();
    auto lap = [&](int phase) {
      const auto now = std::chrono::steady_clock::now();
      phase_seconds[phase] += std::chrono::duration<double>(now - t).count();
      t = now;
    };
    persons->PrepareNode();
    lap(0);
    network->PrepareLanesAndLights();
    lap(1);
    persons->Prepare();
    lap(2);
    persons->Update(ctx.clock().DT);
    lap(3);
    network->Update(ctx.clock().DT);
    lap(4);
  }
};

// Processor time of the whole process (all its threads), seconds.
double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

int CountWalking(const person::PersonManager& persons) {
  int n = 0;
  for (const person::Person* p : persons.persons()) {
    n += p->runtime.Status == city::person::v2::STATUS_WALKING;
  }
  return n;
}

void BM_Walking(benchmark::State& state) {
  const int64_t residents = state.range(0);
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, state.range(1));
  const citygen::City& city = WalkingCity(residents);
  const std::vector<city::person::v2::Person> records(city.persons.persons().begin(),
                                                      city.persons.persons().end());
  double seconds = 0;
  double walker_steps = 0;
  int walking = 0;
  std::array<double, 5> phases{};
  double cpu_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Simulation sim(city, state.range(2) != 0);
    sim.persons->Init(records);
    for (int32_t step = 0; step < 3; ++step) sim.Step(step);  // out on their walks
    walking = CountWalking(*sim.persons);
    sim.phase_seconds = {};
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = ProcessCpuSeconds();
    for (int32_t step = 3; step < 3 + kTimedSteps; ++step) sim.Step(step);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    seconds += wall;
    cpu_seconds += ProcessCpuSeconds() - cpu0;
    walker_steps += double(walking) * kTimedSteps;
    for (size_t i = 0; i < phases.size(); ++i) phases[i] += sim.phase_seconds[i];
    state.PauseTiming();
    sim.persons.reset();
    state.ResumeTiming();
  }
  state.counters["walking"] = walking;
  state.counters["cores_busy"] = cpu_seconds / seconds;
  state.counters["walker_updates_per_s"] = walker_steps / seconds;
  state.counters["us_per_walker_step"] = 1e6 * seconds / walker_steps;
  // Where the time goes, per walker and step.
  const char* names[] = {"us_list_keys", "us_lanes_prepare", "us_persons_prepare",
                         "us_persons_update", "us_lanes_update"};
  for (size_t i = 0; i < phases.size(); ++i) state.counters[names[i]] = 1e6 * phases[i] / walker_steps;
}
BENCHMARK(BM_Walking)
    ->Args({10'000, 1, 0})
    ->Args({10'000, 2, 0})
    ->Args({100'000, 1, 0})
    ->Args({100'000, 2, 0})
    ->Args({10'000, 1, 1})
    ->Args({10'000, 2, 1})
    ->Args({100'000, 1, 1})
    ->Args({100'000, 2, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace veloria
