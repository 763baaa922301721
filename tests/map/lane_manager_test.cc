/*
 * Checks how a lane manager turns map records into lanes and then runs those lanes as a group. The
 * tests write records into the map of a LaneWorld first and call Init afterwards, since Init is
 * what hands the records over; a later Init with other records replaces the lanes. Bad records and
 * a failed Get stop the process, while GetOrError returns the same text as an error. The remaining
 * tests read the joint outputs and step enough lanes to bring in the worker pool.
 */
#include "map/lane_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lane_fixture.h"

namespace veloria::map::testing {
namespace {

using ::testing::ElementsAre;

TEST(LaneManagerTest, BadMapsStopStartUpNamingTheLane) {
  // In this style the child process of a death test runs the test again from its start up to the
  // dying statement, which suits code that may own threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*edit)(city::map::v2::Map&);
    const char* message;
  };
  // The edits start from a valid map of two lanes, where index 0 is lane 1 and index 1 is lane 2,
  // so a single fault is present per case.
  const Case cases[] = {
      {"dangling successor",
       [](city::map::v2::Map& m) { m.mutable_lanes(0)->add_successors()->set_id(99); },
       "no id 99 in lane data"},
      {"dangling side lane",
       [](city::map::v2::Map& m) { m.mutable_lanes(1)->add_left_lane_ids(98); },
       "no id 98 in lane data"},
      {"dangling overlap", [](city::map::v2::Map& m) { AddOverlap(m, 1, 2, 97, 1, true); },
       "no id 97 in lane data"},
      {"duplicate id",
       [](city::map::v2::Map& m) {
         AddLane(m, 2, kWalking, {{0, 0}, {1, 0}});
       },
       "duplicate id 2 in lane data"},
      {"no type",
       [](city::map::v2::Map& m) {
         m.mutable_lanes(1)->set_type(city::map::v2::LANE_TYPE_UNSPECIFIED);
       },
       "bad type LANE_TYPE_UNSPECIFIED for lane 2"},
      {"one point",
       [](city::map::v2::Map& m) {
         // The line was written with two points, so taking one away gives the count of 1 in the
         // message.
         m.mutable_lanes(1)->mutable_center_line()->mutable_nodes()->RemoveLast();
       },
       "lane 2 has 1 center line points"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world per case keeps one edit from spoiling the next map.
    LaneWorld w;
    AddLane(w.map, 1, kDriving, {{0, 0}, {10, 0}});
    AddLane(w.map, 2, kDriving, {{0, 0}, {10, 0}});
    c.edit(w.map);
    EXPECT_DEATH(w.Init(), c.message);
  }
}

TEST(LaneManagerTest, LookupsAndADayLaterAnotherMap) {
  LaneWorld w;
  EXPECT_TRUE(w.lanes.Empty());
  AddLane(w.map, 3, kDriving, {{0, 0}, {10, 0}});
  w.Init();
  EXPECT_FALSE(w.lanes.Empty());
  EXPECT_EQ(w.lanes.Get(3)->ID(), 3);
  EXPECT_EQ(*w.lanes.GetOrError(3), w.lanes.Get(3));
  Result<Lane*> missing = w.lanes.GetOrError(4);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "no id 4 in lane data");

