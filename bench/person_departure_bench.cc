// Persons through departure and route request on a generated 30 x 30 grid
// city (200 m blocks, two lanes each way) with 100,000 residents who all
// drive and all leave at the same second: how fast the population is
// created, and how fast it passes from rest through the route request
// (step 1: every person asks the in-process router, which answers on
// background tasks; the step ends when every answer is in) to the start of
// the drive (step 2: the answer becomes a vehicle route and the car enters
// its lane). The router's share is measured apart: the same requests
// answered by the router alone, in parallel, with nothing else running.
//
//   build/bin/person_departure_bench [--benchmark_filter=...]
//
// items_per_second is persons per second.

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <chrono>
#include <memory>
#include <vector>

#include "base/allocator.h"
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

namespace pb = ::city::routing::v2;
constexpr int64_t kResidents = 100'000;
constexpr double kDeparture = 1;

const citygen::City& DrivingCity() {
  static const citygen::City city = [] {
    SetLogLevel(LogLevel::kWarning);
    citygen::CityOptions options;
    options.grid.rows = 30;
    options.grid.cols = 30;
    options.population.residents = kResidents;
    options.population.DriveOnly();
    return bench::LeavingResidents(options, kDeparture, [](city::trip::v2::Trip&) {});
  }();
  return city;
}

struct Simulation {
  bench::BenchContext ctx;
  std::unique_ptr<map::RoadNetwork> network;
  std::shared_ptr<const routing::Router> router;
  std::unique_ptr<routing::LocalRouter> local_router;
  std::unique_ptr<person::PersonManager> persons;

  explicit Simulation(const citygen::City& city) {
    network = std::make_unique<map::RoadNetwork>(&ctx);
    network->Init(city.map);
    router = routing::Router::New(city.map, {}).value();
    local_router = std::make_unique<routing::LocalRouter>(router);
    persons = std::make_unique<person::PersonManager>(
        person::World{&ctx, network.get(), local_router.get(), nullptr});
  }

  void Step(int32_t step) {
    ctx.SetStep(step);
    persons->PrepareNode();
    network->PrepareLanes();
    persons->Prepare();
    network->PrepareLights();
    persons->Update(ctx.clock().DT);
    network->Update(ctx.clock().DT);
  }
};

std::vector<city::person::v2::Person> Records(const citygen::City& city) {
  return {city.persons.persons().begin(), city.persons.persons().end()};
}

int CountStatus(const person::PersonManager& persons, city::person::v2::Status status) {
  int n = 0;
  for (const person::Person* p : persons.persons()) n += p->runtime.Status == status;
  return n;
}


double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Creation of the population (Init and the first prepare that installs the
// schedules), then the two steps from rest to the road.
void BM_DepartureAndRouteRequest(benchmark::State& state) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, state.range(0));
  const citygen::City& city = DrivingCity();
  const std::vector<city::person::v2::Person> records = Records(city);
  double create_s = 0, request_s = 0, start_s = 0, heap_created = 0, heap_driving = 0;
  int driving = 0, asleep = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Simulation sim(city);
    const double heap0 = double(HeapBytesInUse());
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    sim.persons->Init(records);
    sim.Step(0);  // schedules installed; nobody departs before kDeparture
    auto t1 = std::chrono::steady_clock::now();
    heap_created = double(HeapBytesInUse()) - heap0;
    sim.Step(1);  // every person requests its route; the answers come in
    auto t2 = std::chrono::steady_clock::now();
    sim.Step(2);  // routes become vehicle routes; cars enter their lanes
    auto t3 = std::chrono::steady_clock::now();
    create_s += Seconds(t1 - t0);
    request_s += Seconds(t2 - t1);
    start_s += Seconds(t3 - t2);
    state.PauseTiming();
    heap_driving = double(HeapBytesInUse()) - heap0;
    driving = CountStatus(*sim.persons, city::person::v2::STATUS_DRIVING);
    asleep = CountStatus(*sim.persons, city::person::v2::STATUS_SLEEP);
    sim.persons.reset();
    state.ResumeTiming();
  }
  const double n = static_cast<double>(records.size()) * state.iterations();
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.counters["persons"] = static_cast<double>(records.size());
  state.counters["create_per_s"] = n / create_s;
  state.counters["request_step_per_s"] = n / request_s;
  state.counters["start_step_per_s"] = n / start_s;
  state.counters["departure_per_s"] = n / (request_s + start_s);
  state.counters["driving_after"] = driving;
  state.counters["heap_per_person_created"] = heap_created / static_cast<double>(records.size());
  state.counters["heap_per_person_driving"] = heap_driving / static_cast<double>(records.size());
  state.counters["asleep_after"] = asleep;
}
BENCHMARK(BM_DepartureAndRouteRequest)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)
    ->UseRealTime();

// The router's share: the same driving requests answered by the router
// alone, spread over the worker threads.
void BM_RouterAlone(benchmark::State& state) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, state.range(0));
  const citygen::City& city = DrivingCity();
  auto router = routing::Router::New(city.map, {}).value();
  std::vector<pb::GetRouteRequest> requests;
  for (const city::person::v2::Person& person : city.persons.persons()) {
    pb::GetRouteRequest request;
    request.set_type(pb::ROUTE_TYPE_DRIVING);
    *request.mutable_start() = person.home();
    *request.mutable_end() = person.schedules(0).trips(0).end();
    request.set_time(kDeparture);
    requests.push_back(std::move(request));
  }
  int found = 0;
  for (auto _ : state) {
    std::vector<char> ok(requests.size());
    tbb::parallel_for(size_t{0}, requests.size(), [&](size_t i) {
      pb::GetRouteResponse response;
      routing::AnswerRoute(*router, requests[i], &response);
      ok[i] = response.journeys_size() > 0;
    });
    found = 0;
    for (char c : ok) found += c;
  }
  state.SetItemsProcessed(static_cast<int64_t>(requests.size()) * state.iterations());
  state.counters["found"] = found;
}
BENCHMARK(BM_RouterAlone)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace veloria
