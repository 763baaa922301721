#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "four_way_junction.h"
#include "map/fixed_traffic_light.h"
#include "map/junction.h"
#include "map/lane.h"
#include "map/lane_manager.h"
#include "map/max_pressure_traffic_light.h"
#include "map_builder.h"
#include "test_context.h"
#include "test_network.h"
#include "test_person.h"

namespace veloria::map::testing {
namespace {

using city::map::v2::LANE_TURN_RIGHT;
using city::map::v2::LANE_TYPE_DRIVING;
using city::map::v2::LANE_TYPE_WALKING;
using city::map::v2::LightState;

constexpr LightState G = city::map::v2::LIGHT_STATE_GREEN;
constexpr LightState R = city::map::v2::LIGHT_STATE_RED;
constexpr LightState Y = city::map::v2::LIGHT_STATE_YELLOW;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

struct Light {
  LightState state;
  double remaining;
  bool operator==(const Light&) const = default;
};
void PrintTo(const Light& light, std::ostream* os) {
  *os << city::map::v2::LightState_Name(light.state) << " " << light.remaining;
}
Light LightOf(const Lane* lane) { return {lane->Light().first, lane->Light().second}; }

city::map::v2::TrafficLight Program(int32_t junction_id, std::vector<double> durations,
                                    std::vector<std::vector<LightState>> states_per_phase) {
  city::map::v2::TrafficLight program;
  program.set_junction_id(junction_id);
  for (size_t k = 0; k < durations.size(); ++k) {
    city::map::v2::Phase* phase = program.add_phases();
    phase->set_duration(durations[k]);
    for (LightState state : states_per_phase[k]) phase->add_states(state);
  }
  return program;
}

// Three plain lanes 1, 2, 3 for the fixed-time controller to light.
class FixedTrafficLightTest : public ::testing::Test {
 protected:
  FixedTrafficLightTest() {
    city::map::v2::Map map;
    for (int id = 1; id <= 3; ++id)
      AddLane(map, id, LANE_TYPE_DRIVING, {{0, 10.0 * id}, {10, 10.0 * id}});
    lanes_.Init(map.lanes());
  }
  std::vector<Lane*> Lanes() { return {lanes_.Get(1), lanes_.Get(2), lanes_.Get(3)}; }
  Light LightOfLane(int id) { return LightOf(lanes_.Get(id)); }

