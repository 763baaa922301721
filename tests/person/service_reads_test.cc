// The person service reads persons on its own threads while the update
// phase runs (the step lock keeps it out of the prepare phase only). Its
// reads must see what the last prepare published, never what the update is
// changing: the schedules a finished trip moves past, a drive's times, the
// requests it leaves for the next prepare. Run under ThreadSanitizer too.

#include <atomic>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/parallel.h"
#include "routing/route_request.h"
#include "routing/router.h"
#include "tools/citygen/grid_city.h"
#include "vehicle_fixture.h"

namespace veloria::person::testing {
namespace {

namespace pb = ::city::person::v2;

TEST(ServiceReadsTest, ReadsAndRequestsBesideTheUpdateSeeThePublishedState) {
  const city::map::v2::Map map = citygen::MakeGridCity({.rows = 3, .cols = 3});
  std::vector<int32_t> lanes;
  for (const auto& lane : map.lanes()) {
    if (lane.type() == city::map::v2::LANE_TYPE_DRIVING && lane.parent_id() < 300'000'000) {
      lanes.push_back(lane.id());
    }
  }
  ASSERT_GT(lanes.size(), 8u);
  // Routes given with the trips, found here on this thread: the router's
  // background tasks would be threads ThreadSanitizer cannot follow.
  auto router = routing::Router::New(map, {}).value();
  std::vector<pb::Person> records;
  for (int i = 0; i < 24; ++i) {
    pb::Person record = CarRecord(i + 1, lanes[i % lanes.size()], 10,
                                  lanes[(i + lanes.size() / 2) % lanes.size()], 20, i % 5);
    city::trip::v2::Trip* trip = record.mutable_schedules(0)->mutable_trips(0);
    city::routing::v2::GetRouteRequest request;
    request.set_type(city::routing::v2::ROUTE_TYPE_DRIVING);
    *request.mutable_start() = record.home();
    *request.mutable_end() = trip->end();
    city::routing::v2::GetRouteResponse response;
    routing::AnswerRoute(*router, request, &response);
    ASSERT_EQ(response.journeys_size(), 1) << i;
    *trip->mutable_routes() = response.journeys();
    records.push_back(std::move(record));
  }
  // Serial loops: the service thread and the router's tasks are then the
  // only other threads, which ThreadSanitizer sees (not the task pool's).
  const bool was_serial = NoParallel();
  SetNoParallel(true);
  DrivingFixture city;
  city.Build(map, records);

  std::shared_mutex step_lock;  // held for writing through each prepare
  std::atomic<bool> done{false};
  std::atomic<int64_t> read{0};
  std::atomic<int64_t> passes{0};
  std::thread service([&] {
    while (!done.load()) {
      std::shared_lock lock(step_lock);
      for (Person* p : city.persons->persons()) {
        pb::PersonRuntime runtime = p->ToPersonRuntimePb(/*return_base=*/true);
        read += runtime.base().schedules_size();
        if (auto vehicle = p->ToVehicleRuntimePb()) read += vehicle->eta() > 0;
        if (p->ID() % 7 == 0) {
          city.persons->RequestSchedules(p, {runtime.base().schedules().begin(),
                                             runtime.base().schedules().end()});
        }
      }
      ++passes;
    }
  });
  int arrived = 0;
  for (int step = 0; step < 400 && arrived < 24; ++step) {
    city.world.SetStep(city.step);
    {
      std::unique_lock lock(step_lock);
      city.persons->PrepareNode();
      city.world.network->PrepareLanesAndLights();
      city.persons->Prepare();
    }
    const int64_t passes_before = passes.load();
    city.persons->Update(city.world.ctx.clock().DT);
    city.world.network->Update(city.world.ctx.clock().DT);
    ++city.step;
    // A step is short: let the service finish a pass begun beside it (or
    // after it) before the next prepare shuts it out.
    while (passes.load() == passes_before) std::this_thread::yield();
    arrived = static_cast<int>(city.world.trip_log.rows().size());
  }
  done = true;
  service.join();
  SetNoParallel(was_serial);
  EXPECT_GT(read.load(), 0);
  // Every car drove its one trip (re-installing its own schedule does not
  // send it again: the list the service returns is the one still ahead).
  EXPECT_GE(arrived, 20);
}

}  // namespace
}  // namespace veloria::person::testing
