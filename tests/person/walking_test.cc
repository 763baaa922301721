// Walking along the center lines: lane ends crossed with the excess carried
// over (forward onto backward lanes too), closed crossings waited at,
// crossings on a light that is not green walked at twice the speed, the
// end of a walk with its trip row, and the drawing offsets.

#include "person/pedestrian/walking.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "map/lane.h"
#include "map/lane_manager.h"
#include "person/person.h"
#include "car_attribute.h"
#include "world_fixture.h"
#include "../map/four_way_junction.h"
#include "../map/map_builder.h"

namespace veloria::person {
namespace {

namespace pb = city::person::v2;
using city::routing::v2::MovingDirection;
using map::testing::FourWayCrosswalkId;
using map::testing::FourWayInRoadId;
using map::testing::FourWayOutRoadId;
using map::testing::FourWayWalkingLaneId;

constexpr MovingDirection kForward = city::routing::v2::MOVING_DIRECTION_FORWARD;
constexpr MovingDirection kBackward = city::routing::v2::MOVING_DIRECTION_BACKWARD;

struct Segment {
  int32_t lane;
  MovingDirection direction;
};

// A walker put on `segments` (the first is its lane) at `s`, walking to
// `end_s` on the last segment's lane at `speed`.
std::unique_ptr<Person> MakeWalker(const World& world, const std::vector<Segment>& segments,
                                   double s, double end_s, double speed) {
  pb::Person record;
  record.set_id(7);
  record.mutable_home()->mutable_lane_position()->set_lane_id(segments.front().lane);
  *record.mutable_vehicle_attribute() = testing::TestCityCarAttribute();
  std::unique_ptr<Person> p = Person::Create(&world, record);
  city::routing::v2::Journey journey;
  journey.set_type(city::routing::v2::JOURNEY_TYPE_WALKING);
  for (const Segment& segment : segments) {
    auto* out = journey.mutable_walking()->add_route();
    out->set_lane_id(segment.lane);
    out->set_moving_direction(segment.direction);
  }
  map::Lane* first = world.lanes().Get(segments.front().lane);
  map::Lane* last = world.lanes().Get(segments.back().lane);
  p->route().Pedestrian().ProcessInputJourney(journey, RoutePositionOnLane(first, s),
                                              RoutePositionOnLane(last, end_s));
  p->pedestrian.WalkingSpeed = speed;
  p->pedestrian.TripStartTime = 0;
  p->runtime.Status = pb::STATUS_WALKING;
  p->runtime.Lane = first;
  p->runtime.S = s;
  p->runtime.IsForward = segments.front().direction == kForward;
  p->runtime.XYZ = first->GetPositionByS(s);
  p->snapshot = p->runtime;
  return p;
}

// Two walking lanes meeting at (50, 0): 1 runs east to it (50 m), 2 runs
// from (80, 0) west to it (30 m), so that a walk goes on along 2 backward.
city::map::v2::Map TwoSidewalks() {
  city::map::v2::Map m;
  map::testing::AddLane(m, 1, city::map::v2::LANE_TYPE_WALKING, {{0, 0}, {50, 0}}, 1.5, 2);
  map::testing::AddLane(m, 2, city::map::v2::LANE_TYPE_WALKING, {{80, 0}, {50, 0}}, 1.5, 2);
  return m;
}

TEST(WalkingTest, ExcessCarriesOverOntoTheNextLaneWalkedBackward) {
  testing::WorldFixture fx;
  fx.Build(TwoSidewalks());
  auto p = MakeWalker(fx.world, {{1, kForward}, {2, kBackward}}, 49.5, 0, 1.2);
  ASSERT_FALSE(UpdatePedestrian(*p, 1));
  EXPECT_EQ(p->runtime.Lane->ID(), 2);
  EXPECT_NEAR(p->runtime.S, 29.3, 1e-9);
  EXPECT_FALSE(p->runtime.IsForward);
  EXPECT_DOUBLE_EQ(p->runtime.V, 1.2);
  // Lane 2 runs west: walked backward, the heading is east.
  EXPECT_NEAR(std::cos(p->runtime.Direction), 1, 1e-9);
  // The list entry follows at the lanes' next prepare.
  fx.network->PrepareLanes();
  EXPECT_EQ(fx.world.lanes().Get(2)->Pedestrians().Len(), 1);
  EXPECT_EQ(p->pedestrian.Node().Parent(), &fx.world.lanes().Get(2)->Pedestrians());
}

TEST(WalkingTest, WalkEndsAtTheRouteEndWithItsTripRow) {
  testing::WorldFixture fx;
  fx.Build(TwoSidewalks());
  fx.SetStep(100);
  auto p = MakeWalker(fx.world, {{1, kForward}, {2, kBackward}}, 45, 25, 2);
  int steps = 0;
  while (!UpdatePedestrian(*p, 1)) {
    p->snapshot = p->runtime;
    fx.network->PrepareLanes();
    fx.SetStep(100 + ++steps);
    ASSERT_LT(steps, 20);
  }
  // 5 m to lane 1's end, then 5 m back along lane 2: 10 m in 5 steps.
  EXPECT_EQ(steps, 4);
  EXPECT_EQ(p->runtime.Lane->ID(), 2);
  EXPECT_DOUBLE_EQ(p->runtime.S, 25);
  const std::vector<TripLifetime> rows = fx.trip_log.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].mode, "walk");
  EXPECT_EQ(rows[0].id, 7);
  EXPECT_DOUBLE_EQ(rows[0].start_time, 0);
  EXPECT_DOUBLE_EQ(rows[0].end_time, 104);
  EXPECT_DOUBLE_EQ(rows[0].distance, 10);
  // Off the lists once the lanes have applied it.
  fx.network->PrepareLanes();
  EXPECT_EQ(fx.world.lanes().Get(1)->Pedestrians().Len(), 0);
  EXPECT_EQ(fx.world.lanes().Get(2)->Pedestrians().Len(), 0);
}

