// Cars in traffic: queues behind a braking leader, a closed lane and a red
// signal; lane changes by MOBIL; a whole trip through a town with a stop.

#include <gtest/gtest.h>

#include <cmath>

#include "../map/four_way_junction.h"
#include "person/vehicle/driving.h"
#include "tools/citygen/grid_city.h"
#include "two_road_map.h"
#include "vehicle_fixture.h"

namespace veloria::person {
namespace {

using city::person::v2::STATUS_DRIVING;
using city::person::v2::STATUS_SLEEP;
using testing::CarRecord;
using testing::DrivingFixture;
using testing::JunctionLane;
using testing::QuietOptions;
using testing::RoadLane;
using testing::TwoRoadMap;
using testing::TwoRoadOptions;

// Gap from the follower's front to the leader's rear on one lane.
double Gap(const Person& follower, const Person& leader) {
  return leader.runtime.S - leader.vehicle.Length - follower.runtime.S;
}

// A leader brakes for a lane closed ahead; the follower keeps a gap and both
// stand before the closed lane, stuck. When the lane opens they drive on.
TEST(VehicleScenarioTest, QueueBehindAClosedLaneKeepsItsGapsAndLeavesWhenItOpens) {
  QuietOptions quiet;
  DrivingFixture f;
  TwoRoadOptions options;
  options.lanes = 1;
  options.first_length = 300;
  f.Build(TwoRoadMap(options), {CarRecord(1, RoadLane(1, 0), 80, RoadLane(2, 0), 200),
                                CarRecord(2, RoadLane(1, 0), 5, RoadLane(2, 0), 200)});
  f.lane(JunctionLane(0))->SetRestriction(true);
  ASSERT_TRUE(f.StepUntil([&] { return f.Driving(1) && f.Driving(2); }, 10));
  Person& leader = f.person(1);
  Person& follower = f.person(2);
  double min_gap = kInf;
  for (int i = 0; i < 90; ++i) {
    f.Step();
    ASSERT_EQ(follower.runtime.Lane, leader.runtime.Lane);
    min_gap = std::min(min_gap, Gap(follower, leader));
  }
  const double stop_line = 300;
  EXPECT_EQ(leader.runtime.V, 0);
  EXPECT_EQ(follower.runtime.V, 0);
  EXPECT_TRUE(leader.runtime.IsStuck);
  EXPECT_TRUE(follower.runtime.IsStuck);
  // The leader stands short of the closed lane by about its standstill gap
  // plus 2 m; the follower behind it at about its own standstill gap.
  EXPECT_LT(leader.runtime.S, stop_line - 2);
  EXPECT_GT(leader.runtime.S, stop_line - 10);
  const double s0 = follower.vehicle.Controller.min_gap;
  EXPECT_GE(min_gap, 0.5 * s0) << "the follower came too close";
  EXPECT_LT(Gap(follower, leader), 3 * s0) << "the queue did not close up";

  f.lane(JunctionLane(0))->SetRestriction(false);
  ASSERT_TRUE(f.StepUntil([&] { return leader.runtime.Lane == f.lane(JunctionLane(0)); }, 20));
  EXPECT_FALSE(leader.runtime.IsStuck);
  EXPECT_GT(leader.runtime.V, 0);
  ASSERT_TRUE(f.StepUntil([&] { return !f.Driving(1) && !f.Driving(2); }, 120));
  EXPECT_EQ(leader.runtime.Status, STATUS_SLEEP);
  EXPECT_EQ(leader.runtime.Lane, f.lane(RoadLane(2, 0)));
  EXPECT_DOUBLE_EQ(leader.runtime.S, 200);
  EXPECT_EQ(f.world.trip_log.rows().size(), 2u);
}

// A standing car stays put with the stay probability, which halves each time
// it stays and is restored once the car accelerates.
TEST(VehicleScenarioTest, StandingCarsStayPutWithTheStayProbability) {
  QuietOptions options(/*max_noise_a=*/0, /*init_stay_prop=*/1);
  DrivingFixture f;
  f.Build(TwoRoadMap(), {CarRecord(1, RoadLane(1, 0), 20, RoadLane(2, 0), 250)});
  ASSERT_TRUE(f.StepUntil([&] { return f.Driving(1); }, 10));
  const Person& car = f.person(1);
  const VehicleController& c = car.vehicle.Controller;
  f.Step();  // stays for sure
  EXPECT_EQ(car.runtime.Action.A, 0);
  EXPECT_EQ(car.runtime.V, 0);
  EXPECT_DOUBLE_EQ(c.stay_prop, 0.5);
  ASSERT_TRUE(f.StepUntil([&] { return car.runtime.V > 0; }, 60));
  EXPECT_GT(car.runtime.Action.A, 0);
  EXPECT_DOUBLE_EQ(c.stay_prop, 1);
}

// A queue stops at a red signal and drives through when it turns green.
TEST(VehicleScenarioTest, RedSignalStopsTheQueueAtTheStopLineAndGreenReleasesIt) {
  QuietOptions quiet;
  DrivingFixture f;
  map::testing::FourWayJunctionOptions options;
  options.road_length = 200;
  options.fixed_program = true;
  options.green_time = 40;
  options.yellow_time = 3;
  // From the north arm straight on to the south arm; north-south is red
  // while east-west has its green and yellow (43 s).
  const int32_t in_lane = map::testing::FourWayRoadLaneId(map::testing::FourWayInRoadId(1), 0);
  const int32_t out_lane = map::testing::FourWayRoadLaneId(map::testing::FourWayOutRoadId(3), 0);
  const int32_t junction_lane =
      map::testing::FourWayJunctionLaneId(1, map::testing::FourWayTurn::kStraight, 0);
  f.Build(map::testing::FourWayJunctionMap(options),
          {CarRecord(1, in_lane, 60, out_lane, 150), CarRecord(2, in_lane, 5, out_lane, 150, 2)});
  Person& first = f.person(1);
  Person& second = f.person(2);
  const map::Lane* approach = f.lane(in_lane);
  for (int i = 0; i < 38; ++i) f.Step();
  ASSERT_EQ(f.lane(junction_lane)->Light().first, city::map::v2::LIGHT_STATE_RED);
  ASSERT_TRUE(f.Driving(1));
  ASSERT_TRUE(f.Driving(2));
  EXPECT_EQ(first.runtime.Lane, approach);
  EXPECT_EQ(second.runtime.Lane, approach);
  EXPECT_LT(first.runtime.V, 0.1);
  EXPECT_LT(second.runtime.V, 0.1);
  // Stop line at the lane's end: the first car waits there, within its
  // standstill gap plus 2 m and a little more.
  const double stop_line = approach->Length();
  EXPECT_LT(first.runtime.S, stop_line);
  EXPECT_GT(first.runtime.S, stop_line - first.vehicle.Controller.min_gap - 2 - 2);
  EXPECT_GT(Gap(second, first), 0);
  EXPECT_LT(Gap(second, first), 3 * second.vehicle.Controller.min_gap);

  ASSERT_TRUE(f.StepUntil(
      [&] { return f.lane(junction_lane)->Light().first == city::map::v2::LIGHT_STATE_GREEN; },
      60));
  ASSERT_TRUE(f.StepUntil([&] { return second.runtime.Lane == f.lane(junction_lane); }, 30))
      << "the queue was not released";
  ASSERT_TRUE(f.StepUntil([&] { return !f.Driving(1) && !f.Driving(2); }, 60));
  EXPECT_EQ(first.runtime.Lane, f.lane(out_lane));
  EXPECT_EQ(second.runtime.Lane, f.lane(out_lane));
}

// MOBIL: behind a slow car with the left lane free the fast car changes
// lanes; it never does while a car beside or just behind it in the left
// lane would have to brake hard for it, nor into a closed lane.
TEST(VehicleScenarioTest, MobilChangesLanesWhereTheGainIsClearAndNotWhereUnsafeOrClosed) {
  QuietOptions quiet;
  city::person::v2::VehicleAttribute slow = testing::TestCarAttribute();
  slow.set_max_speed(2);  // perturbed by at most 5 m/s: below 7 m/s
  TwoRoadOptions options;
  options.first_length = 1000;
  options.max_speed = 20;
  struct Case {
    const char* name;
    bool neighbour;
    bool closed;  // the left lane is closed: no change at all
  } cases[] = {{"left lane free", false, false},
               {"a car beside in the left lane", true, false},
               {"left lane closed", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DrivingFixture f;
    std::vector<city::person::v2::Person> records = {
        // The slow car and the car beside end on this road: a car on its
        // last road changes lanes only to reach its end lane.
        CarRecord(1, RoadLane(1, 1), 100, RoadLane(1, 1), 950, 0, slow),
        CarRecord(2, RoadLane(1, 1), 30, RoadLane(2, 1), 250)};
    // Same parameters as the fast car, its front 2 m behind the fast car's.
    if (c.neighbour) records.push_back(CarRecord(3, RoadLane(1, 0), 28, RoadLane(1, 0), 950));
    f.Build(TwoRoadMap(options), records);
    if (c.closed) f.lane(RoadLane(1, 0))->SetRestriction(true);
    Person& fast = f.person(2);
    const Person& slow_car = f.person(1);
    const map::Lane* left = f.lane(RoadLane(1, 0));
    bool changed = false;
    for (int i = 0; i < 60 && !changed; ++i) {
      f.Step();
      if (fast.runtime.Lane == left && fast.snapshot.Lane != left) {
        changed = true;
        if (c.neighbour) {
          const Person& beside = f.person(3);
          // The car in the left lane was ahead of the fast car when it changed.
          EXPECT_GT(beside.snapshot.S - beside.vehicle.Length, fast.snapshot.S)
              << "changed in front of a car beside it";
        }
      }
      if (fast.runtime.Lane == slow_car.runtime.Lane) {
        ASSERT_GT(Gap(fast, slow_car), 0) << "ran into the slow car";
      }
    }
    EXPECT_EQ(changed, !c.closed) << "lane change behind a slow car";
  }
}

// Through a town of three by three junctions with signals, stopping 20 s on
// the way, to the trip's end; the trip row is written.
TEST(VehicleScenarioTest, CarCompletesAMultiJunctionRouteWithAStopAndParks) {
  citygen::GridCityOptions grid;
  grid.rows = 3;
  grid.cols = 3;
  grid.block = 200;
  grid.aois = false;
  citygen::GridLayout layout;
  const city::map::v2::Map map = citygen::MakeGridCity(grid, &layout);
  const citygen::GridRoad& start_road = layout.Road(0, 0, 0);  // east from (0, 0)
  const citygen::GridRoad& stop_road = layout.Road(0, 1, 0);   // east from (0, 1)
  const citygen::GridRoad& end_road = layout.Road(1, 2, 1);    // north from (1, 2)
  city::person::v2::Person record =
      CarRecord(1, start_road.driving.back(), 10, end_road.driving.back(), 60);
  city::trip::v2::TripStop* stop = record.mutable_schedules(0)->mutable_trips(0)->add_trip_stops();
  stop->mutable_lane_position()->set_lane_id(stop_road.driving.back());
  stop->mutable_lane_position()->set_s(80);
  stop->set_duration(20);
  DrivingFixture f;
  f.Build(map, {record});
  Person& car = f.person(1);
  const map::Lane* stop_lane = f.lane(stop_road.driving.back());
  // Every prepare publishes the whole state, also when it copies only the
  // part a drive writes (the action is cleared for the next decision).
  int published = 0;
  f.after_prepare = [&] {
    PersonState expected = car.runtime;
    expected.Action = car.snapshot.Action;
    ASSERT_EQ(ToString(car.snapshot), ToString(expected)) << "step " << f.step;
    ++published;
  };
  int stood = 0;
  bool drove = false;
  for (int i = 0; i < 900 && !(drove && car.runtime.Status == STATUS_SLEEP); ++i) {
    f.Step();
    drove = drove || f.Driving(1);
    if (car.runtime.CurrentParkingPosition.has_value()) {
      ++stood;
      EXPECT_EQ(car.runtime.Lane, stop_lane);
      EXPECT_DOUBLE_EQ(car.runtime.S, 80);
      EXPECT_EQ(car.runtime.V, 0);
    }
  }
  ASSERT_EQ(car.runtime.Status, STATUS_SLEEP);
  EXPECT_GT(published, 60);
  EXPECT_GE(stood, 19);
  EXPECT_LE(stood, 21);
  EXPECT_EQ(car.runtime.Lane, f.lane(end_road.driving.back()));
  EXPECT_DOUBLE_EQ(car.runtime.S, 60);
  EXPECT_TRUE(stop_lane->ParkingVehicles().empty());
  const std::vector<TripLifetime> rows = f.world.trip_log.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, 1);
  EXPECT_EQ(rows[0].mode, "drive");
  // Two blocks east and one north at least, less the start and end offsets.
  EXPECT_GT(rows[0].distance, 3 * 200 - 200);
  EXPECT_LT(rows[0].distance, 5 * 200);
  EXPECT_GT(rows[0].end_time, rows[0].start_time + 20);
}

}  // namespace
}  // namespace veloria::person