  TestContext ctx_;
  LaneManager lanes_{&ctx_};
};

// Lane 1 shows G, G, R; lane 2 R, G, R; lane 3 is always green.
city::map::v2::TrafficLight ThreePhaseProgram(int32_t junction_id = 0) {
  return Program(junction_id, {10, 20, 30}, {{G, R, G}, {G, G, G}, {R, R, G}});
}

TEST_F(FixedTrafficLightTest, RemainingTimesLookThroughPhasesOfTheSameState) {
  FixedTrafficLight light(0, Lanes());
  ASSERT_TRUE(light.Set(ThreePhaseProgram()).ok());
  // The program is in force from the next update.
  light.Prepare();
  EXPECT_EQ(light.Get(), nullptr);
  EXPECT_EQ(LightOfLane(1), (Light{G, kInfinity}));

  for (int elapsed = 1; elapsed <= 200; ++elapsed) {
    light.Update(1);
    light.Prepare();
    // Junction 0 starts in phase 0 with its full 10 s.
    const int c = elapsed % 60;
    const int phase = c < 10 ? 0 : c < 30 ? 1 : 2;
    const double left = (phase == 0 ? 10 : phase == 1 ? 30 : 60) - c;
    ASSERT_EQ(light.Step(), phase) << elapsed;
    ASSERT_EQ(light.RemainingTime(), left) << elapsed;
    const Light lane1[] = {{G, left + 20}, {G, left}, {R, left}};
    const Light lane2[] = {{R, left}, {G, left}, {R, left + 10}};  // the red runs into phase 0
    ASSERT_EQ(LightOfLane(1), lane1[phase]) << elapsed;
    ASSERT_EQ(LightOfLane(2), lane2[phase]) << elapsed;
    ASSERT_EQ(LightOfLane(3), (Light{G, kInfinity})) << elapsed;
  }
}

TEST_F(FixedTrafficLightTest, StartsAtTheJunctionIdModuloThePhases) {
  FixedTrafficLight light(7, Lanes());
  ASSERT_TRUE(light.Set(ThreePhaseProgram(7)).ok());
  light.Update(0);
  light.Prepare();
  EXPECT_EQ(light.Step(), 1);
  EXPECT_EQ(light.RemainingTime(), 20);
  ASSERT_NE(light.Get(), nullptr);
  EXPECT_EQ(light.Get()->phases_size(), 3);
}

TEST_F(FixedTrafficLightTest, SetRefusesBadProgramsAndKeepsTheRunningOne) {
  const double nan = std::nan("");
  struct Case {
    int32_t junction_id;  // of the controller; the programs are for junction 3
    bool lanes;
    city::map::v2::TrafficLight program;
    std::string error;
  };
  const Case cases[] = {
      {4, true, Program(3, {}, {}), "set junction 4 with wrong traffic light id 3"},
      {3, false, Program(3, {}, {}), "no lane data in junction 3"},
      {3, true, Program(3, {}, {}), "set with empty traffic light"},
      {3, true, Program(3, {1, 1}, {{G, G, G}, {G}}),
       "number of lanes 3 and traffic light states 1 does not match"},
      {3, true, Program(3, {0, 0}, {{G, G, G}, {R, R, R}}),
       "traffic light phases have no positive duration"},
      {3, true, Program(3, {5, -1}, {{G, G, G}, {R, R, R}}),
       "phase 1 of traffic light has bad duration -1"},
      {3, true, Program(3, {nan, 5}, {{G, G, G}, {R, R, R}}),
       "phase 0 of traffic light has bad duration nan"},
      {3, true, Program(3, {5, 5}, {{G, G, G}, {R, static_cast<LightState>(7), R}}),
       "phase 1 of traffic light has bad light state 7"},
  };
  for (const Case& c : cases) {
    FixedTrafficLight light(c.junction_id, c.lanes ? Lanes() : std::vector<Lane*>{});
    const Result<void> result = light.Set(c.program);
    ASSERT_FALSE(result.ok()) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }

  FixedTrafficLight light(3, Lanes());
  ASSERT_TRUE(light.Set(ThreePhaseProgram(3)).ok());
  light.Update(1);
  EXPECT_FALSE(light.Set(Program(3, {1, 1}, {{G, G, G}, {G}})).ok());
  light.Update(1);
  light.Prepare();
  ASSERT_NE(light.Get(), nullptr);
  EXPECT_EQ(light.Get()->phases(0).duration(), 10);
  EXPECT_EQ(light.Step(), 0);  // 3 mod 3
  EXPECT_EQ(light.RemainingTime(), 8);
}

TEST_F(FixedTrafficLightTest, PhaseJumpsUnsetAndSwitchingOff) {
  FixedTrafficLight light(0, Lanes());
  // Nothing runs: nothing to jump in.
  EXPECT_TRUE(light.SetPhase(1, 5).ok());
  light.Update(1);
  light.Prepare();
  EXPECT_EQ(light.Get(), nullptr);

  // A jump right after Set replaces the buffered start.
  ASSERT_TRUE(light.Set(ThreePhaseProgram()).ok());
  ASSERT_TRUE(light.SetPhase(2, 4).ok());
  light.Update(1);
  light.Prepare();
  EXPECT_EQ(light.Step(), 2);
  EXPECT_EQ(light.RemainingTime(), 3);
  EXPECT_EQ(LightOfLane(1), (Light{R, 3}));

  // Bad jumps are refused and change nothing.
  EXPECT_EQ(light.SetPhase(3, 5).error(), "phase index 3 out of range [0, 3)");
  EXPECT_EQ(light.SetPhase(-1, 5).error(), "phase index -1 out of range [0, 3)");
  EXPECT_EQ(light.SetPhase(0, -1).error(), "invalid remaining time");
  EXPECT_EQ(light.SetPhase(0, std::nan("")).error(), "invalid remaining time");
  light.Update(1);
  light.Prepare();
  EXPECT_EQ(light.Step(), 2);
  EXPECT_EQ(light.RemainingTime(), 2);

  // A jump on the running program.
  ASSERT_TRUE(light.SetPhase(1, 12).ok());
  light.Update(2);
  light.Prepare();
  EXPECT_EQ(light.Step(), 1);
  EXPECT_EQ(light.RemainingTime(), 10);

  // Switched off: all green for ever, the program stands still.
  light.SetOk(false);
  EXPECT_TRUE(light.Ok());  // from the next prepare
  light.Prepare();
  EXPECT_FALSE(light.Ok());
  for (int i = 0; i < 5; ++i) {
    light.Update(1);
    light.Prepare();
  }
  EXPECT_EQ(LightOfLane(2), (Light{G, kInfinity}));
  EXPECT_EQ(light.RemainingTime(), 10);
  light.SetOk(true);
  light.Prepare();
  light.Update(1);
  light.Prepare();
  EXPECT_EQ(light.RemainingTime(), 9);
  EXPECT_EQ(LightOfLane(2), (Light{G, 9}));

  light.Unset();
  light.Update(1);
  light.Prepare();
  EXPECT_EQ(light.Get(), nullptr);
  EXPECT_EQ(LightOfLane(1), (Light{G, kInfinity}));
}

TEST_F(FixedTrafficLightTest, ZeroDurationPhasesAreSkipped) {
  FixedTrafficLight light(0, Lanes());
  // Phases 0 and 2 last no time: only phase 1 is ever shown.
  ASSERT_TRUE(light.Set(Program(0, {0, 5, 0}, {{R, R, R}, {G, G, G}, {R, R, R}})).ok());
  for (int elapsed = 1; elapsed <= 1000; ++elapsed) {
    light.Update(1);
    light.Prepare();
    const double left = 5 - elapsed % 5;
    ASSERT_EQ(light.Step(), 1) << elapsed;
    ASSERT_EQ(LightOfLane(1), (Light{G, left})) << elapsed;
  }
  // A jump into a zero phase moves straight on as well.
  ASSERT_TRUE(light.SetPhase(2, 0).ok());
  light.Update(1);
  light.Prepare();
  EXPECT_EQ(light.Step(), 1);
  EXPECT_EQ(light.RemainingTime(), 4);
}

// Junction lanes 11, 12, 13 and the right turn 14: lane 10 + k is entered
// from approach lane 100 + k (50 m) and leaves to exit lane 200 + k
// (100 m). Lane 15 is a crosswalk.
class MaxPressureTest : public ::testing::Test {
 protected:
  MaxPressureTest() {
    city::map::v2::Map map;
    for (int k = 1; k <= 4; ++k) {
      const double y = 20.0 * k;
      AddLane(map, 100 + k, LANE_TYPE_DRIVING, {{-50, y}, {0, y}});
      AddLane(map, 10 + k, LANE_TYPE_DRIVING, {{0, y}, {10, y}}, 10, 3.5,
              k == 4 ? LANE_TURN_RIGHT : city::map::v2::LANE_TURN_STRAIGHT);
      AddLane(map, 200 + k, LANE_TYPE_DRIVING, {{10, y}, {110, y}});
      Connect(map, 100 + k, 10 + k);
      Connect(map, 10 + k, 200 + k);
    }
    AddLane(map, 15, LANE_TYPE_WALKING, {{5, 0}, {5, 100}});
    lanes_.Init(map.lanes());
  }

