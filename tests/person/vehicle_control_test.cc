// Driving under outside control and at the edges of a drive: a remote
// driver's environment and actions, remote action records, mandatory lane
// changes for a turn (by the default and the "earliest" model), the micro
// statistics of a step and the day's last step.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "../map/four_way_junction.h"
#include "map/road.h"
#include "person/vehicle/driving.h"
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

// Plays the outside program: keeps what it is shown, answers with a fixed
// acceleration.
class FixedAccelerationDriver : public IRemoteDriver {
 public:
  explicit FixedAccelerationDriver(double a) : a_(a) {}
  DriveAction ExchangeAction(int32_t vehicle_id, city::person::v2::VehicleEnv env) override {
    ids.push_back(vehicle_id);
    last_env = std::move(env);
    DriveAction action;
    action.A = a_;
    action.LCYawOverwrite = 0;
    return action;
  }
  city::routing::v2::Journey ExchangeRoute(int32_t, city::person::v2::VehicleEnv) override {
    ADD_FAILURE() << "no route was asked for";
    return {};
  }

  std::vector<int32_t> ids;
  city::person::v2::VehicleEnv last_env;

 private:
  double a_;
};

TEST(VehicleControlTest, RemoteDriverSeesTheEnvironmentAndItsAccelerationIsTakenWhole) {
  QuietOptions quiet;
  DrivingFixture f;
  TwoRoadOptions options;
  options.lanes = 1;
  options.first_length = 60;
  f.Build(TwoRoadMap(options), {CarRecord(1, RoadLane(1, 0), 50, RoadLane(2, 0), 250),
                                CarRecord(2, RoadLane(1, 0), 20, RoadLane(2, 0), 250)});
  ASSERT_TRUE(f.StepUntil([&] { return f.Driving(1) && f.Driving(2); }, 10));
  FixedAccelerationDriver driver(1);
  f.remote = &driver;
  f.controlled_id = 2;
  const Person& car = f.person(2);
  const Person& leader = f.person(1);
  const double gap = leader.runtime.S - leader.vehicle.Length - car.runtime.S;
  f.Step();
  ASSERT_EQ(driver.ids, std::vector<int32_t>{2});
  const city::person::v2::VehicleEnv& env = driver.last_env;
  EXPECT_EQ(env.id(), 2);
  ASSERT_EQ(env.observed_vehicles_size(), 1);
  EXPECT_EQ(env.observed_vehicles(0).id(), 1);
  EXPECT_EQ(env.observed_vehicles(0).relation(), city::person::v2::VEHICLE_RELATION_AHEAD);
  EXPECT_DOUBLE_EQ(env.observed_vehicles(0).relative_distance(), gap);
  // 40 m to the junction, within the 50 m view of a standing car.
  ASSERT_GE(env.observed_lanes_size(), 1);
  EXPECT_EQ(env.observed_lanes(0).id(), JunctionLane(0));
  EXPECT_EQ(env.journey().driving().road_ids_size(), 2);
  for (int i = 0; i < 2; ++i) f.Step();
  EXPECT_DOUBLE_EQ(car.runtime.V, 3);  // +1 m/s a step, no noise and no clamping
  EXPECT_DOUBLE_EQ(car.runtime.Action.A, 1);
  EXPECT_EQ(driver.ids.size(), 3u);
}

// Answers with the actions of a script, one per step.
class ScriptedDriver : public IRemoteDriver {
 public:
  DriveAction ExchangeAction(int32_t, city::person::v2::VehicleEnv) override {
    if (calls >= script.size()) {
      ADD_FAILURE() << "the script has ended";
      return {};
    }
    return script[calls++];
  }
  city::routing::v2::Journey ExchangeRoute(int32_t, city::person::v2::VehicleEnv) override {
    ADD_FAILURE() << "no route was asked for";
    return {};
  }

  std::vector<DriveAction> script;
  size_t calls = 0;
};

DriveAction Act(double a, double yaw, map::Lane* target = nullptr) {
  DriveAction action;
  action.A = a;
  action.LCYawOverwrite = yaw;
  action.LCTarget = target;
  return action;
}