// The sidewalk of arm 3's incoming road leads onto crosswalk 0.
struct Crossing {
  testing::WorldFixture fx;
  map::Lane* sidewalk;
  map::Lane* crosswalk;
  map::Lane* beyond;
  Crossing() {
    fx.Build(map::testing::FourWayJunctionMap({.driving_lanes = 2}));
    sidewalk = fx.world.lanes().Get(FourWayWalkingLaneId(FourWayInRoadId(3)));
    crosswalk = fx.world.lanes().Get(FourWayCrosswalkId(0));
    beyond = fx.world.lanes().Get(FourWayWalkingLaneId(FourWayOutRoadId(1)));
  }
  std::vector<Segment> Route() const {
    return {{sidewalk->ID(), kForward}, {crosswalk->ID(), kForward}, {beyond->ID(), kForward}};
  }
};

TEST(WalkingTest, WaitsAtTheEndOfItsLaneWhileTheCrossingIsClosed) {
  Crossing c;
  c.crosswalk->SetLight(city::map::v2::LIGHT_STATE_RED, 20);
  const double s = c.sidewalk->Length() - 0.5;
  auto p = MakeWalker(c.fx.world, c.Route(), s, 10, 1.2);
  ASSERT_FALSE(UpdatePedestrian(*p, 1));
  EXPECT_EQ(p->runtime.V, 0);
  EXPECT_EQ(p->runtime.Lane, c.sidewalk);
  EXPECT_EQ(p->runtime.S, s);
  EXPECT_EQ(p->route().Pedestrian().Current()->Lane, c.sidewalk);
  EXPECT_EQ(p->pedestrian.TripDistance, 0);
  // Green: it goes on, 0.7 m onto the crosswalk.
  c.crosswalk->SetLight(city::map::v2::LIGHT_STATE_GREEN, 20);
  ASSERT_FALSE(UpdatePedestrian(*p, 1));
  EXPECT_EQ(p->runtime.Lane, c.crosswalk);
  EXPECT_NEAR(p->runtime.S, 0.7, 1e-9);
}

TEST(WalkingTest, CrossesAtTwiceItsSpeedWhileTheLightIsNotGreen) {
  for (auto [light, factor] : {std::pair{city::map::v2::LIGHT_STATE_GREEN, 1.0},
                               std::pair{city::map::v2::LIGHT_STATE_YELLOW, 2.0},
                               std::pair{city::map::v2::LIGHT_STATE_RED, 2.0}}) {
    Crossing c;
    c.crosswalk->SetLight(light, 20);
    auto p = MakeWalker(c.fx.world, {{c.crosswalk->ID(), kForward}, {c.beyond->ID(), kForward}},
                        1, 10, 1.25);
    ASSERT_FALSE(UpdatePedestrian(*p, 1));
    EXPECT_DOUBLE_EQ(p->runtime.S, 1 + 1.25 * factor) << light;
    EXPECT_DOUBLE_EQ(p->runtime.V, 1.25 * factor) << light;
  }
}

TEST(WalkingTest, LateralOffsetIsAShareOfHalfTheWidthWithinItsBounds) {
  testing::WorldFixture fx;
  fx.Build(TwoSidewalks());
  auto p = MakeWalker(fx.world, {{1, kForward}}, 10, 40, 1.2);
  p->pedestrian.HorizontalOffset = 0;
  struct Case {
    double rate, width, offset;
  };
  for (const Case& c : {Case{0.9, 4, 1.8}, Case{0.9, 0.4, 0.2}, Case{0.1, 4, 0.25},
                        Case{0.5, 2, 0.5}}) {
    p->pedestrian.VerticalOffsetRate = c.rate;
    // Heading east: the right is -Y.
    const geometry::Point q = AddPedestrianXYZOffset(*p, {10, 0, 0}, 0, c.width);
    EXPECT_NEAR(q.X, 10, 1e-12);
    EXPECT_NEAR(q.Y, -c.offset, 1e-12) << c.rate << " " << c.width;
  }
  p->pedestrian.HorizontalOffset = -1.5;
  const geometry::Point q = AddPedestrianXYZOffset(*p, {10, 0, 0}, std::numbers::pi / 2, 2);
  EXPECT_NEAR(q.Y, -1.5, 1e-12);  // heading north, 1.5 m back
  EXPECT_NEAR(q.X, 10.5, 1e-12);  // and 0.5 m to its right
}

}  // namespace
}  // namespace veloria::person