  Lane* lane(int id) { return lanes_.Get(id); }
  // Puts `count` vehicles on approach lane 10k from the next prepare.
  void AddVehicles(int k, int count) {
    for (int i = 0; i < count; ++i) {
      persons_.push_back(std::make_unique<TestPerson>(static_cast<int32_t>(persons_.size())));
      lane(100 + k)->AddVehicle(persons_.back().get(), i, 0, 5, false);
    }
  }

  TestContext ctx_;
  LaneManager lanes_{&ctx_};
  std::vector<std::unique_ptr<TestPerson>> persons_;
};

TEST_F(MaxPressureTest, PicksTheHighestPressureAndHoldsItAtMostSixPhaseTimes) {
  // Pressures: j2 5/50, j3 3/50, j1 1/50.
  AddVehicles(1, 1);
  AddVehicles(2, 5);
  AddVehicles(3, 3);
  lanes_.Prepare();
  MaxPressureTrafficLight light(9, {lane(11), lane(12), lane(13)},
                                {{G, R, R}, {R, G, R}, {R, R, G}}, core::TlOptions{});
  int elapsed = 0;
  auto step = [&] {
    light.Prepare();
    light.Update(1);
    ++elapsed;
  };
  // The first decision leaves phase 0 for phase 1: 3 s yellow, 3 s all-red.
  step();
  EXPECT_TRUE(light.InTransition());
  while (light.InTransition()) step();
  EXPECT_EQ(light.PhaseIndex(), 1);
  EXPECT_EQ(elapsed, 6);
  // Phase 1 stays best but holds six phase times (90 s) only; then the
  // second best, phase 2, takes over.
  while (!light.InTransition()) step();
  EXPECT_EQ(elapsed, 6 + 6 * 15);
  while (light.InTransition()) step();
  EXPECT_EQ(light.PhaseIndex(), 2);
  light.Prepare();
  EXPECT_EQ(LightOf(lane(13)), (Light{G, 15}));
  EXPECT_EQ(LightOf(lane(12)), (Light{R, 15}));
}

TEST_F(MaxPressureTest, SwitchShowsClearanceYellowAndAllRed) {
  core::TlOptions options;
  options.mp_max_repeat_count = 1;  // without vehicles phase 0 wins once, then phase 1
  // j1 and the crosswalk go red, j2 goes green, the right turn stays green.
  MaxPressureTrafficLight light(9, {lane(11), lane(12), lane(15), lane(14)},
                                {{G, R, G, G}, {R, G, R, G}}, options);
  for (int elapsed = 1; elapsed < 15; ++elapsed) {
    light.Update(1);
    light.Prepare();
    ASSERT_EQ(LightOf(lane(11)), (Light{G, 15.0 - elapsed})) << elapsed;
  }
  struct Expected {
    int steps;
    LightState j1, j2, crosswalk;
  };
  // The 15th second ends phase 0; the lights of each interval follow.
  const Expected intervals[] = {
      {5, G, R, Y},  // pedestrian clearance: only the crosswalk warns
      {3, Y, R, Y},  // yellow
      {3, R, R, R},  // all-red: lane 12 waits
  };
  for (const Expected& interval : intervals) {
    for (int i = 0; i < interval.steps; ++i) {
      light.Update(1);
      light.Prepare();
      const double left = interval.steps - i;
      ASSERT_TRUE(light.InTransition());
      EXPECT_EQ(LightOf(lane(11)), (Light{interval.j1, left}));
      EXPECT_EQ(LightOf(lane(12)), (Light{interval.j2, left}));
      EXPECT_EQ(LightOf(lane(15)), (Light{interval.crosswalk, left}));
      // Green before and after the switch: green until the next phase ends.
      EXPECT_EQ(LightOf(lane(14)), (Light{G, left + 15}));
    }
  }
  light.Update(1);
  light.Prepare();
  EXPECT_FALSE(light.InTransition());
  EXPECT_EQ(light.PhaseIndex(), 1);
  EXPECT_EQ(LightOf(lane(11)), (Light{R, 15}));
  EXPECT_EQ(LightOf(lane(12)), (Light{G, 15}));
  EXPECT_EQ(LightOf(lane(15)), (Light{R, 15}));
}

TEST_F(MaxPressureTest, RefusesProgramsAndStandsStillWhenSwitchedOff) {
  MaxPressureTrafficLight light(9, {lane(11), lane(12)}, {{G, R}, {R, G}}, core::TlOptions{});
  EXPECT_EQ(light.Set(Program(9, {1}, {{G, G}})).error(),
            "mp: cannot set traffic light with traffic light algorithm");
  EXPECT_TRUE(light.SetPhase(1, 3).ok());  // ignored
  EXPECT_EQ(light.Get(), nullptr);
  EXPECT_EQ(light.Step(), -1);
  light.Update(1);
  light.Prepare();
  EXPECT_EQ(light.RemainingTime(), 14);
  light.SetOk(false);
  for (int i = 0; i < 20; ++i) {
    light.Prepare();
    light.Update(1);
  }
  EXPECT_EQ(light.RemainingTime(), 14);
  EXPECT_EQ(LightOf(lane(12)), (Light{G, kInfinity}));

  // A single candidate phase keeps every lane green.
  MaxPressureTrafficLight single(9, {lane(11), lane(12)}, {{G, R}}, core::TlOptions{});
  single.Update(1);
  single.Prepare();
  EXPECT_EQ(LightOf(lane(12)), (Light{G, kInfinity}));
}

// The states a generated phase should have on the four-way junction: the
// driving lanes `green` selects, right turns and the crosswalks not crossed
// by a green straight lane.
std::vector<LightState> ExpectedPhase(const city::map::v2::Map& map,
                                      const std::function<bool(int arm, FourWayTurn)>& green) {
  std::vector<bool> straight_green(4, false);  // by the arm the straight lane comes from
  for (int arm = 0; arm < 4; ++arm) straight_green[arm] = green(arm, FourWayTurn::kStraight);
  std::vector<LightState> states;
  for (int32_t id : map.junctions(0).lane_ids()) {
    if (id >= FourWayCrosswalkId(0)) {
      const int arm = id - FourWayCrosswalkId(0);
      // Straight lanes cross the crosswalks of the arms they come from and go to.
      const bool crossed = straight_green[arm] || straight_green[(arm + 2) % 4];
      states.push_back(crossed ? R : G);
      continue;
    }
    const int arm = (id - 10000) / 100;
    const auto turn = static_cast<FourWayTurn>((id / 10) % 10);
    states.push_back(turn == FourWayTurn::kRight || green(arm, turn) ? G : R);
  }
  return states;
}

TEST(PhaseGenerationTest, FourWayJunctionWithSharedLanesGetsOnePhasePerApproach) {
  const city::map::v2::Map map = FourWayJunctionMap();
  TestNetwork net;
  net.Init(map);
  for (int arm = 0; arm < 4; ++arm) {
    EXPECT_EQ(net.lanes.Get(FourWayCrosswalkId(arm))->Overlaps().size(), 6u) << arm;
  }
  const auto& phases = net.junctions.Get(300000000)->Phases();
  ASSERT_EQ(phases.size(), 4u);
  // East (the reference), west, then north and south.
  const int order[] = {0, 2, 1, 3};
  for (int p = 0; p < 4; ++p) {
    EXPECT_EQ(phases[p], ExpectedPhase(map, [&](int arm, FourWayTurn) { return arm == order[p]; }))
        << p;
  }
}

TEST(PhaseGenerationTest, DedicatedLeftTurnsGetPhasesOfTheirOwn) {
  const city::map::v2::Map map = FourWayJunctionMap({.driving_lanes = 2});
  TestNetwork net;
  net.Init(map);
  const auto& phases = net.junctions.Get(300000000)->Phases();
  ASSERT_EQ(phases.size(), 4u);
  for (int axis = 0; axis < 2; ++axis) {
    EXPECT_EQ(phases[2 * axis], ExpectedPhase(map,
                                              [&](int arm, FourWayTurn turn) {
                                                return arm % 2 == axis &&
                                                       turn == FourWayTurn::kStraight;
                                              }))
        << axis;
    EXPECT_EQ(phases[2 * axis + 1], ExpectedPhase(map,
                                                  [&](int arm, FourWayTurn turn) {
                                                    return arm % 2 == axis &&
                                                           turn == FourWayTurn::kLeft;
                                                  }))
        << axis;
  }
}

// Two approaches, from the east and from the west, straight through.
city::map::v2::Map TwoApproaches() {
  city::map::v2::Map map;
  AddLane(map, 1, LANE_TYPE_DRIVING, {{100, 2}, {10, 2}});
  AddLane(map, 2, LANE_TYPE_DRIVING, {{-100, -2}, {-10, -2}});
  AddLane(map, 11, LANE_TYPE_DRIVING, {{10, 2}, {-10, 2}});
  AddLane(map, 12, LANE_TYPE_DRIVING, {{-10, -2}, {10, -2}});
  Connect(map, 1, 11);
  Connect(map, 2, 12);
  city::map::v2::Junction* junction = map.add_junctions();
  junction->set_id(5);
  junction->add_lane_ids(11);
  junction->add_lane_ids(12);
  return map;
}

TEST(PhaseGenerationTest, FewerApproachDirectionsThanTheMinimumGetNoPhases) {
  TestNetwork net;
  net.Init(TwoApproaches());
  Junction* junction = net.junctions.Get(5);
  EXPECT_TRUE(junction->Phases().empty());
  EXPECT_TRUE(junction->HasTrafficLight());
  for (int i = 0; i < 30; ++i) net.Step();
  EXPECT_EQ(LightOf(net.lanes.Get(11)), (Light{G, kInfinity}));
  EXPECT_EQ(LightOf(net.lanes.Get(12)), (Light{G, kInfinity}));

  Junction::Settings two_groups;
  two_groups.tl.min_direction_group = 2;
  TestNetwork lower;
  lower.Init(TwoApproaches(), two_groups);
  EXPECT_EQ(lower.junctions.Get(5)->Phases(),
            (std::vector<std::vector<LightState>>{{G, R}, {R, G}}));
}

TEST(FourWayJunctionTest, FixedProgramRunsWhenPreferred) {
  const city::map::v2::Map map = FourWayJunctionMap({.fixed_program = true});
  TestNetwork net;
  net.ctx.mutable_runtime_config().C.prefer_fixed_light = true;
  net.Init(map);
  TrafficLight* light = net.junctions.Get(300000000)->GetTrafficLight();
  ASSERT_NE(light, nullptr);
  net.Step();
  ASSERT_NE(light->Get(), nullptr);
  EXPECT_EQ(light->Get()->phases_size(), 4);
  EXPECT_EQ(light->Step(), 0);  // 300000000 mod 4
  // East-west green: the straight lane from the east goes, the one from the
  // north waits; pedestrians cross the north and south arms.
  const Lane* east_straight = net.lanes.Get(FourWayJunctionLaneId(0, FourWayTurn::kStraight, 0));
  const Lane* north_straight = net.lanes.Get(FourWayJunctionLaneId(1, FourWayTurn::kStraight, 0));
  EXPECT_EQ(LightOf(east_straight), (Light{G, 30}));
  EXPECT_EQ(LightOf(north_straight), (Light{R, 30 + 3}));  // red through the yellow phase too
  EXPECT_EQ(LightOf(net.lanes.Get(FourWayCrosswalkId(1))), (Light{G, 30}));
  EXPECT_EQ(LightOf(net.lanes.Get(FourWayCrosswalkId(0))).state, R);
}

}  // namespace
}  // namespace veloria::map::testing
