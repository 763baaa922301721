#ifndef VELORIA_TESTS_PERSON_WORLD_FIXTURE_H_
#define VELORIA_TESTS_PERSON_WORLD_FIXTURE_H_

// A person's world built from map records in a test: a one-second clock,
// the road network, the in-process router over the same map and, when the
// test asks for it, a trip log that keeps the rows; and the step of a city
// with a population in it.

#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "city/map/v2/map.pb.h"
#include "map/road_network.h"
#include "person/person_manager.h"
#include "person/trip_record.h"
#include "person/world.h"
#include "routing/route_request.h"
#include "routing/router.h"
#include "../map/test_context.h"

namespace veloria::person::testing {

// Keeps every trip row it is given.
class RecordingTripLog : public ITripLog {
 public:
  void Write(const TripLifetime& trip) override {
    std::lock_guard lock(mutex_);
    rows_.push_back(trip);
  }
  std::vector<TripLifetime> rows() const {
    std::lock_guard lock(mutex_);
    return rows_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<TripLifetime> rows_;
};

struct WorldFixture {
  // Adjust `ctx` (clock, configuration) before `Build`.
  map::testing::TestContext ctx;
  city::map::v2::Map map;
  std::unique_ptr<map::RoadNetwork> network;
  std::unique_ptr<routing::LocalRouter> router;
  RecordingTripLog trip_log;
  World world;

  void Build(const city::map::v2::Map& records) {
    map = records;
    network = std::make_unique<map::RoadNetwork>(&ctx);
    network->Init(map);
    auto built = routing::Router::New(map, city::routing::v2::RoadStatuses{});
    ASSERT_TRUE(built.ok()) << built.error();
    router = std::make_unique<routing::LocalRouter>(
        std::shared_ptr<const routing::Router>(std::move(built).value()));
    world = World{&ctx, network.get(), router.get(), &trip_log};
  }

  // Moves the clock to internal step `step`.
  void SetStep(int32_t step) {
    core::Clock& clock = ctx.mutable_clock();
    clock.InternalStep = step;
    clock.T = step * clock.DT;
  }

  // One step of the city with `persons` in it, as the step loop runs it:
  // the persons' list keys, the lanes', lights' and AOIs' prepare, the
  // persons' prepare and update, the lanes' update; then the clock moves on.
  void Step(PersonManager& persons) {
    persons.PrepareNode();
    network->PrepareLanesAndLights();
    network->PrepareAois();
    persons.Prepare();
    persons.Update(ctx.clock().DT);
    network->Update(ctx.clock().DT);
    SetStep(ctx.clock().InternalStep + 1);
  }
};

}  // namespace veloria::person::testing

#endif  // VELORIA_TESTS_PERSON_WORLD_FIXTURE_H_
