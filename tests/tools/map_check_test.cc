// The map check: each corruption of a good map is reported as an error that
// names the record at fault, so that the simulator is never handed a map its
// managers would stop on; what only makes traffic bad is a warning.

#include <atomic>
#include <functional>
#include <ranges>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/parallel.h"
#include "tools/citygen/city.h"
#include "tools/map/map_check.h"
#include "tools/map/network.h"

namespace veloria::maptool {
namespace {

using city::map::v2::Map;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The map is built on the first call and then shared by all tests of the process; it is never
// deleted, so the reference stays valid to the end. It is handed out as const: a test that wants
// to damage it must take its own copy first, or the damage would reach every later test.
const Map& GoodMap() {
  static const Map* map = [] {
    citygen::CityOptions options;
    options.grid.rows = 3;
    options.grid.cols = 3;
    // Only the map of the generated city is kept, so no residents are asked for.
    options.population.residents = 0;
    return new Map(citygen::MakeCity(options).map);
  }();
  return *map;
}

// Index of the first lane of a junction that is a driving lane.
int JunctionDrivingLane(const Map& map) {
  for (int i = 0; i < map.lanes_size(); ++i) {
    // Parent ids from 300'000'000 up belong to junctions, while roads are numbered from
    // 200'000'000, so the comparison alone tells junction lanes from road lanes.
    if (map.lanes(i).parent_id() >= 300'000'000 &&
        map.lanes(i).type() == city::map::v2::LANE_TYPE_DRIVING) {
      return i;
    }
  }
  return -1;
}

// Takes the first junction with at least six driving lane groups as the signalled one and returns
// its index, not its id. The result goes straight into mutable_junctions, so the generated map
// must hold such a junction; -1 is no valid index there.
int SignalledJunction(const Map& map) {
  for (int i = 0; i < map.junctions_size(); ++i)
    if (map.junctions(i).driving_lane_groups_size() >= 6) return i;
  return -1;
}

// Returns an index into sublines, like the helpers above, for direct use with mutable_sublines;
// the 3 by 3 town must contain a subway line for the case that uses it.
int SubwaySubline(const Map& map) {
  for (int i = 0; i < map.sublines_size(); ++i)
    if (map.sublines(i).type() == city::map::v2::SUBLINE_TYPE_SUBWAY) return i;
  return -1;
}

// One row of the table: how to damage a good map and what the report must then say. The texts are
// matched as substrings. error and warning are tested independently, so a row may expect both, as
// OneSidedLink does.
struct Corruption {
  const char* name;
  std::function<void(Map&)> apply;
  const char* error;  // expected in one of the errors; nullptr: only a warning
  const char* warning = nullptr;
};

class MapCheckTest : public ::testing::TestWithParam<Corruption> {};

TEST_P(MapCheckTest, ReportsTheCorruption) {
  // A private copy, so that the shared map is still good for the next row.
  Map map = GoodMap();
  GetParam().apply(map);
  const CheckReport report = CheckMap(map);
  if (GetParam().error) {
    EXPECT_THAT(report.errors, ::testing::Contains(HasSubstr(GetParam().error)))
        << ::testing::PrintToString(report.errors);
  } else {
    // A row without an error text asks for more than a missing message: no error of any kind may
    // be reported, which proves that the corruption counts as a warning only.
    EXPECT_THAT(report.errors, IsEmpty());
  }
  if (GetParam().warning) {
    EXPECT_THAT(report.warnings, ::testing::Contains(HasSubstr(GetParam().warning)))
        << ::testing::PrintToString(report.warnings);
  }
}

// The rows rely on how the generator numbers things: a lane's id is its index, so damage to
// lanes(5) is reported as lane 5, and AOI ids count up from 500000000, so aois(1) is 500000001. A
// change in that numbering breaks the expected texts here.
INSTANTIATE_TEST_SUITE_P(
    Corruptions, MapCheckTest,
    ::testing::Values(
        Corruption{"DanglingSuccessor",
                   [](Map& m) { m.mutable_lanes(0)->mutable_successors(0)->set_id(987654); },
                   "lane 0: successor 987654 is not in the map"},
        Corruption{"DuplicateLane", [](Map& m) { *m.add_lanes() = m.lanes(3); },
                   "lane id 3 appears more than once"},
        Corruption{"LaneWithOnePoint",
                   [](Map& m) { m.mutable_lanes(5)->mutable_center_line()->mutable_nodes()->RemoveLast(); },
                   "lane 5 has 1 centre line points"},
        Corruption{"ZeroLengthLane",
                   [](Map& m) {
                     auto* nodes = m.mutable_lanes(6)->mutable_center_line()->mutable_nodes();
                     // Every point becomes the first one. The number of points stays the same, so
                     // the check for too few points is not what fires; only the length drops to
                     // zero.
                     for (auto& node : *nodes) node = nodes->Get(0);
                   },
                   "lane 6 has zero length"},
        Corruption{"UnknownLaneType",
                   [](Map& m) { m.mutable_lanes(2)->set_type(city::map::v2::LANE_TYPE_UNSPECIFIED); },
                   "lane 2 has unknown type 0"},
        Corruption{"LaneInTwoRoads",
                   [](Map& m) { m.mutable_roads(1)->add_lane_ids(m.roads(0).lane_ids(0)); },
                   "is listed by both 200000000 and 200000001"},
        Corruption{"JunctionDrivingLaneWithoutSuccessor",
                   [](Map& m) {
                     auto* lane = m.mutable_lanes(JunctionDrivingLane(m));
                     // On a junction lane a missing successor is an error; the same damage to a
                     // road lane, in DeadEndRoadLane below, is only a warning.
                     lane->clear_successors();
                   },
                   "no successor: traffic gets stuck in the junction"},
        Corruption{"PhaseOfTheWrongLength",
                   [](Map& m) {
                     auto* junction = m.mutable_junctions(SignalledJunction(m));
                     // The expected text says phase 0, so the junction must come out of the
                     // generator without phases. One light state is too few for a junction with
                     // this many lanes.
                     auto* phase = junction->add_phases();
                     phase->add_states(city::map::v2::LIGHT_STATE_GREEN);
                   },
                   "phase 0 has 1 light states for"},
        Corruption{"FixedProgramForAnotherJunction",
                   [](Map& m) {
                     auto* junction = m.mutable_junctions(SignalledJunction(m));
                     auto* program = junction->mutable_fixed_program();
                     // Everything else in the program is filled in properly, a duration and one
                     // state for each lane, so the foreign junction id is the only thing wrong
                     // with it.
                     program->set_junction_id(1);
                     auto* phase = program->add_phases();
                     phase->set_duration(30);
                     for (int i = 0; i < junction->lane_ids_size(); ++i)
                       phase->add_states(city::map::v2::LIGHT_STATE_GREEN);
                   },
                   "its fixed program names junction 1"},
        Corruption{"AoiOnAMissingLane",
                   [](Map& m) { m.mutable_aois(0)->mutable_driving_positions(0)->set_lane_id(-7); },
                   "aoi 500000000: driving position on lane -7, which is not in the map"},
        Corruption{"AoiWithoutPositions", [](Map& m) { m.mutable_aois(1)->clear_positions(); },
                   "aoi 500000001 has no positions"},
        Corruption{"SublineWithAMissingRoad",
                   [](Map& m) {
                     // Road 5 cannot exist by chance, since the generated road ids start at
                     // 200000000.
                     m.mutable_sublines(0)->mutable_station_connection_road_ids(0)->set_road_ids(0, 5);
                   },
                   "road 5 is not in the map"},
        Corruption{"SubwaySegmentOfTwoRoads",
                   [](Map& m) {
                     auto* list = m.mutable_sublines(SubwaySubline(m))->mutable_station_connection_road_ids(0);
                     // The road already listed is added a second time. Both entries exist in the
                     // map, so what is wrong is their number, two instead of one.
                     list->add_road_ids(list->road_ids(0));
                   },
                   "2 roads between stations 0 and 1, needs exactly 1"},
        Corruption{"ZoneCostsWithoutZones",
                   [](Map& m) { m.mutable_header()->clear_taz_x_step(); },
                   "has zone costs but the map header has no zone steps"},
        Corruption{"RoadIdInTheJunctionRange",
                   [](Map& m) { m.mutable_roads(0)->set_id(300'000'500); },
                   "road id 300000500 lies in the junction id range"},
        // Only warnings: the map runs, but badly.
        Corruption{"DeadEndRoadLane",
                   [](Map& m) {
                     // The lane is searched by id, because a road lists lane ids and not indexes.
                     for (auto& lane : *m.mutable_lanes()) {
                       if (lane.id() == m.roads(0).lane_ids(0)) lane.clear_successors();
                     }
                   },
                   nullptr, "has no successor: traffic gets stuck at its end"},
        Corruption{"AoiWithoutAccess",
                   [](Map& m) {
                     // Both ways in are removed, by car and on foot. Positions and gates are
                     // cleared together, so that the two lists of each kind stay equal in length.
                     m.mutable_aois(2)->clear_driving_positions();
                     m.mutable_aois(2)->clear_driving_gates();
                     m.mutable_aois(2)->clear_walking_positions();
                     m.mutable_aois(2)->clear_walking_gates();
                   },
                   nullptr, "aoi 500000002 is unreachable"},
        Corruption{"OneSidedLink",
                   [](Map& m) {
                     // The link is cut on one side only: lane 0 still names its successor, but the
                     // successor no longer names lane 0. The id serves as an index here, which
                     // holds because the generated lanes are numbered by position. The one cut
                     // gives both a warning about the mismatch and an error for the lane left
                     // without a predecessor.
                     const int32_t next = m.lanes(0).successors(0).id();
                     auto* preds = m.mutable_lanes(next)->mutable_predecessors();
                     for (int i = 0; i < preds->size(); ++i) {
                       if (preds->Get(i).id() == 0) preds->DeleteSubrange(i, 1);
                     }
                   },
                   "has no predecessor", "lane 0 lists lane"},
        Corruption{"SignalledLaneWithTwoExits",
                   [](Map& m) {
                     auto* junction = m.mutable_junctions(SignalledJunction(m));
                     // The two added phases have one state for each lane, so they pass the length
                     // check and leave the lane's exits as the thing to report.
                     for (int p = 0; p < 2; ++p) {
                       auto* phase = junction->add_phases();
                       for (int i = 0; i < junction->lane_ids_size(); ++i)
                         phase->add_states(city::map::v2::LIGHT_STATE_GREEN);
                     }
                     // A straight lane of the junction gets a second exit.
                     for (int32_t id : junction->lane_ids()) {
                       // The first successor is listed again, so the second exit names a lane that
                       // exists and is not reported as dangling. One lane is enough, hence the
                       // break.
                       auto* lane = m.mutable_lanes(id);
                       if (lane->type() == city::map::v2::LANE_TYPE_DRIVING &&
                           lane->turn() == city::map::v2::LANE_TURN_STRAIGHT) {
                         *lane->add_successors() = lane->successors(0);
                         break;
                       }
                     }
                   },
                   "adaptive signal control needs exactly one of each"},
        Corruption{"RepeatedPoint",
                   [](Map& m) {
                     // A copy of the last point adds a segment of length zero at the end. The lane
                     // keeps its total length, so it is not the zero length error that is seen.
                     auto* line = m.mutable_lanes(0)->mutable_center_line();
                     *line->add_nodes() = line->nodes(line->nodes_size() - 1);
                   },
                   nullptr, "coincide (degenerate geometry)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MapCheckReachabilityTest, AoiOnAnIsolatedRoadIsUnreachableByCar) {
  Map map = GoodMap();
  // A one-lane road of its own, linked to nothing, with an AOI on it.
  auto* lane = map.add_lanes();
  lane->set_id(900000);
  lane->set_type(city::map::v2::LANE_TYPE_DRIVING);
  lane->set_max_speed(10);
  lane->set_parent_id(200'900'000);
  // Two points 100 m apart, with y left at its default of zero; the AOI's position at s = 50 below
  // is the middle of the lane.
  for (double x : {5000.0, 5100.0}) {
    auto* node = lane->mutable_center_line()->add_nodes();
    node->set_x(x);
  }
  auto* road = map.add_roads();
  road->set_id(200'900'000);
  road->add_lane_ids(900000);
  // The AOI starts as a copy of a good one, so everything that is not changed below is known to
  // pass the check. It needs an id of its own, or it would be a duplicate.
  city::map::v2::Aoi aoi = map.aois(0);
  aoi.set_id(599'000'000);
  // Without walking access the car is the only way in. The POI ids are dropped because they still
  // belong to the AOI that was copied.
  aoi.clear_walking_positions();
  aoi.clear_walking_gates();
  aoi.clear_poi_ids();
  aoi.mutable_driving_positions(0)->set_lane_id(900000);
  aoi.mutable_driving_positions(0)->set_s(50);
  *map.add_aois() = aoi;
  const CheckReport report = CheckMap(map);
  EXPECT_THAT(report.errors, IsEmpty());
  EXPECT_THAT(report.warnings,
              ::testing::Contains(HasSubstr("aoi 599000000 is unreachable by car")));
}

TEST(MapCheckBuildTest, WhatTheChecksMissStopsOnlyTheBuilderProcess) {
  // A predecessor that names a missing lane stops the lane manager (the
  // check reports it first; here the map goes to the builder directly). The
  // builder runs in a child, so the caller lives on and gets the managers'
  // message.
  Map map = GoodMap();
  // The untouched map must build first; otherwise the failure below could have a cause other than
  // the edited predecessor.
  Result<void> built = BuildInChild(map);
  EXPECT_TRUE(built.ok()) << built.error();
  map.mutable_lanes(0)->clear_predecessors();
  map.mutable_lanes(0)->add_predecessors()->set_id(424242);
  built = BuildInChild(map);
  // The message may be read only when there is one, so this stops the test instead of going on.
  ASSERT_FALSE(built.ok());
  EXPECT_THAT(built.error(), HasSubstr("no id 424242 in lane data"));
}

TEST(MapCheckBuildTest, BuilderForkedWhileThePoolIsBusyFinishes) {
  // The parent's pool workers may hold the pool's locks at the moment the
  // builder forks; a child that used the pool would wait on them for good.
  // Keep the workers busy while forking again and again.
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    std::vector<int> counts(1 << 16);
    while (!stop.load()) {
      // Each index writes its own element, so the workers need no lock for counts; the work exists
      // only to keep the pool running.
      ParallelFor(std::views::iota(size_t{0}, counts.size()), [&](size_t i) { ++counts[i]; });
    }
  });
  // Whether a fork falls on a held lock is a matter of timing, so one success would say little;
  // hence forty tries.
  for (int i = 0; i < 40; ++i) {
    const Result<void> built = BuildInChild(GoodMap());
    // EXPECT and not ASSERT: an early return would destroy the thread while it is still joinable,
    // and that terminates the process.
    EXPECT_TRUE(built.ok()) << built.error();
  }
  // The flag must be set before the join, since the loop in the thread ends only when it sees it.
  stop = true;
  busy.join();
}

}  // namespace
}  // namespace veloria::maptool
