/*
 * Checks which lane each station of a subline stops on, how sublines are looked up by id, and how
 * bad records end start-up. Each test adds its sublines to the map of a small world of roads and
 * stations and then calls Init, which builds the objects from that map, so records have to be
 * added before it. Stop lanes are then read from the stations and the remaining data through the
 * subline manager.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "aoi_fixture.h"
#include "map/road.h"

namespace veloria::map::testing {
namespace {

using ::testing::ElementsAre;

constexpr auto kDriving = city::map::v2::LANE_TYPE_DRIVING;
constexpr auto kWalking = city::map::v2::LANE_TYPE_WALKING;
constexpr auto kRail = city::map::v2::LANE_TYPE_RAIL_TRANSIT;

// Roads 1, 2 and 3 along +x, each with driving lanes r1 (left) and r2
// (right) and walking lane r3; road 4 has rail lane 41 left of driving lane
// 42. Point-like stations 1, 2 and 3.
struct NetworkWorld : AoiWorld {
  // Fills only the map; Init is left to the test so that it can add sublines first.
  NetworkWorld() {
    for (int32_t road = 1; road <= 3; ++road) {
      // Travel is along +x, so a smaller y lies further right: road 2 has lane 21 at y = 20, lane
      // 22 at 17 and walking lane 23 at 14.
      const double y = 10.0 * road;
      AddLane(map, road * 10 + 1, kDriving, {{0, y}, {100, y}});
      AddLane(map, road * 10 + 2, kDriving, {{0, y - 3}, {100, y - 3}});
      AddLane(map, road * 10 + 3, kWalking, {{0, y - 6}, {100, y - 6}});
      AddParentRoad(map, road, {road * 10 + 1, road * 10 + 2, road * 10 + 3});
    }
    AddLane(map, 41, kRail, {{0, 50}, {100, 50}});
    AddLane(map, 42, kDriving, {{0, 47}, {100, 47}});
    AddParentRoad(map, 4, {41, 42});
    for (int32_t station = 1; station <= 3; ++station) {
      AddAoi(map, station, {{50.0, 5.0 * station}}, std::nullopt);
    }
  }
};

TEST(SublineTest, StationsStopOnTheRightmostNonWalkingLaneTowardsTheNext) {
  // In this style the child process runs the test again from its start up to the death statement,
  // instead of continuing from a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  NetworkWorld world;
  // List i leads from station i to station i + 1, so three stations need two lists.
  AddSubline(world.map, 100, {1, 2, 3}, {{1, 2}, {3}});
  AddSubline(world.map, 200, {2, 1}, {{2}});
  AddSubline(world.map, 300, {3}, {});
  AddSubline(world.map, 400, {1, 2}, {{4}})->set_type(city::map::v2::SUBLINE_TYPE_SUBWAY);
  world.Init();

  // A: first road of the first list; B: first road of the last list; C:
  // last road of the last list.
  EXPECT_EQ(world[1].GetSublineLaneID(100), 12);
  EXPECT_EQ(world[2].GetSublineLaneID(100), 32);
  EXPECT_EQ(world[3].GetSublineLaneID(100), 32);
  // A station keeps one stop lane per subline.
  EXPECT_EQ(world[2].GetSublineLaneID(200), 22);
  // Station 1 comes last here, so it takes the last road of the only list, road 2, although
  // subline 100 stops it on road 1.
  EXPECT_EQ(world[1].GetSublineLaneID(200), 22);
  // The rail lane wins over the driving lane right of it.
  EXPECT_EQ(world[1].GetSublineLaneID(400), 41);
  EXPECT_EQ(world[2].GetSublineLaneID(400), 41);
  // A single station has nowhere to go and no stop lane.
  EXPECT_DEATH(world[3].GetSublineLaneID(300), "no subline 300 connected to aoi 3");

  const Subline& subline = *world.sublines.Get(100);
  EXPECT_EQ(subline.ID(), 100);
  EXPECT_EQ(subline.Type(), city::map::v2::SUBLINE_TYPE_BUS);
  EXPECT_THAT(subline.GetAoiIDs(), ElementsAre(1, 2, 3));
  // ASSERT rather than EXPECT, because the next line indexes into the list.
  ASSERT_EQ(subline.GetConnectionRoadIds().size(), 2);
  EXPECT_THAT(subline.GetConnectionRoadIds()[0].road_ids(), ElementsAre(1, 2));
  EXPECT_THAT(subline.Stations(), ElementsAre(&world[1], &world[2], &world[3]));
  ASSERT_EQ(subline.ConnectionRoads().size(), 2u);
  EXPECT_EQ(subline.ConnectionRoads()[0][1]->ID(), 2);
  EXPECT_EQ(world.sublines.Get(400)->Type(), city::map::v2::SUBLINE_TYPE_SUBWAY);
}

TEST(SublineManagerTest, TheLaterOfTwoRecordsWithOneIdIsKept) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  NetworkWorld world;
  AddSubline(world.map, 100, {1, 2}, {{1}})->set_name("old");
  AddSubline(world.map, 100, {2, 3}, {{2}})->set_name("new");
  world.Init();

  EXPECT_EQ(world.sublines.Get(100)->ToBasePb().name(), "new");
  // The size counts records, not distinct ids.
  EXPECT_EQ(world.sublines.Sublines().size(), 2u);
  // Station 2 is in both records: the old one would give lane 12 by road 1, the new one gives 22
  // by road 2.
  EXPECT_EQ(world[2].GetSublineLaneID(100), 22);
  EXPECT_EQ(world[3].GetSublineLaneID(100), 22);
  // The replaced record stops nowhere.
  EXPECT_DEATH(world[1].GetSublineLaneID(100), "no subline 100 connected to aoi 1");
}

TEST(SublineManagerTest, UnknownIdsStopOrFail) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  NetworkWorld world;
  AddSubline(world.map, 100, {1, 2}, {{1}});
  world.Init();
  EXPECT_EQ(world.sublines.GetOrError(100).value(), world.sublines.Get(100));
  EXPECT_EQ(world.sublines.GetOrError(9).error(), "no id 9 in Subline data");
  EXPECT_EXIT(world.sublines.Get(9), ::testing::ExitedWithCode(1), "no id 9 in Subline data");
}

TEST(SublineManagerTest, BadSublinesStopStartUpNamingThem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::vector<int32_t> stations;
    std::vector<std::vector<int32_t>> road_lists;
    // A regular expression matched against stderr, hence the escaped parentheses.
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {{}, {}, "subline 100 has no stations"},
           {{1, 2, 3}, {{1}}, "subline 100 has 3 stations but only 1 lists of connection roads"},
           {{1, 2, 3}, {{1}, {}}, "subline 100 has no road from station 1 \\(aoi 2\\) to station 2 \\(aoi 3\\)"},
           {{1, 2}, {{1, 99}}, "subline 100: no id 99 in road data"},
           {{1, 99}, {{1}}, "subline 100: no id 99 in aoi data"},
       }) {
    NetworkWorld world;
    AddSubline(world.map, 50, {1, 2}, {{1}});  // a good one beside it
    city::map::v2::PublicTransportSubline* subline = AddSubline(world.map, 100, {}, {});
    for (int32_t station : c.stations) subline->add_aoi_ids(station);
    for (const auto& roads : c.road_lists) {
      // Added even when the row's list is empty, so {{1}, {}} passes the count check for three
      // stations and fails on the missing road instead.
      city::map::v2::RoadIds* list = subline->add_station_connection_road_ids();
      for (int32_t road : roads) list->add_road_ids(road);
    }
    // Init exits in a child process, so the loop goes on to the next row.
    EXPECT_EXIT(world.Init(), ::testing::ExitedWithCode(1), c.message);
  }
}

}  // namespace
}  // namespace veloria::map::testing