// A change starts without lateral progress, moves sideways by the yaw,
// holds a node in both lanes in its first half, reverses towards the lane
// it came from (ratio r becomes 1 - r) and finishes there.
TEST(VehicleControlTest, LaneChangeStartsMovesSidewaysReversesAndFinishes) {
  QuietOptions quiet;
  DrivingFixture f;
  TwoRoadOptions options;
  options.first_length = 500;
  f.Build(TwoRoadMap(options), {CarRecord(1, RoadLane(1, 1), 20, RoadLane(2, 1), 250)});
  ASSERT_TRUE(f.StepUntil([&] { return f.Driving(1); }, 10));
  map::Lane* left = f.lane(RoadLane(1, 0));
  map::Lane* right = f.lane(RoadLane(1, 1));
  ScriptedDriver driver;
  driver.script = {Act(2, 0),           Act(0, 0, left), Act(0, 0.2),
                   Act(0, -0.2, right), Act(0, 0.5),     Act(0, 0)};
  f.remote = &driver;
  f.controlled_id = 1;
  const Person& car = f.person(1);
  auto listed = [](const map::Lane* lane) {
    return lane->FirstVehicle() != nullptr && lane->FirstVehicle()->Value->ID() == 1;
  };

  f.Step();  // 0 -> 2 m/s
  ASSERT_DOUBLE_EQ(car.runtime.V, 2);
  f.Step();  // the change starts
  EXPECT_EQ(car.runtime.Lane, left);
  ASSERT_TRUE(car.runtime.LC.IsLC);
  EXPECT_EQ(car.runtime.LC.ShadowLane, right);
  EXPECT_DOUBLE_EQ(car.runtime.LC.CompletedRatio, 0);
  f.Step();  // sideways: mean yaw 0.1 over 2 m on 3.5 m lanes
  const double ratio = std::sin(0.1) * 2 / 3.5;
  EXPECT_NEAR(car.runtime.LC.CompletedRatio, ratio, 1e-12);
  EXPECT_TRUE(listed(left));
  EXPECT_TRUE(listed(right)) << "no shadow in the lane being left";
  f.Step();  // back towards the right lane (mean yaw 0: no sideways move)
  EXPECT_EQ(car.runtime.Lane, right);
  ASSERT_TRUE(car.runtime.LC.IsLC);
  EXPECT_EQ(car.runtime.LC.ShadowLane, left);
  EXPECT_NEAR(car.runtime.LC.CompletedRatio, 1 - ratio, 1e-12);
  f.Step();  // mean yaw 0.15 finishes it
  EXPECT_FALSE(car.runtime.LC.IsLC);
  EXPECT_EQ(car.runtime.Lane, right);
  f.Step();
  EXPECT_TRUE(listed(right));
  EXPECT_FALSE(listed(left));
  EXPECT_EQ(driver.calls, 6u);
}

// What an outside program sends cannot stop the city: a target that is not a
// neighbour lane is refused, a non-finite acceleration or yaw is not used.
TEST(VehicleControlTest, BadRemoteActionsAreRefused) {
  QuietOptions quiet;
  DrivingFixture f;
  f.Build(TwoRoadMap(), {CarRecord(1, RoadLane(1, 1), 20, RoadLane(2, 1), 250)});
  ASSERT_TRUE(f.StepUntil([&] { return f.Driving(1); }, 10));
  map::Lane* right = f.lane(RoadLane(1, 1));
  ScriptedDriver driver;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  driver.script = {Act(2, 0), Act(nan, 0, f.lane(RoadLane(2, 0))), Act(kInf, nan, right),
                   Act(0, 0, f.lane(JunctionLane(0)))};
  f.remote = &driver;
  f.controlled_id = 1;
  const Person& car = f.person(1);
  f.Step();
  for (int i = 0; i < 3; ++i) {
    f.Step();
    EXPECT_EQ(car.runtime.Lane, right) << "step " << i;
    EXPECT_FALSE(car.runtime.LC.IsLC) << "step " << i;
    EXPECT_DOUBLE_EQ(car.runtime.V, 2) << "step " << i;
    EXPECT_DOUBLE_EQ(car.runtime.S, 20 + 1 + 2 * (i + 1)) << "step " << i;
  }
}

