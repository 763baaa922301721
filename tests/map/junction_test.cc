/*
 * Checks how junctions are built from map records and how their signals behave while the network
 * runs. The tests assemble a protobuf map in memory, with `FourWayJunctionMap` or a small local
 * builder, sometimes alter one record, and load it with `TestNetwork::Init`. They then look at the
 * result through the junction, lane and road managers. Runtime settings must be in place before
 * `Init`, since they decide which controller a junction gets, and light states are read after a
 * step or a prepare. Map errors end the process during `Init`, so those cases are death tests that
 * match the message.
 */
#include "map/junction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <set>
#include <vector>

#include "base/random_engine.h"
#include "four_way_junction.h"
#include "map/junction_manager.h"
#include "map/lane.h"
#include "map/road.h"
#include "map_builder.h"
#include "test_network.h"

namespace veloria::map::testing {
namespace {

using city::map::v2::LANE_TYPE_DRIVING;
using city::map::v2::LANE_TYPE_WALKING;
using city::map::v2::LIGHT_STATE_GREEN;
using city::map::v2::LIGHT_STATE_RED;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// A junction keeps its signal when its random draw is at least `ratio`: 1 removes all signals and
// 0.5 about half. `seed` shifts the draws, so equal seeds give equal choices.
Junction::Settings RemoveSignals(double ratio, uint64_t seed = 0) {
  Junction::Settings settings;
  settings.tl.all_green_ratio = ratio;
  settings.seed_offset = seed;
  return settings;
}

TEST(JunctionTest, LaneGroupsOfTheFourWayJunction) {
  // With two driving lanes, lane 0 only turns left and lane 1 goes straight or right. Each arm
  // then has one lane per movement, which makes 4 * 3 driving lanes plus 4 crosswalks, 16 in all.
  const city::map::v2::Map map = FourWayJunctionMap({.driving_lanes = 2});
  TestNetwork net;
  net.Init(map);
  Junction* junction = net.junctions.Get(300000000);
  EXPECT_EQ(junction->Lanes().size(), static_cast<size_t>(map.junctions(0).lane_ids_size()));

  // From the east (heading west) straight on to the west arm.
  const Road* east_in = net.roads.Get(FourWayInRoadId(0));
  const Road* west_out = net.roads.Get(FourWayOutRoadId(2));
  const LaneGroup* straight = junction->DrivingLaneGroup(east_in, west_out);
  ASSERT_NE(straight, nullptr);
  // West is +pi and not -pi because the map builder turns a negative zero into +0 before calling
  // atan2. Both angles are equal since a straight movement keeps its heading.
  EXPECT_DOUBLE_EQ(straight->in_angle, std::numbers::pi);
  EXPECT_DOUBLE_EQ(straight->out_angle, std::numbers::pi);
  ASSERT_EQ(straight->lanes.size(), 1u);
  // The id is 10000 + 100 * 0 + 10 * 1 + 1 = 10011: arm 0, straight, lane 1.
  EXPECT_EQ(straight->lanes[0]->ID(), FourWayJunctionLaneId(0, FourWayTurn::kStraight, 1));
  EXPECT_EQ(straight->lanes[0]->ParentJunction(), junction);

  // A U-turn and a road pair in the wrong direction are not movements here.
  EXPECT_EQ(junction->DrivingLaneGroup(east_in, net.roads.Get(FourWayOutRoadId(0))), nullptr);
  EXPECT_EQ(junction->DrivingLaneGroup(west_out, east_in), nullptr);
}

// A lane group is identified by its pair of incoming and outgoing roads, so a second record with
// the same pair overwrites the first one and does not add a movement.
TEST(JunctionTest, LaterDuplicateLaneGroupReplacesTheEarlier) {
  city::map::v2::Map map = FourWayJunctionMap();
  city::map::v2::Junction* record = map.mutable_junctions(0);
  const city::map::v2::JunctionLaneGroup first = record->driving_lane_groups(0);
  city::map::v2::JunctionLaneGroup* again = record->add_driving_lane_groups();
  *again = first;
  // The copied group enters heading west, at pi, so 1.25 can only come from the later record.
  again->set_in_angle(1.25);
  again->clear_lane_ids();
  // The left-turn lane 10000 is swapped for the straight lane 10010. That lane also belongs to the
  // junction, which a group's lanes must do for the map to load.
  again->add_lane_ids(FourWayJunctionLaneId(0, FourWayTurn::kStraight, 0));
  TestNetwork net;
  net.Init(map);
  Junction* junction = net.junctions.Get(300000000);
  // Four arms with three turns give 12 groups; the thirteenth record must not raise the count.
  EXPECT_EQ(junction->DrivingLaneGroups().size(), 12u);
  const LaneGroup* group = junction->DrivingLaneGroup(net.roads.Get(first.in_road_id()),
                                                      net.roads.Get(first.out_road_id()));
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->in_angle, 1.25);
  ASSERT_EQ(group->lanes.size(), 1u);
  EXPECT_EQ(group->lanes[0]->ID(), FourWayJunctionLaneId(0, FourWayTurn::kStraight, 0));
}

TEST(JunctionTest, SignalSwitchedOffForEveryJunction) {
  const city::map::v2::Map map = FourWayJunctionMap();
  TestNetwork net;
  net.Init(map, RemoveSignals(1));
  Junction* junction = net.junctions.Get(300000000);
  EXPECT_FALSE(junction->HasTrafficLight());
  EXPECT_EQ(junction->GetTrafficLight(), nullptr);
  city::map::v2::TrafficLight program;
  program.set_junction_id(300000000);
  // Setting a program on a junction without a signal is reported through the result and does not
  // end the process, so a caller has to check it.
  const Result<void> set = junction->SetTrafficLight(program);
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(), "traffic light is disabled for the junction");
  // `Empty()` is true although `Get` has just returned a junction, so it must not be read as the
  // number of junctions.
  EXPECT_TRUE(net.junctions.Empty());

