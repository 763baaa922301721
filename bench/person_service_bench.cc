// GetAllVehicles of the person service over 10,000 driving vehicles on a
// 10 x 10 grid city: the handler building the answer, and the handler plus
// the binary encoding the server sends, on 1 and 2 worker threads. The
// vehicles' snapshots are set directly (driving on the city's lanes, every
// tenth in a lane change), since the answer reads nothing else. Freeing the
// answer, which the server does after sending it, is not timed.
//
//   build/bin/person_service_bench

#include <benchmark/benchmark.h>

#include <tbb/global_control.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_context.h"
#include "city/person/v2/person_service.pb.h"
#include "map/lane.h"
#include "map/lane_manager.h"
#include "map/road_network.h"
#include "person/person.h"
#include "person/person_manager.h"
#include "person/person_service.h"
#include "tools/citygen/grid_city.h"

namespace veloria {
namespace {

namespace pb = ::city::person::v2;
constexpr int kVehicles = 10'000;

struct DrivingCity {
  bench::BenchContext ctx;
  city::map::v2::Map map;
  std::unique_ptr<map::RoadNetwork> network;
  std::unique_ptr<person::PersonManager> persons;
  std::shared_ptr<rpc::Service> service;

  DrivingCity() {
    citygen::GridCityOptions options;
    options.rows = 10;
    options.cols = 10;
    map = citygen::MakeGridCity(options);
    network = std::make_unique<map::RoadNetwork>(&ctx);
    network->Init(map);
    std::vector<map::Lane*> lanes;
    for (map::Lane& lane : network->lanes().Lanes()) {
      if (lane.InRoad() && lane.Type() == city::map::v2::LANE_TYPE_DRIVING) lanes.push_back(&lane);
    }
    std::vector<pb::Person> records(kVehicles);
    for (int i = 0; i < kVehicles; ++i) {
      pb::Person& record = records[i];
      record.set_id(i + 1);
      auto* home = record.mutable_home()->mutable_lane_position();
      home->set_lane_id(lanes[i % lanes.size()]->ID());
      home->set_s(1);
      pb::VehicleAttribute* car = record.mutable_vehicle_attribute();
      car->set_length(5);
      car->set_width(2);
      car->set_max_speed(15);
      car->set_max_acceleration(3);
      car->set_max_braking_acceleration(-10);
      car->set_usual_acceleration(2);
      car->set_usual_braking_acceleration(-4.5);
      car->set_min_gap(1);
      car->set_headway(1.5);
    }
    persons = std::make_unique<person::PersonManager>(
        person::World{&ctx, network.get(), /*router=*/nullptr, /*trip_log=*/nullptr});
    persons->Init(records);
    for (person::Person* p : persons->persons()) {
      map::Lane* lane = lanes[p->Index() % lanes.size()];
      person::PersonState& s = p->snapshot;
      s.Status = pb::STATUS_DRIVING;
      s.Lane = lane;
      s.S = 0.3 * lane->Length();
      s.XYZ = lane->GetPositionByS(s.S);
      s.V = 10;
      s.Activity = "work";
      if (p->Index() % 10 == 0 && lane->LeftLane() != nullptr) {
        s.LC = {true, lane->LeftLane(), s.S, 0.1, 0.3};
      }
    }
    service = person::MakePersonService(persons.get());
  }
};

DrivingCity& City() {
  static DrivingCity* city = new DrivingCity();
  return *city;
}

void GetAllVehicles(benchmark::State& state, bool encode) {
  DrivingCity& city = City();
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, state.range(0));
  const rpc::Method* method = city.service->FindMethod("GetAllVehicles");
  const pb::GetAllVehiclesRequest request;
  std::string wire;
  for (auto _ : state) {
    auto response = std::make_unique<pb::GetAllVehiclesResponse>();
    rpc::CallContext context;
    rpc::Status status = method->handler(request, response.get(), context);
    if (!status.ok() || response->vehicles_size() != kVehicles) {
      state.SkipWithError("wrong answer");
      break;
    }
    if (encode) {
      response->SerializeToString(&wire);
      benchmark::DoNotOptimize(wire.data());
    }
    // The server frees the answer after it has been sent.
    state.PauseTiming();
    response.reset();
    state.ResumeTiming();
  }
  state.counters["vehicles"] = kVehicles;
  if (encode) state.counters["bytes"] = static_cast<double>(wire.size());
}

void BM_GetAllVehicles(benchmark::State& state) { GetAllVehicles(state, false); }
void BM_GetAllVehiclesEncoded(benchmark::State& state) { GetAllVehicles(state, true); }

BENCHMARK(BM_GetAllVehicles)->ArgName("threads")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetAllVehiclesEncoded)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veloria