  city::map::v2::Map next_day;
  AddLane(next_day, 4, kDriving, {{0, 0}, {10, 0}}, /*max_speed=*/6);
  w.lanes.Init(next_day.lanes());
  EXPECT_FALSE(w.lanes.GetOrError(3).ok());
  EXPECT_EQ(w.lanes.Get(4)->MaxV(), 6);
  // Lane 4 has no vehicles and no update has run, so its average is still its speed limit: 6 / 1.
  EXPECT_EQ(w.lanes.Log(), "avg v: 6.00");

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(w.lanes.Get(3), "no id 3 in lane data");
}

TEST(LaneManagerTest, LogAveragesDrivingLanesOnly) {
  LaneWorld w;
  EXPECT_EQ(w.lanes.Log(), "avg v: 0.00");
  AddLane(w.map, 1, kDriving, {{0, 0}, {10, 0}}, /*max_speed=*/5);
  AddLane(w.map, 2, kDriving, {{0, 0}, {10, 0}}, /*max_speed=*/10);
  AddLane(w.map, 3, kWalking, {{0, 0}, {10, 0}}, /*max_speed=*/100);
  w.Init();
  // (5 + 10) / 2 = 7.50. With the walking lane counted it would be 115 / 3, or 38.33.
  EXPECT_EQ(w.lanes.Log(), "avg v: 7.50");
}

TEST(LaneManagerTest, DumpStatAndGeoJSONFollowRecordOrder) {
  LaneWorld w;
  // Id 7 is written before id 2, so output sorted by id would fail the checks below.
  AddLane(w.map, 7, kDriving, {{0, 0}, {10, 0}});
  AddLane(w.map, 2, kWalking, {{0, 5}, {10, 5}});
  w.Init();
  w[7].SetLight(city::map::v2::LIGHT_STATE_YELLOW, 2);

  lanestatistics::v1::LaneStatistics stats = w.lanes.DumpStat();
  ASSERT_EQ(stats.lanes_size(), 2);
  EXPECT_EQ(stats.lanes(0).id(), 7);
  EXPECT_EQ(stats.lanes(0).statistic().state(), lanestatistics::v1::LIGHT_STATE_YELLOW);
  EXPECT_EQ(stats.lanes(1).id(), 2);
  EXPECT_EQ(stats.lanes(1).statistic().state(), lanestatistics::v1::LIGHT_STATE_GREEN);

  nlohmann::json features = w.lanes.ToGeoJSON();
  ASSERT_TRUE(features.is_array());
  ASSERT_EQ(features.size(), 2u);
  EXPECT_EQ(features[0], w[7].ToGeoJSON());
  EXPECT_EQ(features[1]["id"], 2);
  EXPECT_EQ(features[1]["geometry"]["coordinates"][1], nlohmann::json::parse("[10, 5]"));
}

// Enough lanes for the per-step work to be spread over the worker pool:
// every road's two lanes see each other's vehicles after one prepare.
TEST(LaneManagerTest, ManyLanesPrepareAndUpdateInParallel) {
  constexpr int kRoads = 600;
  LaneWorld w;
  for (int r = 0; r < kRoads; ++r) {
    AddLane(w.map, 2 * r + 1, kDriving, {{0, 0}, {100, 0}});
    AddLane(w.map, 2 * r + 2, kDriving, {{0, 3}, {200, 3}});
    AddRoad(w.map, r, {2 * r + 1, 2 * r + 2});
  }
  w.Init();
  for (int r = 0; r < kRoads; ++r) {
    // Position 50 of 100 is the fraction 0.5, which is 100 on the lane of 200, right between the
    // vehicles at 80 and 120. Seen the other way, 120 of 200 becomes 60, so the vehicle at 50 is
    // behind.
    w.AddVehicle(w[2 * r + 1], 10 * r + 1, 50, 4);
    w.AddVehicle(w[2 * r + 2], 10 * r + 2, 80, 8);
    w.AddVehicle(w[2 * r + 2], 10 * r + 3, 120, 8);
  }
  w.Step();
  // The update inside Step counts the vehicles, but Snapshot shows that count only after another
  // prepare.
  w.lanes.Prepare();
  for (int r = 0; r < kRoads; ++r) {
    const VehicleSlot* left = w[2 * r + 1].FirstVehicle();
    const Lane::Beside right_of_left = w[2 * r + 1].VehiclesBeside(RIGHT, left->S);
    EXPECT_EQ(IdOf(right_of_left.behind), 10 * r + 2);
    EXPECT_EQ(IdOf(right_of_left.ahead), 10 * r + 3);
    EXPECT_EQ(w[2 * r + 2].VehiclesBeside(LEFT, w[2 * r + 2].LastVehicle()->S).behind, left);
    EXPECT_EQ(w[2 * r + 2].Snapshot().Cnt, 2);
  }
}

}  // namespace
}  // namespace veloria::map::testing