// An outside driver's acceleration is held to the car's limits, as the
// car's own decision is: 10 m/s2 to a car whose maximum is 3, -30 to its
// braking maximum.
TEST(VehicleControlTest, RemoteAccelerationIsClampedToTheCarsLimits) {
  QuietOptions quiet;
  DrivingFixture f;
  f.Build(TwoRoadMap(), {CarRecord(1, RoadLane(1, 1), 20, RoadLane(2, 1), 250)});
  ASSERT_TRUE(f.StepUntil([&] { return f.Driving(1); }, 10));
  ScriptedDriver driver;
  driver.script = {Act(10, 0), Act(10, 0), Act(-30, 0)};
  f.remote = &driver;
  f.controlled_id = 1;
  const Person& car = f.person(1);
  const double max_a = car.VehicleAttr().max_acceleration();
  const double max_braking = car.VehicleAttr().max_braking_acceleration();
  ASSERT_EQ(max_a, 3);
  for (int i = 0; i < 2; ++i) {
    const double v0 = car.runtime.V;
    f.Step();
    EXPECT_DOUBLE_EQ(car.runtime.Action.A, max_a) << "step " << i;
    EXPECT_DOUBLE_EQ(car.runtime.V, v0 + max_a) << "step " << i;
  }
  f.Step();
  EXPECT_DOUBLE_EQ(car.runtime.Action.A, max_braking);
  EXPECT_EQ(car.runtime.V, 0);
}

TEST(VehicleControlTest, RemoteActionRecords) {
  DrivingFixture f;
  f.Build(TwoRoadMap(), {});
  const map::LaneManager& lanes = f.world.network->lanes();
  city::person::v2::VehicleAction record;
  record.set_acc(-2);
  record.set_angle(0.1);
  Result<DriveAction> plain = NewActionFromPb(record, lanes);
  ASSERT_TRUE(plain.ok());
  EXPECT_DOUBLE_EQ(plain->A, -2);
  EXPECT_EQ(plain->LCTarget, nullptr);
  EXPECT_EQ(plain->LCYawOverwrite, std::optional<double>(0.1));
  record.set_lc_target_id(RoadLane(1, 0));
  Result<DriveAction> change = NewActionFromPb(record, lanes);
  ASSERT_TRUE(change.ok());
  EXPECT_EQ(change->LCTarget, f.lane(RoadLane(1, 0)));
  record.set_lc_target_id(4242);
  Result<DriveAction> unknown = NewActionFromPb(record, lanes);
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().find("4242"), std::string::npos) << unknown.error();
}