  // Several steps show that the lanes stay green with no end time, and not just right after
  // loading.
  for (int i = 0; i < 3; ++i) net.Step();
  for (const Lane* lane : junction->Lanes()) {
    EXPECT_EQ(lane->Light().first, LIGHT_STATE_GREEN);
    EXPECT_EQ(lane->Light().second, kInfinity);
  }
  // No signal is not a faulty signal.
  StatRow stat;
  EXPECT_TRUE(net.junctions.ToCommonOutput(stat).bad.junction_ids.empty());
  EXPECT_EQ(stat.num_bad_traffic_light, 0);
}

// Junctions without lanes: each still gets a controller before the draw.
city::map::v2::Map EmptyJunctions(int count) {
  city::map::v2::Map map;
  // Ids run from 1 to `count` without gaps; the seed test below relies on this when it repeats the
  // draw for each id.
  for (int id = 1; id <= count; ++id) map.add_junctions()->set_id(id);
  return map;
}

std::set<int32_t> JunctionsWithSignal(const JunctionManager& junctions) {
  std::set<int32_t> ids;
  for (const Junction& junction : junctions.Junctions()) {
    // A removed signal shows as a null controller, while the junction itself stays in the manager.
    if (junction.GetTrafficLight() != nullptr) ids.insert(junction.ID());
  }
  return ids;
}

TEST(JunctionTest, HalfTheSignalsRemovedRepeatablyForASeed) {
  const city::map::v2::Map map = EmptyJunctions(64);
  TestNetwork first;
  first.Init(map, RemoveSignals(0.5, 42));
  TestNetwork second;
  second.Init(map, RemoveSignals(0.5, 42));
  const std::set<int32_t> kept = JunctionsWithSignal(first.junctions);
  EXPECT_EQ(kept, JunctionsWithSignal(second.junctions));
  // About 32 of 64 are expected. The limits accept 11 to 53, wide enough not to depend on the
  // exact draws of this seed.
  EXPECT_GT(kept.size(), 10u);
  EXPECT_LT(kept.size(), 54u);
  // Each junction decides with the first draw of its own engine.
  for (int32_t id = 1; id <= 64; ++id) {
    // The draw depends on the seed and the junction id alone, so the order in which junctions are
    // loaded cannot change the outcome. A draw of exactly 0.5 keeps the signal.
    EXPECT_EQ(kept.count(id) == 1, Engine::ForEntity(42, id).Float64() >= 0.5) << id;
  }
  TestNetwork other_seed;
  other_seed.Init(map, RemoveSignals(0.5, 7));
  EXPECT_NE(kept, JunctionsWithSignal(other_seed.junctions));
  // Building again (the next day) gives the same junctions their signal.
  first.Init(map, RemoveSignals(0.5, 42));
  EXPECT_EQ(kept, JunctionsWithSignal(first.junctions));
}

