/*
 * Checks what roads derive from their lanes: speed limit, average speed, congestion level, output
 * rows, projections between lanes and links to junctions. Each test writes a small map in code,
 * loads it into a TestNetwork and reads the roads back. Lane changes show after a Prepare, and
 * averages also need an Update before it, so the order of these calls is part of each test. Maps
 * that break a rule must end the process during Init, which the death tests check by message.
 */
#include "map/road.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "map/junction.h"
#include "map/lane.h"
#include "map/road_manager.h"
#include "map_builder.h"
#include "test_network.h"
#include "test_person.h"

namespace veloria::map::testing {
namespace {

using city::map::v2::LANE_TYPE_DRIVING;
using city::map::v2::LANE_TYPE_RAIL_TRANSIT;
using city::map::v2::LANE_TYPE_WALKING;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// A road along +X of `y`: driving lanes with the given limits (ids
// road_id * 10 + i), then a walking lane when asked (road_id * 10 + 9).
city::map::v2::Road* AddStraightRoad(city::map::v2::Map& map, int32_t road_id,
                                     std::vector<double> limits, bool walking, double y = 0,
                                     double length = 100) {
  std::vector<int32_t> ids;
  for (size_t i = 0; i < limits.size(); ++i) {
    // Each further lane lies 3.5 m lower in Y, to the right of travel along +X, so ids rise from
    // left to right. Road 2 at y = 20 has lane 20 at 20 and lane 21 at 16.5.
    const double lane_y = y - 3.5 * i;
    AddLane(map, road_id * 10 + i, LANE_TYPE_DRIVING, {{0, lane_y}, {length, lane_y}}, limits[i]);
    ids.push_back(road_id * 10 + i);
  }
  if (walking) {
    // The walking lane takes the next place to the right and is half as long as the driving lanes,
    // so a projection between the two has to scale the distance.
    const double lane_y = y - 3.5 * limits.size();
    AddLane(map, road_id * 10 + 9, LANE_TYPE_WALKING, {{0, lane_y}, {length / 2, lane_y}}, 1.5);
    ids.push_back(road_id * 10 + 9);
  }
  // The record is filled in directly, without AddRoad, so the lanes get no left or right
  // neighbours.
  city::map::v2::Road* road = map.add_roads();
  road->set_id(road_id);
  for (int32_t id : ids) road->add_lane_ids(id);
  return road;
}

// Lane averages follow their speed limits at once: with a step this long the
// smoothing keeps nothing of the past.
void UseInstantAverages(TestNetwork& net) { net.ctx.mutable_clock().DT = 1e6; }

TEST(RoadTest, SpeedLimitAverageSpeedAndLevel) {
  city::map::v2::Map map;
  AddStraightRoad(map, 1, {10, 20, 30}, /*walking=*/true);
  TestNetwork net;
  UseInstantAverages(net);
  net.Init(map);
  Road* road = net.roads.Get(1);
  EXPECT_EQ(road->MaxV(), 20);
  EXPECT_EQ(road->DrivingLanes().size(), 3u);
  EXPECT_EQ(road->RightestDrivingLane()->ID(), 12);
  EXPECT_EQ(road->RightestNonWalkingLane()->ID(), 12);
  // The 50 m walking lane is left out; with it the mean would be 87.5.
  EXPECT_DOUBLE_EQ(road->GetAvgDrivingL(), 100);

  // The lanes now run at 3, 4 and 5 m/s; the road's limit stays 20.
  const double speeds[] = {3, 4, 5};
  for (int i = 0; i < 3; ++i) net.lanes.Get(10 + i)->SetMaxV(speeds[i]);
  // The new limits take hold in the first Prepare, Update runs the step, and the second Prepare
  // lets the averages be read. The mean of 3, 4 and 5 is 4.
  net.lanes.Prepare();
  net.lanes.Update();
  net.lanes.Prepare();
  EXPECT_EQ(road->MaxV(), 20);
  EXPECT_EQ(road->GetAvgV(), 4);
  const RoadCongestion state = road->GetRoadCongestionState();
  EXPECT_EQ(state.avg_v, 4);
  EXPECT_EQ(state.level, 4);  // ratio 0.2 is not below 0.2
}

TEST(RoadTest, LevelThresholds) {
  // Each bound is tried just below and exactly on it: a ratio on the bound already belongs to the
  // better level. Ratios above 1 stay at level 1.
  const std::pair<double, int32_t> cases[] = {
      {0, 5},      {0.1999, 5}, {0.2, 4},    {0.3999, 4}, {0.4, 3},
      {0.5999, 3}, {0.6, 2},    {0.7999, 2}, {0.8, 1},    {1.5, 1},
  };
  for (auto [ratio, level] : cases) EXPECT_EQ(RoadLevelOfSpeedRatio(ratio), level) << ratio;
}

TEST(RoadTest, RestrictedRoadInCommonAndSimpleRows) {
  city::map::v2::Map map;
  AddStraightRoad(map, 1, {10, 10}, /*walking=*/true, 0);
  AddStraightRoad(map, 2, {10, 10}, /*walking=*/false, 20);
  TestNetwork net;
  net.Init(map);
  // Road 1 is closed on every driving lane, road 2 on one of two.
  net.lanes.Get(10)->SetRestriction(true);
  net.lanes.Get(11)->SetRestriction(true);
  net.lanes.Get(20)->SetRestriction(true);
  net.lanes.Prepare();

  const RoadCongestion state = net.roads.Get(1)->GetRoadCongestionState();
  EXPECT_EQ(state.level, 6);
  EXPECT_EQ(state.avg_v, 0);

  StatRow stat;
  // The row is reused from step to step, so the counts must be reset and not added to.
  stat.level_cnts = {7, 7, 7, 7, 7, 7};  // left over from an earlier step
  const RoadCommonOutput common = net.roads.ToCommonOutput(stat);
  ASSERT_EQ(common.rows.size(), 2u);
  EXPECT_EQ(common.rows[0].id, 1);
  EXPECT_EQ(common.rows[0].level, 6);
  // One open driving lane is enough to keep road 2 out of the restricted level.
  EXPECT_EQ(common.rows[1].level, 1);
  EXPECT_THAT(common.restricted.road_ids, ElementsAre(1));
  // Place i counts the roads of level i + 1: one road at level 1 and one at level 6, which gives
  // the mean of 3.5.
  EXPECT_THAT(stat.level_cnts, ElementsAre(1, 0, 0, 0, 0, 1));
  EXPECT_DOUBLE_EQ(stat.mean_level, 3.5);

  // The simple row knows nothing of closures: the lanes still run at their
  // limit, so the road is clear.
  const std::vector<SimpleRoadRow> simple = net.roads.ToSimpleOutput(0);
  ASSERT_EQ(simple.size(), 2u);
  for (const SimpleRoadRow& row : simple) {
    EXPECT_GE(row.level, 1);
    EXPECT_LE(row.level, 5);
    if (row.id == 1) {
      EXPECT_EQ(row.level, 1);
    }
  }
}

TEST(RoadTest, CommonOutputOfManyRoadsKeepsRecordOrderAcrossBlocks) {
  city::map::v2::Map map;
  constexpr int kRoads = 130;
  std::vector<int32_t> ids;
  for (int i = 0; i < kRoads; ++i) {
    // The ids fall from 1000 to 613. Lane ids are ten times the road id, plus 9 for walking lanes,
    // so they do not collide.
    const int32_t id = 1000 - 3 * i;  // not sorted by id: order comes from the records
    AddStraightRoad(map, id, {10}, /*walking=*/true, 10.0 * i);
    ids.push_back(id);
  }
  TestNetwork net;
  net.Init(map);
  // Vehicles and pedestrians on roads of both blocks, closures in both.
  TestPerson driver(1), walker(2);
  net.lanes.Get(ids[3] * 10)->AddVehicle(&driver, 0, 0, 5, false);
  net.lanes.Get(ids[129] * 10 + 9)->AddPedestrian(&walker.pedestrian);
  net.lanes.Get(ids[5] * 10)->SetRestriction(true);
  net.lanes.Get(ids[128] * 10)->SetRestriction(true);
  net.lanes.Prepare();

  StatRow stat;
  const RoadCommonOutput common = net.roads.ToCommonOutput(stat);
  ASSERT_EQ(common.rows.size(), static_cast<size_t>(kRoads));
  for (int i = 0; i < kRoads; ++i) {
    EXPECT_EQ(common.rows[i].id, ids[i]) << i;
    EXPECT_EQ(common.rows[i].num_vehicles, i == 3 ? 1 : 0) << i;
    EXPECT_EQ(common.rows[i].num_pedestrians, i == 129 ? 1 : 0) << i;
    EXPECT_EQ(common.rows[i].level, i == 5 || i == 128 ? 6 : 1) << i;
  }
  // Unlike the rows, this list is sorted by id: road 616 (index 128) comes before road 985 (index
  // 5).
  EXPECT_THAT(common.restricted.road_ids, ElementsAre(ids[128], ids[5]));
  EXPECT_THAT(stat.level_cnts, ElementsAre(128, 0, 0, 0, 0, 2));
  EXPECT_DOUBLE_EQ(stat.mean_level, (128 * 1 + 2 * 6) / 130.0);
}

TEST(RoadTest, SimpleOutputGeoJsonAndStatistics) {
  city::map::v2::Map map;
  AddStraightRoad(map, 1, {20, 20, 20}, /*walking=*/true, 0);
  AddStraightRoad(map, 2, {10}, /*walking=*/false, 30);
  AddStraightRoad(map, 3, {}, /*walking=*/true, 60);
  TestNetwork net;
  UseInstantAverages(net);
  net.Init(map);
  TestPerson a(1), b(2), c(3);
  // Lanes 10 and 11 each hold one vehicle, at 2 and 4 m/s. Lane 12 stays empty and counts with its
  // limit of 20.
  net.lanes.Get(10)->AddVehicle(&a, 0, 2, 5, true);
  net.lanes.Get(11)->AddVehicle(&b, 0, 4, 5, true);
  net.lanes.Prepare();
  net.lanes.Update();
  // Entered during this step: counted in, not yet on the list.
  net.lanes.Get(10)->AddVehicle(&c, 50, 0, 5, true);
  net.lanes.Prepare();

  // Only road 1 reaches 16 m/s; roads without driving lanes have no row.
  const std::vector<SimpleRoadRow> simple = net.roads.ToSimpleOutput(16);
  ASSERT_EQ(simple.size(), 1u);
  EXPECT_EQ(simple[0].id, 1);
  EXPECT_EQ(simple[0].in_vehicle_cnt, 1);
  EXPECT_EQ(simple[0].cnt, 2);
  // The late vehicle's speed of 0 is not in the average yet; otherwise lane 10 would stand at 1
  // instead of 2.
  EXPECT_DOUBLE_EQ(simple[0].v, (2 + 4 + 20) / 3.0);
  EXPECT_EQ(simple[0].level, 3);  // 26/3 of 20 is 0.43
  EXPECT_EQ(net.roads.ToSimpleOutput(0).size(), 2u);

  const nlohmann::json features = net.roads.ToGeoJSON();
  ASSERT_EQ(features.size(), 1u);
  // The road is drawn along the middle one of its three driving lanes. Road 2, with a single lane
  // at limit 10, and road 3, with no driving lane, give no feature.
  nlohmann::json middle = net.lanes.Get(11)->ToGeoJSON();
  EXPECT_EQ(features[0]["id"], 1);
  EXPECT_EQ(features[0]["properties"]["id"], 1);
  EXPECT_EQ(features[0]["geometry"], middle["geometry"]);

  const roadstatistics::v1::RoadStatistics stat = net.roads.DumpStat();
  ASSERT_EQ(stat.roads_size(), 3);
  EXPECT_EQ(stat.roads(0).id(), 1);
  EXPECT_DOUBLE_EQ(stat.roads(0).statistic().avg_v(), 26 / 3.0);
  EXPECT_EQ(stat.roads(1).id(), 2);
  EXPECT_DOUBLE_EQ(stat.roads(1).statistic().avg_v(), 10);
  // The statistics keep an entry for a road without driving lanes, with speed 0, where the simple
  // output leaves the road out.
  EXPECT_EQ(stat.roads(2).statistic().avg_v(), 0);
}

TEST(RoadTest, ProjectionsBetweenDrivingAndWalkingLanes) {
  // Runs each death check in a fresh process started from the test binary instead of a bare fork,
  // which is unreliable once other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  city::map::v2::Map map;
  AddStraightRoad(map, 1, {10, 10}, /*walking=*/true);  // walking lane is 50 m long
  AddStraightRoad(map, 2, {10}, /*walking=*/false, 30);
  TestNetwork net;
  net.Init(map);
  Road* road = net.roads.Get(1);
  Lane* walking = net.lanes.Get(19);

  // The distance scales with the lane lengths: 10 of 50 m on the walking lane is 20 of 100 m on
  // lane 11, the driving lane next to it. The way back turns 50 of 100 m into 25 of 50 m.
  auto [driving, s] = road->ProjectToNearestDrivingLane(walking, 10);
  EXPECT_EQ(driving->ID(), 11);
  EXPECT_DOUBLE_EQ(s, 20);
  auto [back, back_s] = road->ProjectToNearestWalkingLane(net.lanes.Get(10), 50);
  EXPECT_EQ(back, walking);
  EXPECT_DOUBLE_EQ(back_s, 25);

  // A road without a walking lane is a normal case and answers with null and 0; the calls below
  // end the process.
  auto [none, none_s] = net.roads.Get(2)->ProjectToNearestWalkingLane(net.lanes.Get(20), 50);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(none_s, 0);

  // Lane 20 is wrong in two ways, being a driving lane and on another road. The message shows that
  // membership is checked before the type.
  EXPECT_DEATH(road->ProjectToNearestDrivingLane(net.lanes.Get(20), 1),
               "Road 1 does not contain Lane 20");
  EXPECT_DEATH(road->ProjectToNearestDrivingLane(net.lanes.Get(10), 1),
               "Lane 10 is not a walking lane");
  EXPECT_DEATH(road->ProjectToNearestWalkingLane(walking, 1), "Lane 19 is not a driving lane");
}

TEST(RoadTest, RoadsWithoutDrivingLanesAndRailLanes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  city::map::v2::Map map;
  AddStraightRoad(map, 1, {}, /*walking=*/true);
  AddStraightRoad(map, 2, {10}, /*walking=*/false, 30);
  AddLane(map, 28, LANE_TYPE_RAIL_TRANSIT, {{0, 20}, {100, 20}});
  // The index 1 picks the second road record, which is road 2. The rail lane goes to the end of
  // its list and so becomes the rightmost, at offset 1.
  map.mutable_roads(1)->add_lane_ids(28);
  TestNetwork net;
  net.Init(map);
  Road* walkway = net.roads.Get(1);
  EXPECT_EQ(walkway->MaxV(), 0);
  EXPECT_EQ(walkway->GetAvgV(), 0);
  // With no driving lane open to traffic, the walkway gets the same level as a closed road.
  EXPECT_EQ(walkway->GetRoadCongestionState().level, 6);
  EXPECT_DEATH(walkway->RightestDrivingLane(), "Road 1 has no driving lane");
  EXPECT_DEATH(walkway->ProjectToNearestDrivingLane(net.lanes.Get(19), 1),
               "Road 1 has no driving lane");
  EXPECT_DEATH(walkway->RightestNonWalkingLane(), "Road 1 has no driving or rail transit lane");
  // The two questions differ here: the rail lane counts as non-walking, but the rightmost driving
  // lane is still lane 20.
  EXPECT_EQ(net.roads.Get(2)->RightestNonWalkingLane()->ID(), 28);
  EXPECT_EQ(net.roads.Get(2)->RightestDrivingLane()->ID(), 20);
  EXPECT_EQ(net.lanes.Get(28)->OffsetInRoad(), 1);
}

TEST(RoadTest, BrokenRoadsStopStartUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  city::map::v2::Map two_rails;
  AddLane(two_rails, 1, LANE_TYPE_RAIL_TRANSIT, {{0, 0}, {100, 0}});
  AddLane(two_rails, 2, LANE_TYPE_RAIL_TRANSIT, {{0, 5}, {100, 5}});
  AddRoad(two_rails, 7, {1, 2});
  // The network is created inside the checked statement, so each broken map meets a new one, and
  // it dies in the child process.
  EXPECT_DEATH(TestNetwork().Init(two_rails), "# of rail transit lanes should <=1");

  city::map::v2::Map unknown_lane;
  AddStraightRoad(unknown_lane, 1, {10}, false);
  unknown_lane.mutable_roads(0)->add_lane_ids(99);
  EXPECT_DEATH(TestNetwork().Init(unknown_lane), "no id 99 in lane data");

  city::map::v2::Map duplicate;
  AddStraightRoad(duplicate, 1, {10}, false);
  AddStraightRoad(duplicate, 2, {10}, false, 30);
  // Only the road id is changed. The lanes keep their separate ids 10 and 20, so the duplicate is
  // found in the road data and not among the lanes.
  duplicate.mutable_roads(1)->set_id(1);
  EXPECT_DEATH(TestNetwork().Init(duplicate), "duplicate id 1 in road data");
}

TEST(RoadTest, GetUnknownRoad) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestNetwork net;
  net.Init(city::map::v2::Map());
  // The same lookup in two forms: GetOrError hands the message back to the caller, Get ends the
  // process with it.
  const Result<Road*> missing = net.roads.GetOrError(5);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "no id 5 in road data");
  EXPECT_DEATH(net.roads.Get(5), "no id 5 in road data");
}

