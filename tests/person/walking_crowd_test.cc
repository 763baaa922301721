// Walkers with collision avoidance, through the person manager's step: two
// groups walking head-on along one sidewalk pass each other without
// overlapping and all arrive; a car stops for a walker on its crossing.

#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "core/options.h"
#include "geometry/rect.h"
#include "map/lane.h"
#include "map/lane_manager.h"
#include "person/person.h"
#include "person/person_manager.h"
#include "car_attribute.h"
#include "world_fixture.h"
#include "../map/four_way_junction.h"
#include "../map/map_builder.h"

namespace veloria::person {
namespace {

namespace pb = city::person::v2;
using city::trip::v2::TripMode;

// The manager's step on a map, with collision avoidance on.
struct Street {
  testing::WorldFixture fx;
  std::unique_ptr<PersonManager> manager;

  explicit Street(const city::map::v2::Map& map) {
    fx.ctx.mutable_runtime_config().C.enable_collision_avoidance = true;
    fx.ctx.mutable_runtime_config().C.prefer_fixed_light = true;
    fx.Build(map);
    manager = std::make_unique<PersonManager>(fx.world);
  }
  void Step() { fx.Step(*manager); }
};

// A walk from `from` on `lane` to `to` on `to_lane` (the same lane by default).
pb::Person Walker(int32_t id, int32_t lane, double from, double to, int32_t to_lane = 0) {
  pb::Person p;
  p.set_id(id);
  p.mutable_home()->mutable_lane_position()->set_lane_id(lane);
  p.mutable_home()->mutable_lane_position()->set_s(from);
  *p.mutable_vehicle_attribute() = testing::TestCityCarAttribute();
  city::trip::v2::Schedule* schedule = p.add_schedules();
  schedule->set_loop_count(1);
  city::trip::v2::Trip* trip = schedule->add_trips();
  trip->set_mode(TripMode::TRIP_MODE_WALK_ONLY);
  trip->set_departure_time(0);
  trip->mutable_end()->mutable_lane_position()->set_lane_id(to_lane != 0 ? to_lane : lane);
  trip->mutable_end()->mutable_lane_position()->set_s(to);
  return p;
}

// Twelve walkers each way along an 80 m sidewalk 3 m wide, starting a
// metre apart at speeds of 0.84 to 1.84 m/s: the fast catch up with the
// slow, and the groups meet in the middle. A walker moves at the mean of
// its disc's velocities over the sub-steps, which may bring it a little
// closer than the discs came.
TEST(WalkingCrowdTest, TwoGroupsPassHeadOnWithoutOverlappingAndAllArrive) {
  city::map::v2::Map m;
  map::testing::AddLane(m, 1, city::map::v2::LANE_TYPE_WALKING, {{0, 0}, {80, 0}}, 1.5, 3);
  map::testing::AddRoad(m, 10, {1});
  Street street(m);
  std::vector<pb::Person> records;
  constexpr int kEach = 12;
  for (int i = 0; i < kEach; ++i) {
    records.push_back(Walker(1 + i, 1, 5 + i, 75));
    records.push_back(Walker(101 + i, 1, 75 - i, 5));
  }
  street.manager->Init(records);
  const double radius = core::GetOptions().orca.ped_radius;
  constexpr double kTolerance = 0.02;
  double closest = 1e9;
  int steps = 0;
  auto walking = [&] {
    int n = 0;
    for (const Person* p : street.manager->persons()) n += p->runtime.Status == pb::STATUS_WALKING;
    return n;
  };
  for (; steps < 400; ++steps) {
    street.Step();
    const std::vector<Person*>& all = street.manager->persons();
    for (size_t a = 0; a < all.size(); ++a) {
      if (all[a]->runtime.Status != pb::STATUS_WALKING) continue;
      for (size_t b = a + 1; b < all.size(); ++b) {
        if (all[b]->runtime.Status != pb::STATUS_WALKING) continue;
        const geometry::Point d = all[a]->runtime.XYZ.Sub(all[b]->runtime.XYZ);
        closest = std::min(closest, std::hypot(d.X, d.Y));
      }
    }
    if (steps > 5 && walking() == 0) break;
  }
  EXPECT_GE(closest, 2 * radius - kTolerance);
  EXPECT_EQ(walking(), 0) << "after " << steps << " steps";
  const std::vector<TripLifetime> rows = street.fx.trip_log.rows();
  EXPECT_EQ(rows.size(), 2u * kEach);
  for (const Person* p : street.manager->persons()) {
    EXPECT_EQ(p->runtime.Status, pb::STATUS_SLEEP) << p->ID();
    ASSERT_NE(p->runtime.Lane, nullptr);
    EXPECT_NEAR(p->runtime.S, p->ID() > 100 ? 5 : 75, 1e-9) << p->ID();
  }
  // 70 m at about 1.3 m/s, with room to give way.
  EXPECT_LT(steps, 150);
}

// The same walk on one thread and on two: the same places to the bit.
TEST(WalkingCrowdTest, SameWalksOnAnyNumberOfThreads) {
  auto run = [](size_t threads) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    city::map::v2::Map m;
    map::testing::AddLane(m, 1, city::map::v2::LANE_TYPE_WALKING, {{0, 0}, {80, 0}}, 1.5, 3);
    map::testing::AddRoad(m, 10, {1});
    Street street(m);
    std::vector<pb::Person> records;
    for (int i = 0; i < 300; ++i) {
      records.push_back(Walker(1 + i, 1, 5 + 0.2 * i, 75));
      records.push_back(Walker(1001 + i, 1, 75 - 0.2 * i, 5));
    }
    street.manager->Init(records);
    for (int step = 0; step < 30; ++step) street.Step();
    std::vector<double> places;
    for (const Person* p : street.manager->persons()) {
      places.push_back(p->runtime.XYZ.X);
      places.push_back(p->runtime.XYZ.Y);
      places.push_back(p->runtime.V);
    }
    return places;
  };
  const std::vector<double> one = run(1);
  EXPECT_EQ(one, run(2));
}

// A car turns right from the south into the east arm while a slow walker
// crosses the east arm on the crosswalk there: both have green (the
// north-south phase, from 33 s), and the car stops for the walker.
TEST(WalkingCrowdTest, CarStopsForAWalkerOnItsCrossing) {
  using namespace map::testing;
  Street street(FourWayJunctionMap({.fixed_program = true}));
  const int32_t sidewalk = FourWayWalkingLaneId(FourWayInRoadId(3));
  const int32_t beyond = FourWayWalkingLaneId(FourWayOutRoadId(1));
  const double sidewalk_length = street.fx.world.lanes().Get(sidewalk)->Length();
  pb::Person walker = Walker(1, sidewalk, sidewalk_length - 2, 3, beyond);
  walker.mutable_pedestrian_attribute()->set_speed(0.5);
  pb::Person car;
  car.set_id(2);
  car.mutable_home()->mutable_lane_position()->set_lane_id(
      FourWayRoadLaneId(FourWayInRoadId(3), 0));
  car.mutable_home()->mutable_lane_position()->set_s(60);
  *car.mutable_vehicle_attribute() = testing::TestCityCarAttribute();
  city::trip::v2::Schedule* schedule = car.add_schedules();
  schedule->set_loop_count(1);
  city::trip::v2::Trip* trip = schedule->add_trips();
  trip->set_mode(TripMode::TRIP_MODE_DRIVE_ONLY);
  trip->set_departure_time(36);
  trip->mutable_end()->mutable_lane_position()->set_lane_id(
      FourWayRoadLaneId(FourWayOutRoadId(0), 0));
  trip->mutable_end()->mutable_lane_position()->set_s(60);
  street.manager->Init({walker, car});
  const Person* w = street.manager->Get(1);
  const Person* c = street.manager->Get(2);
  const map::Lane* crosswalk = street.fx.world.lanes().Get(FourWayCrosswalkId(0));
  const double radius = core::GetOptions().orca.ped_radius;
  bool under_way = false;  // the car has driven off
  bool stopped_for_it = false;
  bool crossed = false;
  int steps = 0;
  for (; steps < 300; ++steps) {
    street.Step();
    const bool on_crossing = w->runtime.Lane == crosswalk;
    crossed |= on_crossing;
    if (c->runtime.Status == pb::STATUS_DRIVING) {
      const geometry::Rect body = geometry::NewRectByHead(
          c->runtime.XYZ, c->vehicle.Length, c->VehicleAttr().width(), c->runtime.Direction);
      if (w->runtime.Status == pb::STATUS_WALKING) {
        EXPECT_FALSE(body.OverlapWithCircle({{w->runtime.XYZ.X, w->runtime.XYZ.Y, 0}, radius}))
            << "step " << steps;
      }
      under_way |= c->runtime.V > 5;
      stopped_for_it |= under_way && on_crossing && c->runtime.V == 0;
    }
    if (steps > 10 && w->runtime.Status == pb::STATUS_SLEEP &&
        c->runtime.Status == pb::STATUS_SLEEP) {
      break;
    }
  }
  EXPECT_TRUE(crossed);
  EXPECT_TRUE(stopped_for_it);
  EXPECT_EQ(w->runtime.Status, pb::STATUS_SLEEP);
  EXPECT_EQ(c->runtime.Status, pb::STATUS_SLEEP);
  EXPECT_EQ(street.fx.trip_log.rows().size(), 2u);
}

}  // namespace
}  // namespace veloria::person