// Junction 1: lane 101 inside the microscopic range, lane 102 outside;
// road lane 10 inside too but not a junction lane. Junction 2: lane 201
// inside.
city::map::v2::Map RangeMap() {
  city::map::v2::Map map;
  AddLane(map, 10, LANE_TYPE_DRIVING, {{0, 0}, {10, 0}});
  AddRoad(map, 1, {10});
  AddLane(map, 101, LANE_TYPE_DRIVING, {{10, 0}, {20, 0}});
  AddLane(map, 102, LANE_TYPE_WALKING, {{500, 0}, {510, 0}});
  Connect(map, 10, 101);
  AddLane(map, 201, LANE_TYPE_WALKING, {{30, 0}, {40, 0}});
  city::map::v2::Junction* j1 = map.add_junctions();
  j1->set_id(1);
  j1->add_lane_ids(101);
  j1->add_lane_ids(102);
  city::map::v2::Junction* j2 = map.add_junctions();
  j2->set_id(2);
  j2->add_lane_ids(201);
  return map;
}

TEST(JunctionTest, SignalRowsOnlyInsideTheMicroscopicRange) {
  TestNetwork net;
  // The box spans x from -1 to 100, so lane 102 at x = 500 falls outside although its junction
  // also has a lane inside. The range is applied lane by lane.
  net.ctx.mutable_runtime_config().MicroscopicRange =
      geometry::BBox{geometry::Point{-1, -1}, geometry::Point{100, 1}};
  net.Init(RangeMap());
  net.Step();

  StatRow stat;
  const JunctionCommonOutput common = net.junctions.ToCommonOutput(stat);
  std::vector<int32_t> ids;
  for (const TrafficLightRow& row : common.rows) {
    ids.push_back(row.id);
    // Neither junction has phases or a fixed program in the map, and their lanes show green.
    EXPECT_EQ(row.state, LIGHT_STATE_GREEN);
  }
  // The order matters here: rows follow the junctions, then the lanes within them.
  EXPECT_THAT(ids, ElementsAre(101, 201));
  std::vector<int32_t> simple_ids;
  for (const TrafficLightRow& row : net.junctions.ToSimpleOutput()) {
    simple_ids.push_back(row.id);
    if (row.id == 101) {
      // The line has two nodes, x = 10 and x = 20. The middle is picked among the nodes, which
      // gives 20 and not 15, the point halfway along the lane.
      EXPECT_EQ(row.lng, 20);  // middle point of the line
    }
  }
  EXPECT_THAT(simple_ids, ElementsAre(101, 201));
  // Lanes 101, 102 and 201 count here: the range does not filter this list, and road lane 10 is
  // not part of a junction.
  EXPECT_THAT(net.junctions.LanesInJunction().size(), 3u);
  EXPECT_EQ(net.junctions.ToGeoJSON().size(), 3u);

  // A signal switched off by the service is faulty from its next prepare.
  net.junctions.Get(2)->GetTrafficLight()->SetOk(false);
  // Before the next step the output still reflects the last prepare, so the fault is not listed
  // yet.
  EXPECT_TRUE(net.junctions.ToCommonOutput(stat).bad.junction_ids.empty());
  net.Step();
  EXPECT_FALSE(net.junctions.Get(2)->HasTrafficLight());
  EXPECT_TRUE(net.junctions.Get(1)->HasTrafficLight());
  EXPECT_THAT(net.junctions.ToCommonOutput(stat).bad.junction_ids, ElementsAre(2));
  EXPECT_EQ(stat.num_bad_traffic_light, 1);
}

TEST(JunctionTest, GetUnknownJunction) {
  // This style runs the death test in a freshly started process, which avoids forking while other
  // threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestNetwork net;
  net.Init(RangeMap());
  EXPECT_EQ(net.junctions.GetOrError(1).value()->ID(), 1);
  // Both lookups give the same message, but `GetOrError` returns it while `Get` ends the process.
  const Result<Junction*> missing = net.junctions.GetOrError(9);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "no id 9 in junction data");
  EXPECT_DEATH(net.junctions.Get(9), "no id 9 in junction data");
}

