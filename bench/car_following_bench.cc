// Vehicle updates per second: a long three-lane road full of cars with
// different desired speeds (so they follow, and change lanes by MOBIL),
// stepped as the simulation steps them. `BM_UpdateVehicle` times only the
// vehicles' own step (decision and motion, on one thread); `BM_WholeStep`
// the whole step with the persons' and lanes' prepare work and the
// parallel update. Items are vehicle updates.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "person/person.h"
#include "person/person_manager.h"
#include "person/vehicle/driving.h"
#include "two_road_map.h"
#include "vehicle_fixture.h"

namespace veloria::person {
namespace {

constexpr int kLanes = 3;
constexpr double kRoadLength = 20000;
constexpr double kSpacing = 20;    // between cars of one lane at the start
constexpr double kFilled = 10000;  // metres of road filled with cars
constexpr int kSteps = 200;        // steps measured, within the road's length

std::unique_ptr<testing::DrivingFixture> BuildRoad() {
  testing::TwoRoadOptions options;
  options.lanes = kLanes;
  options.first_length = kRoadLength;
  options.max_speed = 30;
  std::vector<city::person::v2::Person> records;
  city::person::v2::VehicleAttribute attr = testing::TestCarAttribute();
  attr.set_max_speed(25);  // perturbed to 20..30 m/s
  int32_t id = 1;
  for (double s = 10; s < kFilled; s += kSpacing) {
    for (int lane = 0; lane < kLanes; ++lane) {
      records.push_back(testing::CarRecord(id++, testing::RoadLane(1, lane), s + 7 * lane,
                                           testing::RoadLane(2, lane), 200, 0, attr));
    }
  }
  auto f = std::make_unique<testing::DrivingFixture>();
  f->Build(testing::TwoRoadMap(options), records);
  // Departure, route, going out: driving from the third step on.
  for (int i = 0; i < 3; ++i) f->Step();
  return f;
}

void BM_UpdateVehicle(benchmark::State& state) {
  std::unique_ptr<testing::DrivingFixture> f = BuildRoad();
  const std::vector<Person*>& persons = f->persons->persons();
  const double dt = f->world.ctx.clock().DT;
  int64_t updates = 0;
  int64_t lane_changes = 0;
  double speed_sum = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (const Person* p : persons) {
      lane_changes += p->runtime.Action.LCTarget != nullptr;
      speed_sum += p->runtime.V;
    }
    f->world.SetStep(f->step++);
    f->persons->PrepareNode();
    f->world.network->PrepareLanesAndLights();
    f->persons->Prepare();
    state.ResumeTiming();
    for (Person* p : persons) {
      if (p->runtime.Status != city::person::v2::STATUS_DRIVING) continue;
      p->runtime.IsTripEnd = UpdateVehicle(*p, nullptr, nullptr, dt);
      ++updates;
    }
  }
  state.SetItemsProcessed(updates);
  state.counters["vehicles"] = static_cast<double>(updates) / state.iterations();
  state.counters["lane_changes"] = static_cast<double>(lane_changes);
  state.counters["mean_v"] = speed_sum / static_cast<double>(updates);
}
BENCHMARK(BM_UpdateVehicle)->Iterations(kSteps)->Unit(benchmark::kMillisecond);

void BM_WholeStep(benchmark::State& state) {
  std::unique_ptr<testing::DrivingFixture> f = BuildRoad();
  int64_t updates = 0;
  for (auto _ : state) {
    for (const Person* p : f->persons->persons()) {
      updates += p->runtime.Status == city::person::v2::STATUS_DRIVING;
    }
    f->Step();
  }
  state.SetItemsProcessed(updates);
}
BENCHMARK(BM_WholeStep)->Iterations(kSteps)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace veloria::person