// Road 1 (lane 10) -> junction 100 (lane 1000) -> road 2 (lane 20), and road
// 3 (lane 30) -> junction 101 (lane 1001).
city::map::v2::Map LinkedRoads() {
  city::map::v2::Map map;
  AddStraightRoad(map, 1, {10}, false, 0);
  AddStraightRoad(map, 2, {10}, false, 10);
  AddStraightRoad(map, 3, {10}, false, 20);
  AddLane(map, 1000, LANE_TYPE_DRIVING, {{100, 0}, {100, 10}});
  AddLane(map, 1001, LANE_TYPE_DRIVING, {{100, 0}, {100, 20}});
  // The links come from these calls and not from the coordinates: lane 1000 ends at (100, 10),
  // while lane 20 starts at (0, 10). Lane 1001 is left without a successor.
  Connect(map, 10, 1000);
  Connect(map, 1000, 20);
  Connect(map, 30, 1001);
  city::map::v2::Junction* junction = map.add_junctions();
  junction->set_id(100);
  junction->add_lane_ids(1000);
  city::map::v2::Junction* other = map.add_junctions();
  other->set_id(101);
  other->add_lane_ids(1001);
  return map;
}

TEST(RoadTest, LinksToJunctions) {
  TestNetwork net;
  net.Init(LinkedRoads());
  Junction* junction = net.junctions.Get(100);
  // Open ends are allowed: a road whose driving lanes have no link on one side has no junction
  // there.
  EXPECT_EQ(net.roads.Get(1)->DrivingPredecessor(), nullptr);
  EXPECT_EQ(net.roads.Get(1)->DrivingSuccessor(), junction);
  EXPECT_EQ(net.roads.Get(2)->DrivingPredecessor(), junction);
  EXPECT_EQ(net.roads.Get(2)->DrivingSuccessor(), nullptr);
  EXPECT_EQ(net.roads.Get(3)->DrivingSuccessor(), net.junctions.Get(101));
}

TEST(RoadTest, InconsistentLinksStopStartUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Lane 40 lies in no junction (nor road).
  city::map::v2::Map road_to_road = LinkedRoads();
  AddLane(road_to_road, 40, LANE_TYPE_DRIVING, {{100, 10}, {200, 10}});
  Connect(road_to_road, 20, 40);
  EXPECT_DEATH(TestNetwork().Init(road_to_road), "Lane 2:40's successor is not in junction");

  city::map::v2::Map two_junctions = LinkedRoads();
  // Lane 10 now leads into lanes 1000 and 1001. Both lie in junctions, but in two different ones,
  // and a road may lead to just one.
  Connect(two_junctions, 10, 1001);
  EXPECT_DEATH(TestNetwork().Init(two_junctions), "Road 1's successor is not unique: 100 v.s. 101");
}

}  // namespace
}  // namespace veloria::map::testing