// A car on the right lane that turns left must move to the left lane: by
// default when the lane's end comes close, with "earliest" at once.
TEST(VehicleControlTest, MandatoryChangeForALeftTurn) {
  struct Case {
    const char* model;
    double min_s, max_s;  // where on the approach the change starts
  } cases[] = {{"mobil", 80, 150}, {"earliest", 30, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    QuietOptions quiet;
    DrivingFixture f;
    f.world.ctx.mutable_runtime_config().C.lane_change_model = c.model;
    map::testing::FourWayJunctionOptions options;
    options.driving_lanes = 2;
    options.road_length = 200;
    options.fixed_program = true;
    options.green_time = 60;
    using map::testing::FourWayInRoadId;
    using map::testing::FourWayOutRoadId;
    using map::testing::FourWayRoadLaneId;
    const int32_t right = FourWayRoadLaneId(FourWayInRoadId(0), 1);
    const int32_t left = FourWayRoadLaneId(FourWayInRoadId(0), 0);
    const int32_t end = FourWayRoadLaneId(FourWayOutRoadId(3), 0);
    f.Build(map::testing::FourWayJunctionMap(options), {CarRecord(1, right, 30, end, 100)});
    Person& car = f.person(1);
    std::optional<double> change_s;
    bool turned = false;
    for (int i = 0; i < 80 && !(turned && car.runtime.Status == STATUS_SLEEP); ++i) {
      f.Step();
      if (!change_s && car.runtime.Lane == f.lane(left)) change_s = car.snapshot.S;
      turned = turned || car.runtime.Lane == f.lane(map::testing::FourWayJunctionLaneId(
                                                 0, map::testing::FourWayTurn::kLeft, 0));
    }
    ASSERT_TRUE(change_s.has_value()) << "never moved to the left lane";
    EXPECT_GE(*change_s, c.min_s);
    EXPECT_LE(*change_s, c.max_s);
    EXPECT_TRUE(turned);
    EXPECT_EQ(car.runtime.Status, STATUS_SLEEP);
    EXPECT_EQ(car.runtime.Lane, f.lane(end));
  }
}

// Too close to the junction to reach the turn lane: with going astray on
// the car leaves its route through a junction lane of its own lane; no road
// leads back from there, so it ends halfway along the road it reached.
TEST(VehicleControlTest, GoingAstrayWhenTheTurnLaneCannotBeReached) {
  QuietOptions quiet;
  DrivingFixture f;
  f.world.ctx.mutable_runtime_config().C.enable_go_astray = true;
  map::testing::FourWayJunctionOptions options;
  options.driving_lanes = 2;
  options.road_length = 200;
  options.fixed_program = true;
  options.green_time = 60;
  using map::testing::FourWayInRoadId;
  using map::testing::FourWayOutRoadId;
  using map::testing::FourWayRoadLaneId;
  const int32_t right = FourWayRoadLaneId(FourWayInRoadId(0), 1);
  const int32_t end = FourWayRoadLaneId(FourWayOutRoadId(3), 0);
  f.Build(map::testing::FourWayJunctionMap(options), {CarRecord(1, right, 195, end, 100)});
  Person& car = f.person(1);
  int32_t astray = 0;
  bool drove = false;
  for (int i = 0; i < 60 && !(drove && car.runtime.Status == STATUS_SLEEP); ++i) {
    f.Step();
    drove = drove || f.Driving(1);
    astray = std::max(astray, car.runtime.TripStat.NumGoAstray);
  }
  ASSERT_EQ(car.runtime.Status, STATUS_SLEEP);
  EXPECT_EQ(astray, 1);
  const map::Road* road = car.runtime.Lane->ParentRoad();
  ASSERT_NE(road, nullptr);
  EXPECT_TRUE(road->ID() == FourWayOutRoadId(2) || road->ID() == FourWayOutRoadId(1))
      << "ended on road " << road->ID();
  EXPECT_DOUBLE_EQ(car.runtime.S, car.runtime.Lane->Length() / 2);
  ASSERT_EQ(f.world.trip_log.rows().size(), 1u);
}

// Two AUTO cars closer than 10 m form a platoon: the follower keeps no time
// headway. Further apart, or without platoons, it keeps its own.
TEST(VehicleControlTest, PlatoonOfAutomatedCars) {
  struct Case {
    const char* name;
    bool enabled;
    double gap;
    bool platoon;
  } cases[] = {{"8 m", true, 8, true}, {"12 m", true, 12, false}, {"disabled", false, 8, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuietOptions quiet;
    DrivingFixture f;
    f.world.ctx.mutable_runtime_config().C.enable_platoon = c.enabled;
    std::vector<city::person::v2::Person> records = {
        CarRecord(1, RoadLane(1, 0), 20 + 5 + c.gap, RoadLane(2, 0), 250),
        CarRecord(2, RoadLane(1, 0), 20, RoadLane(2, 0), 250)};
    for (auto& record : records) (*record.mutable_labels())["auto"] = "";
    f.Build(TwoRoadMap(), records);
    ASSERT_TRUE(f.StepUntil([&] { return f.Driving(1) && f.Driving(2); }, 10));
    f.Step();
    const VehicleController& follower = f.person(2).vehicle.Controller;
    EXPECT_EQ(follower.control_type, VehicleControlType::kAuto);
    EXPECT_EQ(follower.headway, c.platoon ? 0 : follower.attr_headway);
  }
}

// A pedestrian crossing in front of the car is followed as a standing
// obstacle; once it has crossed the car drives on.
TEST(VehicleControlTest, CrossingPedestrianStopsTheCar) {
  QuietOptions quiet;
  DrivingFixture f;
  TwoRoadOptions options;
  options.lanes = 1;
  f.Build(TwoRoadMap(options), {CarRecord(1, RoadLane(1, 0), 5, RoadLane(2, 0), 250)});
  map::Lane* lane = f.lane(RoadLane(1, 0));
  const Person& car = f.person(1);
  const double crossing = 80;
  for (int i = 0; i < 40; ++i) {
    lane->AddBlockingPedestrian(map::Obstacle{crossing});
    f.Step();
    ASSERT_LT(car.runtime.S, crossing) << "drove through the pedestrian";
  }
  EXPECT_EQ(car.runtime.V, 0);
  EXPECT_GT(car.runtime.S, crossing - 2 * car.vehicle.Controller.min_gap);
  ASSERT_TRUE(f.StepUntil([&] { return car.runtime.S > crossing; }, 20));
}

TEST(VehicleControlTest, MicroStatisticsOfAStepBehindALeader) {
  QuietOptions quiet;
  DrivingFixture f;
  f.world.ctx.mutable_runtime_config().C.vehicle_micro_statistics = core::TimeWindow{0, 10};
  f.Build(TwoRoadMap(), {CarRecord(1, RoadLane(1, 0), 50, RoadLane(2, 0), 250),
                         CarRecord(2, RoadLane(1, 0), 20, RoadLane(2, 0), 250)});
  ASSERT_TRUE(f.StepUntil([&] { return f.Driving(1) && f.Driving(2); }, 10));
  const Person& car = f.person(2);
  // Every prepare publishes the statistic of the last step (the files are
  // written from the published state).
  int published = 0;
  f.after_prepare = [&] {
    EXPECT_EQ(car.snapshot.Statistic.Time, car.runtime.Statistic.Time) << "step " << f.step;
    EXPECT_EQ(car.snapshot.Statistic.V, car.runtime.Statistic.V) << "step " << f.step;
    ++published;
  };
  for (int i = 0; i < 3; ++i) f.Step();
  EXPECT_EQ(published, 3);
  f.after_prepare = nullptr;
  const double v = car.snapshot.V;  // the speed the step started with
  ASSERT_GT(v, 0);
  const VehicleStatistic& stat = car.runtime.Statistic;
  EXPECT_DOUBLE_EQ(stat.V, v);
  EXPECT_DOUBLE_EQ(stat.A, car.runtime.Action.A);
  EXPECT_DOUBLE_EQ(stat.Distance, car.runtime.Action.AheadVDistance);
  EXPECT_GT(stat.Distance, 0);
  EXPECT_DOUBLE_EQ(stat.Headway, stat.Distance / v);
  EXPECT_DOUBLE_EQ(stat.Time, f.step - 1);
  EXPECT_DOUBLE_EQ(stat.X, car.runtime.XYZ.X);
  // Outside the window nothing is written.
  f.world.ctx.mutable_runtime_config().C.vehicle_micro_statistics = core::TimeWindow{0, 1};
  const VehicleStatistic before = car.runtime.Statistic;
  f.Step();
  EXPECT_DOUBLE_EQ(car.runtime.Statistic.Time, before.Time);
}

TEST(VehicleControlTest, TheLastStepEndsEveryDriveWithItsTripRow) {
  QuietOptions quiet;
  DrivingFixture f;
  f.Build(TwoRoadMap(), {CarRecord(1, RoadLane(1, 0), 50, RoadLane(2, 0), 250),
                         CarRecord(2, RoadLane(1, 1), 20, RoadLane(2, 1), 250)});
  ASSERT_TRUE(f.StepUntil([&] { return f.Driving(1) && f.Driving(2); }, 10));
  for (int i = 0; i < 3; ++i) f.Step();
  f.world.ctx.mutable_clock().END_STEP = f.step + 1;
  f.Step();
  for (int32_t id : {1, 2}) {
    const Person& car = f.person(id);
    EXPECT_TRUE(car.runtime.IsTripEnd) << id;
    EXPECT_FALSE(car.vehicle.OnLanes()) << id;
  }
  const std::vector<TripLifetime> rows = f.world.trip_log.rows();
  ASSERT_EQ(rows.size(), 2u);
  for (const TripLifetime& row : rows) {
    EXPECT_EQ(row.mode, "drive");
    EXPECT_GT(row.distance, 0);
  }
  // The lanes let the vehicles go at their next prepare.
  f.world.network->PrepareLanesAndLights();
  EXPECT_EQ(f.lane(RoadLane(1, 0))->FirstVehicle(), nullptr);
  EXPECT_EQ(f.lane(RoadLane(1, 1))->FirstVehicle(), nullptr);
}

}  // namespace
}  // namespace veloria::person
