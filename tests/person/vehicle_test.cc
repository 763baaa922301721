// The figures of driving: the Intelligent Driver Model, the integration of
// an acceleration over a step, the lane-change yaw, the merging of
// proposals; and a single car accelerating from rest on a straight road,
// step by step.

#include "person/vehicle/vehicle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "person/vehicle/driving.h"
#include "person/vehicle/motion_math.h"
#include "two_road_map.h"
#include "vehicle_fixture.h"

namespace veloria::person {
namespace {

using testing::CarRecord;
using testing::DrivingFixture;
using testing::QuietOptions;

VehicleController TestController() {
  VehicleController c;
  c.max_a = 3;
  c.usual_braking_a = -4.5;
  c.max_braking_a = -10;
  return c;
}

TEST(IdmTest, Figures) {
  const VehicleController c = TestController();
  struct Case {
    const char* name;
    double v, v0, vl, gap, s0, t;
    double want;
  } cases[] = {
      {"standing, nothing ahead: full acceleration", 0, 20, kInf, kInf, 2, 1.5, 3},
      {"free at the desired speed: none", 20, 20, kInf, kInf, 2, 1.5, 0},
      {"half the desired speed, free", 10, 20, kInf, kInf, 2, 1.5, 3 * (1 - 1.0 / 16)},
      {"closing in on a slower leader", 10, 20, 5, 20, 2, 1.5, -1.4372774566936406},
      {"leader at gap 0: hardest braking", 10, 20, 10, 0, 2, 1.5, -10},
      {"overlapping leader: hardest braking", 0, 20, 0, -1, 2, 1.5, -10},
      {"far too close: clamped to the hardest braking", 20, 20, 0, 5, 2, 1.5, -10},
  };
  for (const Case& k : cases) {
    EXPECT_NEAR(c.FollowImpl(k.v, k.v0, k.vl, k.gap, k.s0, k.t), k.want, 1e-9) << k.name;
  }
}

TEST(MotionMathTest, IntegrationStopsWhereTheSpeedReachesZero) {
  const SpeedStep braking = IntegrateSpeed(10, -4, 3);
  EXPECT_DOUBLE_EQ(braking.v, 0);
  EXPECT_DOUBLE_EQ(braking.ds, 12.5);
  const SpeedStep accelerating = IntegrateSpeed(10, 2, 1);
  EXPECT_DOUBLE_EQ(accelerating.v, 12);
  EXPECT_DOUBLE_EQ(accelerating.ds, 11);
  const SpeedStep exact_stop = IntegrateSpeed(4, -4, 1);
  EXPECT_DOUBLE_EQ(exact_stop.v, 0);
  EXPECT_DOUBLE_EQ(exact_stop.ds, 2);
}

TEST(MotionMathTest, YawGrowsUpToItsBound) {
  EXPECT_DOUBLE_EQ(YawBound(3.5, 5), std::numbers::pi / 6);  // asin(0.7) > pi/6
  EXPECT_DOUBLE_EQ(YawBound(6, 5), std::numbers::pi / 6);
  EXPECT_DOUBLE_EQ(YawBound(2, 5), std::asin(0.4));
  // 10 m/s with a steering angle of 22 degrees, 5 m car on 3.5 m lanes, in
  // steps of 0.1 s: the yaw grows by 0.1617 rad a step until it reaches pi/6.
  const double phi = 22 * std::numbers::pi / 180;
  const double bound = YawBound(3.5, 5);
  double yaw = 0;
  for (int i = 1; i <= 3; ++i) {
    yaw = NextYaw(yaw, 1, phi, 5, bound);
    EXPECT_NEAR(yaw, i * std::tan(phi) / 2.5, 1e-12) << "step " << i;
  }
  EXPECT_DOUBLE_EQ(NextYaw(yaw, 1, phi, 5, bound), bound);
  EXPECT_DOUBLE_EQ(NextYaw(bound, 1, phi, 5, bound), bound);
  // A whole second at 10 m/s would pass the bound at once: the yaw takes the
  // bound, so the change moves sideways.
  EXPECT_DOUBLE_EQ(NextYaw(0, 10, phi, 5, bound), bound);
}

TEST(DriveActionTest, TheMostCautiousAccelerationWinsAndATargetOverrides) {
  map::Lane* left = reinterpret_cast<map::Lane*>(0x10);
  DriveAction action;
  DriveAction follow;
  follow.A = 1.5;
  action.Update(follow);
  EXPECT_DOUBLE_EQ(action.A, 1.5);
  DriveAction change;
  change.A = 2;
  change.LCTarget = left;
  change.LCPhi = 0.3;
  change.AheadVDistance = 7;
  action.Update(change);
  EXPECT_DOUBLE_EQ(action.A, 1.5);
  EXPECT_EQ(action.LCTarget, left);
  EXPECT_DOUBLE_EQ(action.LCPhi, 0.3);
  EXPECT_DOUBLE_EQ(action.AheadVDistance, -1);  // not merged
}

// From rest on a free road the car follows a = a_max (1 - (v / v0)^4) with
// v0 the lane's limit (below its own desired speed), step after step.
TEST(VehicleScenarioTest, SingleCarAcceleratesFromRestByTheIdm) {
  QuietOptions quiet;
  DrivingFixture f;
  testing::TwoRoadOptions options;
  options.lanes = 1;
  options.first_length = 1000;
  options.max_speed = 15;
  f.Build(testing::TwoRoadMap(options),
          {CarRecord(1, testing::RoadLane(1, 0), 5, testing::RoadLane(2, 0), 100)});
  ASSERT_TRUE(f.StepUntil([&] { return f.Driving(1); }, 10));
  Person& car = f.person(1);
  const VehicleController& c = car.vehicle.Controller;
  ASSERT_GT(c.max_v, 15);
  const double v0 = 15;
  double v = 0;
  double s = car.runtime.S;
  for (int i = 0; i < 20; ++i) {
    f.Step();
    const double a = c.max_a * (1 - std::pow(v / v0, 4));
    s += v + a / 2;
    v += a;
    ASSERT_TRUE(f.Driving(1));
    EXPECT_NEAR(car.runtime.V, v, 1e-9) << "step " << i;
    EXPECT_NEAR(car.runtime.Action.A, a, 1e-9) << "step " << i;
    EXPECT_NEAR(car.runtime.S, s, 1e-9) << "step " << i;
  }
  EXPECT_GT(v, 14);
  EXPECT_LT(v, 15);
}

}  // namespace
}  // namespace veloria::person
