// What persons bring to the collision avoidance: a walker's disc (its
// radius by model, option and label; its target ahead, or behind when it
// turns back from a crossing it cannot finish), the discs along a vehicle,
// and the number of sub-steps of a step.

#include "person/pedestrian/walking_agents.h"

#include <cmath>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "map/lane.h"
#include "map/lane_manager.h"
#include "person/pedestrian/collision_avoidance.h"
#include "person/person.h"
#include "car_attribute.h"
#include "world_fixture.h"
#include "../map/four_way_junction.h"

namespace veloria::person {
namespace {

namespace pb = city::person::v2;
using map::testing::FourWayCrosswalkId;
using map::testing::FourWayOutRoadId;
using map::testing::FourWayWalkingLaneId;

constexpr auto kForward = city::routing::v2::MOVING_DIRECTION_FORWARD;

std::unique_ptr<Person> MakePerson(const World& world, int32_t home_lane,
                                   const std::map<std::string, std::string>& labels = {},
                                   const std::string& model = "", double length = 4.5,
                                   double width = 1.8) {
  pb::Person record;
  record.set_id(3);
  record.mutable_home()->mutable_lane_position()->set_lane_id(home_lane);
  *record.mutable_vehicle_attribute() = testing::TestCityCarAttribute();
  record.mutable_vehicle_attribute()->set_length(length);
  record.mutable_vehicle_attribute()->set_width(width);
  for (const auto& [k, v] : labels) (*record.mutable_labels())[k] = v;
  if (!model.empty()) record.mutable_pedestrian_attribute()->set_model(model);
  return Person::Create(&world, record);
}

TEST(WalkingAgentsTest, RadiusComesFromModelOptionAndLabels) {
  testing::WorldFixture fx;
  fx.Build(map::testing::FourWayJunctionMap());
  const int32_t lane = FourWayCrosswalkId(0);
  struct Case {
    const char* name;
    std::map<std::string, std::string> labels;
    std::string model;
    double radius;
  };
  const std::vector<Case> cases = {
      {"default", {}, "", 0.3},
      {"pair", {}, "walk+walk", 0.5},
      {"label", {{"orca.ped_radius", "0.45"}}, "", 0.45},
      {"pair label", {{"orca.2ped_radius", "0.8"}, {"orca.ped_radius", "0.45"}}, "a+b", 0.8},
      {"pair ignores the single label", {{"orca.ped_radius", "0.45"}}, "a+b", 0.5},
      {"not a number", {{"orca.ped_radius", "wide"}}, "", 0.3},
      {"trailing text", {{"orca.2ped_radius", "0.7m"}}, "a+b", 0.5},
  };
  for (const Case& c : cases) {
    auto p = MakePerson(fx.world, lane, c.labels, c.model);
    EXPECT_DOUBLE_EQ(WalkingRadius(*p), c.radius) << c.name;
  }
}

TEST(WalkingAgentsTest, VehicleDiscsLieAlongTheBody) {
  testing::WorldFixture fx;
  fx.Build(map::testing::FourWayJunctionMap());
  struct Case {
    double length, width, v;
    size_t discs;
    double radius;
  };
  for (const Case& c : {Case{4.5, 1.8, 1, 3, 1.2727922061357855},
                        Case{4.5, 1.8, 10, 3, 1.9091883092036783},
                        Case{12, 2.5, 0, 5, 1.7677669529663689},
                        Case{4, 2.2, 0, 3, std::sqrt(2.0) * 1.1}}) {
    auto p = MakePerson(fx.world, FourWayCrosswalkId(0), {}, "", c.length, c.width);
    p->snapshot.Status = pb::STATUS_DRIVING;
    p->snapshot.XYZ = {100, 50, 0};
    p->snapshot.Direction = std::numbers::pi / 2;  // north: the front is the top end
    p->snapshot.V = c.v;
    std::vector<OrcaAgent> discs;
    NewOrcaAgentsByVehicle(*p, discs);
    ASSERT_EQ(discs.size(), c.discs) << c.length;
    double lowest = 1e9, highest = -1e9;
    for (const OrcaAgent& d : discs) {
      EXPECT_DOUBLE_EQ(d.r, c.radius);
      EXPECT_DOUBLE_EQ(d.s, 25.0 / 18);
      EXPECT_EQ(d.v, Vec2{});
      EXPECT_TRUE(d.is_vehicle_disc);
      EXPECT_NEAR(d.p.x, 100, 1e-9);
      lowest = std::min(lowest, d.p.y);
      highest = std::max(highest, d.p.y);
    }
    // Centred on the body, which ends at the front.
    EXPECT_NEAR((lowest + highest) / 2, 50 - c.length / 2, 1e-9);
  }
}

TEST(WalkingAgentsTest, SubStepsFollowTheStepLength) {
  for (auto [dt, steps] : {std::pair{1.0, 10}, std::pair{0.5, 5}, std::pair{0.05, 1},
                           std::pair{0.1, 1}, std::pair{0.25, 2}}) {
    EXPECT_EQ(CollisionAvoidance::SubSteps(dt), steps) << dt;
  }
}

// A walker on a 16 m crosswalk whose light turns red soon: too far from
// its end to make it at its speed, it hurries, and turns back only while
// it is still near where it stepped on and could not make it even
// hurrying.
TEST(WalkingAgentsTest, TurnsBackFromACrossingItCannotFinishOnlyNearItsStart) {
  testing::WorldFixture fx;
  fx.ctx.mutable_runtime_config().C.enable_collision_avoidance = true;
  fx.Build(map::testing::FourWayJunctionMap({.driving_lanes = 2}));
  map::Lane* crosswalk = fx.world.lanes().Get(FourWayCrosswalkId(0));
  map::Lane* beyond = fx.world.lanes().Get(FourWayWalkingLaneId(FourWayOutRoadId(1)));
  ASSERT_NEAR(crosswalk->Length(), 16, 1e-9);
  struct Case {
    double s;
    double green_left;
    bool turns_back;
  };
  for (const Case& c : {Case{2, 3, true}, Case{8, 3, false}, Case{2, 6, false}}) {
    crosswalk->SetLight(city::map::v2::LIGHT_STATE_GREEN, c.green_left);
    auto p = MakePerson(fx.world, crosswalk->ID());
    city::routing::v2::Journey journey;
    journey.set_type(city::routing::v2::JOURNEY_TYPE_WALKING);
    for (const map::Lane* lane : {crosswalk, beyond}) {
      auto* segment = journey.mutable_walking()->add_route();
      segment->set_lane_id(lane->ID());
      segment->set_moving_direction(kForward);
    }
    p->route().Pedestrian().ProcessInputJourney(journey, RoutePositionOnLane(crosswalk, c.s),
                                                RoutePositionOnLane(beyond, 5));
    p->pedestrian.WalkingSpeed = 1.3;
    p->runtime.Status = pb::STATUS_WALKING;
    p->runtime.Lane = crosswalk;
    p->runtime.S = c.s;
    p->runtime.XYZ = crosswalk->GetPositionByS(c.s);
    p->snapshot = p->runtime;
    const OrcaAgent agent = BeforeOrcaUpdatePedestrian(*p);
    // Its preferred velocity along the crosswalk's direction.
    const double heading = crosswalk->GetDirectionByS(c.s).Direction;
    const double along = agent.t.x * std::cos(heading) + agent.t.y * std::sin(heading);
    EXPECT_EQ(along < 0, c.turns_back) << c.s;
    EXPECT_DOUBLE_EQ(agent.s, 2 * 1.3) << c.s;  // hurrying either way
    EXPECT_NEAR(Length(agent.t), agent.s, 1e-9);
  }
}

}  // namespace
}  // namespace veloria::person