TEST(JunctionTest, BrokenJunctionsStopStartUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  city::map::v2::Map unknown_road = FourWayJunctionMap();
  // The map's roads have ids 1 to 8, so 77 cannot be resolved.
  unknown_road.mutable_junctions(0)->mutable_driving_lane_groups(0)->set_out_road_id(77);
  EXPECT_DEATH(TestNetwork().Init(unknown_road), "no id 77 in road data");

  city::map::v2::Map foreign_lane = FourWayJunctionMap();
  // Lane 100 (road 1, lane 0) exists in the map, so the lookup succeeds and it is the membership
  // check that has to reject it.
  foreign_lane.mutable_junctions(0)->mutable_driving_lane_groups(0)->add_lane_ids(
      FourWayRoadLaneId(FourWayInRoadId(0), 0));
  EXPECT_DEATH(TestNetwork().Init(foreign_lane),
               "lane 100 of the lane group .* is not in the junction");

  city::map::v2::Map short_phase = RangeMap();
  // Junction 1 has lanes 101 and 102, and a phase needs one light state for each lane.
  short_phase.mutable_junctions(0)->add_phases()->add_states(LIGHT_STATE_RED);
  EXPECT_DEATH(TestNetwork().Init(short_phase),
               "junction 1: phase 0 has 1 light states for 2 lanes");

  city::map::v2::Map shared_lane = RangeMap();
  // Junction 1 already lists lane 102, and a lane can have only one parent junction.
  shared_lane.mutable_junctions(1)->add_lane_ids(102);
  EXPECT_DEATH(TestNetwork().Init(shared_lane), "lane 102 belongs to another junction");

  city::map::v2::Map duplicate = RangeMap();
  duplicate.mutable_junctions(1)->set_id(1);
  EXPECT_DEATH(TestNetwork().Init(duplicate), "duplicate id 1 in junction data");
}

// Junction 7 with one lane (entered from lane 60) and a three-phase program.
city::map::v2::Map ProgrammedJunction(std::vector<int> second_phase_states = {LIGHT_STATE_RED}) {
  city::map::v2::Map map;
  AddLane(map, 60, LANE_TYPE_DRIVING, {{-10, 0}, {0, 0}});
  AddLane(map, 70, LANE_TYPE_DRIVING, {{0, 0}, {10, 0}});
  Connect(map, 60, 70);
  city::map::v2::Junction* junction = map.add_junctions();
  junction->set_id(7);
  junction->add_lane_ids(70);
  city::map::v2::TrafficLight* program = junction->mutable_fixed_program();
  program->set_junction_id(7);
  // Only the middle phase can be varied. An empty list leaves it with no state for the junction's
  // single lane.
  const std::vector<std::vector<int>> states = {
      {LIGHT_STATE_GREEN}, second_phase_states, {LIGHT_STATE_GREEN}};
  for (int k = 0; k < 3; ++k) {
    city::map::v2::Phase* phase = program->add_phases();
    // The durations 10, 20 and 30 differ, so the remaining time tells which phase is active.
    phase->set_duration(10 * (k + 1));
    for (int state : states[k]) phase->add_states(static_cast<city::map::v2::LightState>(state));
  }
  return map;
}

TEST(JunctionTest, FixedProgramWhenPreferredStartsAtIdModPhases) {
  TestNetwork net;
  net.ctx.mutable_runtime_config().C.prefer_fixed_light = true;
  net.Init(ProgrammedJunction());
  TrafficLight* light = net.junctions.Get(7)->GetTrafficLight();
  ASSERT_NE(light, nullptr);
  // Only the prepare runs, not a whole step, so the phase still has its full duration left.
  net.junctions.Prepare();
  ASSERT_NE(light->Get(), nullptr);
  EXPECT_EQ(light->Step(), 1);  // 7 mod 3
  EXPECT_EQ(light->RemainingTime(), 20);
  // Red occurs only in the second phase, which confirms that the start phase has reached the lane.
  EXPECT_EQ(net.lanes.Get(70)->Light().first, LIGHT_STATE_RED);
  EXPECT_EQ(net.lanes.Get(70)->Light().second, 20);

  // Without the preference the same junction runs adaptive control.
  TestNetwork adaptive;
  adaptive.Init(ProgrammedJunction());
  ASSERT_NE(adaptive.junctions.Get(7)->GetTrafficLight(), nullptr);
  // The program in the map record is ignored here: no program is set, and the step index is -1.
  EXPECT_EQ(adaptive.junctions.Get(7)->GetTrafficLight()->Get(), nullptr);
  EXPECT_EQ(adaptive.junctions.Get(7)->GetTrafficLight()->Step(), -1);
}

TEST(JunctionTest, UnusableFixedProgramStopsStartUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestNetwork net;
  net.ctx.mutable_runtime_config().C.prefer_fixed_light = true;
  // The program is checked while the map loads. Phase 0 matches the one lane, but phase 1 has no
  // states, so start-up ends there.
  EXPECT_DEATH(net.Init(ProgrammedJunction({})),
               "set fixed program error: number of lanes 1 and traffic light states 0 does not "
               "match");
}

}  // namespace
}  // namespace veloria::map::testing
