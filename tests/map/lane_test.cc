/*
 * Checks one lane at a time: its geometry, its links, the lists of who is on it, and the figures
 * and messages derived from them. Writes to the lists, the speed limit and the restriction are
 * buffered and show after the next Prepare; Update then computes counts and the average speed,
 * which the following Prepare publishes. The tests therefore write, step and read, and the number
 * of prepares between a write and a check matters. Lights are different, as SetLight shows at
 * once. Parent roads and junctions are set by hand with made-up addresses, because Init on lane
 * records alone leaves them unset.
 */
#include "map/lane.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "lane_fixture.h"

namespace veloria::map::testing {
namespace {

using city::map::v2::LIGHT_STATE_GREEN;
using city::map::v2::LIGHT_STATE_RED;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The remaining time a lane reports while no signal has been set for it.
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(LaneGeometryTest, PositionAndDirectionAlongABentLineClampToItsEnds) {
  LaneWorld w;
  // The segments are 5 long (a 3-4-5 triangle) and 6 long, 11 in all. So s = 8 is 3 into the
  // second segment, at (3, 7), and s = 2.5 is halfway along the first, at (1.5, 2).
  AddLane(w.map, 1, kDriving, {{0, 0}, {3, 4}, {3, 10}});
  w.Init();
  const Lane& lane = w[1];
  EXPECT_DOUBLE_EQ(lane.Length(), 11);

  struct Case {
    double s;
    double x, y;
  };
  for (const Case& c : {Case{5, 3, 4}, Case{8, 3, 7}, Case{2.5, 1.5, 2}, Case{-1, 0, 0},
                        Case{0, 0, 0}, Case{12, 3, 10}, Case{11, 3, 10}}) {
    SCOPED_TRACE(c.s);
    geometry::Point p = lane.GetPositionByS(c.s);
    EXPECT_NEAR(p.X, c.x, 1e-12);
    EXPECT_NEAR(p.Y, c.y, 1e-12);
  }

  // A bend belongs to the segment that ends there: s = 5 still has the first direction, and 5.01
  // has the second.
  const double first = std::atan2(4, 3);
  const double second = std::numbers::pi / 2;
  for (auto [s, direction] :
       {std::pair{-1.0, first}, {0.0, first}, {5.0, first}, {5.01, second}, {12.0, second}}) {
    SCOPED_TRACE(s);
    EXPECT_NEAR(lane.GetDirectionByS(s).Direction, direction, 1e-12);
  }

  // Clamping is reported at debug rank only.
  const LogLevel level = GetLogLevel();
  // The level is shared by the whole process, so the old one is kept above and put back after the
  // capture.
  SetLogLevel(LogLevel::kDebug);
  ::testing::internal::CaptureStderr();
  lane.GetPositionByS(12);
  lane.GetDirectionByS(-1.5);
  // The end itself is in range and logs nothing, which is why two lines are expected from three
  // calls.
  lane.GetPositionByS(11);
  const std::string log = ::testing::internal::GetCapturedStderr();
  SetLogLevel(level);
  EXPECT_THAT(log, HasSubstr("get position with s 12 out of range{0,11}"));
  EXPECT_THAT(log, HasSubstr("get direction with s -1.5 out of range{0,11}"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);

  // Projection: the foot on the second segment, then both ends.
  EXPECT_NEAR(lane.ProjectToLane({5, 7, 0}), 8, 1e-12);
  // This point lies 5 behind the start on the extended first segment, so the result is held at 0
  // and not -5.
  EXPECT_NEAR(lane.ProjectToLane({-3, -4, 0}), 0, 1e-12);
  // Likewise 10 past the end gives 11, not 21.
  EXPECT_NEAR(lane.ProjectToLane({3, 20, 0}), 11, 1e-12);
}

TEST(LaneGeometryTest, HeightsAreBlendedAndOffsetGoesRightOfTravel) {
  LaneWorld w;
  AddLane(w.map, 1, kDriving, {{0, 0}, {10, 0}});
  AddLane(w.map, 2, kDriving, {{0, 0}, {0, 10}});
  // Only the second node is raised, so halfway along the height is (0 + 4) / 2 = 2.
  w.map.mutable_lanes(0)->mutable_center_line()->mutable_nodes(1)->set_z(4);
  w.Init();

  EXPECT_DOUBLE_EQ(w[1].GetPositionByS(5).Z, 2);
  // Heading east, right is south, so an offset of 1 lowers Y by 1. A negative offset, as in the
  // last check, goes to the left.
  geometry::Point east = w[1].GetOffsetPositionByS(0, 1);
  EXPECT_NEAR(east.X, 0, 1e-12);
  EXPECT_NEAR(east.Y, -1, 1e-12);
  geometry::Point north = w[2].GetOffsetPositionByS(4, 2);
  EXPECT_NEAR(north.X, 2, 1e-12);
  EXPECT_NEAR(north.Y, 4, 1e-12);
  geometry::Point left = w[2].GetOffsetPositionByS(4, -2);
  EXPECT_NEAR(left.X, -2, 1e-12);
}

TEST(LaneGeometryTest, ProjectFromLaneScalesByLengthWithinOneRoad) {
  LaneWorld w;
  AddLane(w.map, 1, kDriving, {{0, 0}, {10, 0}});
  AddLane(w.map, 2, kDriving, {{0, 3}, {20, 3}});
  AddLane(w.map, 3, kDriving, {{0, 6}, {20, 6}});
  w.Init();
  Lane& short_lane = w[1];
  Lane& long_lane = w[2];
  // Lanes without a parent road count as being in the same one.
  EXPECT_DOUBLE_EQ(long_lane.ProjectFromLane(&short_lane, 5), 10);
  short_lane.SetParentRoadWhenInit(FakeRoad(0), 7, 0);
  long_lane.SetParentRoadWhenInit(FakeRoad(0), 7, 1);
  // 2.5 of 10 is a quarter, and a quarter of 20 is 5.
  EXPECT_DOUBLE_EQ(long_lane.ProjectFromLane(&short_lane, 2.5), 5);
  // 30 on a lane of 20 would scale to 15, beyond the end of the lane of 10, so it is clamped to
  // 10; -4 is clamped to 0 in the same way.
  EXPECT_DOUBLE_EQ(short_lane.ProjectFromLane(&long_lane, 30), 10);
  EXPECT_DOUBLE_EQ(short_lane.ProjectFromLane(&long_lane, -4), 0);

  w[3].SetParentRoadWhenInit(FakeRoad(1), 8, 0);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(w[3].ProjectFromLane(&short_lane, 1), "project from lane in different road");
}

TEST(LaneLinkTest, NeighboursSideLanesAndOverlapsResolveToLanes) {
  LaneWorld w;
  for (int id = 1; id <= 5; ++id) AddLane(w.map, id, kDriving, {{0, 0}, {10, 0}});
  Connect(w.map, 1, 4);
  Connect(w.map, 2, 4);
  Connect(w.map, 4, 5);
  Connect(w.map, 4, 5);  // listed twice: still one successor
  AddRoad(w.map, 10, {1, 2, 3});
  // The arguments are the lane, its s, the other lane, the s there, and whether the first lane
  // goes first. The overlap at 5 is written before the one at 2, yet the lane lists them by rising
  // s.
  AddOverlap(w.map, 4, 5, 2, 3, true);
  AddOverlap(w.map, 4, 2, 3, 1, false);
  AddOverlap(w.map, 4, 5, 3, 7, false);  // same point on lane 4: this one wins
  w.Init();

  Lane& lane = w[4];
  ASSERT_EQ(lane.Predecessors().size(), 2u);
  EXPECT_EQ(lane.Predecessors()[0].second.lane, &w[1]);
  EXPECT_EQ(lane.Predecessors()[1].second.lane, &w[2]);
  EXPECT_EQ(lane.Predecessors()[0].second.type, city::map::v2::LANE_CONNECTION_TYPE_TAIL);
  ASSERT_EQ(lane.Successors().size(), 1u);
  EXPECT_EQ(lane.Successors()[0].second.lane, &w[5]);

  // Unique neighbours are reported only for driving lanes in junctions.
  Result<Lane*> in_road = lane.UniqueSuccessor();
  // Asking outside a junction gives an error in the result and does not stop the process.
  ASSERT_FALSE(in_road.ok());
  EXPECT_EQ(in_road.error(), "Lane 4: Not in junction or not driving");
  lane.SetParentJunctionWhenInit(FakeJunction(0), 20);
  EXPECT_TRUE(lane.InJunction());
  EXPECT_EQ(lane.ParentID(), 20);
  EXPECT_EQ(*lane.UniqueSuccessor(), &w[5]);
  // Two predecessors are no error either: the result is ok and holds null. A caller has to check
  // for both an error and a null lane.
  EXPECT_EQ(*lane.UniquePredecessor(), nullptr);

  ASSERT_EQ(lane.Overlaps().size(), 2u);
  EXPECT_EQ(lane.Overlaps()[0].first, 2);
  EXPECT_EQ(lane.Overlaps()[0].second.other, &w[3]);
  EXPECT_EQ(lane.Overlaps()[1].first, 5);
  EXPECT_EQ(lane.Overlaps()[1].second.other, &w[3]);
  EXPECT_EQ(lane.Overlaps()[1].second.other_s, 7);
  EXPECT_FALSE(lane.Overlaps()[1].second.self_first);

  EXPECT_EQ(w[2].LeftLane(), &w[1]);
  EXPECT_EQ(w[2].RightLane(), &w[3]);
  EXPECT_EQ(w[1].LeftLane(), nullptr);
}

TEST(LaneLinkTest, RelativePositionsAndClosestLaneWithinARoad) {
  LaneWorld w;
  for (int id = 1; id <= 4; ++id) AddLane(w.map, id, kDriving, {{0, 0}, {10, 0}});
  AddRoad(w.map, 10, {1, 2, 3});
  w.Init();
  Lane& right = w[3];
  EXPECT_EQ(right.GetRelativePosition(&right), 0);
  // The result counts lanes from the argument to the lane asked, positive to the right: lane 3 to
  // lane 1 is -2. It follows the side links of the map, as no parent road is set yet.
  EXPECT_EQ(right.GetRelativePosition(&w[1]), -2);
  EXPECT_EQ(w[1].GetRelativePosition(&right), 2);
  // Lane 2 is one lane away and lane 3 is two, so the nearer one wins although it is listed
  // second.
  EXPECT_EQ(w[1].GetClosestLane({&w[3], &w[2]}), &w[2]);
  EXPECT_EQ(w[2].GetClosestLane({&w[3], &w[1]}), &w[3]);  // tie: first listed
  EXPECT_EQ(w[2].GetClosestLane({}), nullptr);

  // The road record gave the lanes their neighbours but no parent. OffsetInRoad needs the parent,
  // which is why it works for lane 2 from here on and still stops for lane 1 below.
  w[2].SetParentRoadWhenInit(FakeRoad(0), 10, 1);
  EXPECT_EQ(w[2].OffsetInRoad(), 1);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(right.GetRelativePosition(&w[4]), "compared lanes should be in same road");
  EXPECT_DEATH(w[1].OffsetInRoad(), "Lane 1: Not in road");
  EXPECT_DEATH(w[1].NeighborLane(2), "bad side 2");
}

TEST(LaneVehiclesTest, ChangesShowOnlyAtTheNextPrepare) {
  LaneWorld w;
  AddLane(w.map, 1, kDriving, {{0, 0}, {100, 0}});
  w.Init();
  Lane& lane = w[1];
  TestPerson& a = w.AddVehicle(lane, 1, 30, 7);
  w.AddVehicle(lane, 2, 10);
  EXPECT_EQ(lane.Vehicles().Len(), 0);
  lane.Prepare();
  EXPECT_THAT(VehicleIds(lane), ElementsAre(2, 1));
  EXPECT_EQ(lane.FirstVehicle()->Value->ID(), 2);
  EXPECT_EQ(lane.LastVehicle()->Value->ID(), 1);
  EXPECT_EQ(lane.LastVehicle()->V, 7);
  EXPECT_EQ(lane.LastVehicle()->L, a.Length());

  // A removal names the key the vehicle is listed under, here 30. It is buffered too, so the list
  // read next still has the vehicle in it.
  lane.RemoveVehicle(&a, 30, false);
  w.AddVehicle(lane, 3, 5);
  EXPECT_THAT(VehicleIds(lane), ElementsAre(2, 1));
  lane.Prepare();
  EXPECT_THAT(VehicleIds(lane), ElementsAre(3, 2));
  // Gone, the vehicle may come back.
  lane.AddVehicle(&a, 50, 0, a.Length(), false);
  lane.Prepare();
  EXPECT_THAT(VehicleIds(lane), ElementsAre(3, 2, 1));
}

TEST(LaneVehiclesTest, NewKeysReorderAndTiesKeepTheirOrderWithNewcomersLast) {
  // Newcomers 4 and 7 arrive in either thread order; the result is the same.
  for (bool seven_first : {true, false}) {
    SCOPED_TRACE(seven_first);
    LaneWorld w;
    AddLane(w.map, 1, kDriving, {{0, 0}, {100, 0}});
    w.Init();
    Lane& lane = w[1];
    w.AddVehicle(lane, 1, 10);
    TestPerson& b = w.AddVehicle(lane, 2, 20);
    TestPerson& c = w.AddVehicle(lane, 3, 30);
    lane.Prepare();

    // 2 overtakes 3 and stops level with the newcomers; 3 keeps its key by
    // writing nothing, and 1 has none to write.
    EXPECT_EQ(lane.SetVehicleKey(&b, 20, 35, 9, -1), 1);
    // The last argument is an index from which to look for the vehicle, with -1 for no hint. 0 is
    // a wrong guess for vehicle 3, which is found at 2 all the same; the returned index refers to
    // the list as it stands before the prepare.
    EXPECT_EQ(lane.SetVehicleKey(&c, 30, 30, 2, 0), 2);
    w.AddVehicle(lane, seven_first ? 7 : 4, 35);
    w.AddVehicle(lane, seven_first ? 4 : 7, 35);
    EXPECT_THAT(lane.Vehicles().Keys(), ElementsAre(10, 20, 30));  // until the prepare
    lane.Prepare();
    // Three vehicles share key 35. Vehicle 2 was listed before and so precedes the newcomers, and
    // those go by id, 4 before 7, whichever was added first.
    EXPECT_THAT(VehicleIds(lane), ElementsAre(1, 3, 2, 4, 7));
    EXPECT_THAT(lane.Vehicles().Keys(), ElementsAre(10, 30, 35, 35, 35));
    // The sum uses the speeds given with the new keys, 9 + 2, while the other three stand still.
    EXPECT_EQ(lane.Vehicles().VSum(), 11);

    // Moving up to a tie, a vehicle keeps its place before the others there.
    lane.SetVehicleKey(&c, 30, 35, 0, 1);
    lane.Prepare();
    EXPECT_THAT(VehicleIds(lane), ElementsAre(1, 3, 2, 4, 7));
  }
}

TEST(LaneVehiclesTest, FindWalksFromAnyHintOrSearches) {
  LaneWorld w;
  AddLane(w.map, 1, kDriving, {{0, 0}, {1000, 0}});
  w.Init();
  Lane& lane = w[1];
  // Twenty vehicles, ids 0..19 at 10 m apart, and two more level at 50 m.
  for (int i = 0; i < 20; ++i) w.AddVehicle(lane, i, 10.0 * i);
  TestPerson& tied = w.AddVehicle(lane, 30, 50);
  w.AddVehicle(lane, 31, 50);
  lane.Prepare();
  // Vehicles 5, 30 and 31 share key 50 at indices 5 to 7, so a search that stops at the first
  // equal key would return the wrong one for two of them.
  const LaneVehicles& vehicles = lane.Vehicles();
  // The 22 entries have indices 0 to 21, so -1 and 99 are outside the list, and the others start
  // before, at or after the vehicle sought.
  for (int hint : {-1, 0, 3, 5, 7, 12, 21, 99}) {
    SCOPED_TRACE(hint);
    for (int i = 0; i < 20; ++i) {
      const int index = vehicles.Find(&w.persons[i], 10.0 * i, hint);
      ASSERT_GE(index, 0);
      EXPECT_EQ(vehicles.All()[index].Value->ID(), i);
    }
    const int index = vehicles.Find(&tied, 50, hint);
    ASSERT_GE(index, 0);
    EXPECT_EQ(vehicles.All()[index].Value, &tied);
    // A wrong key or a person not listed is not found.
    EXPECT_EQ(vehicles.Find(&w.persons[3], 31, hint), -1);
    // Key 50 exists but this person is not among its three holders. The new person is appended to
    // the deque, so indices 0 to 19 still match the ids used above.
    EXPECT_EQ(vehicles.Find(&w.NewPerson(40), 50, hint), -1);
  }
  EXPECT_EQ(vehicles.LowerBound(50), 5);
  // Five vehicles are below 50 and three are at 50, so the first key not below 51 is at index 8.
  EXPECT_EQ(vehicles.LowerBound(51), 8);
  EXPECT_EQ(vehicles.LowerBound(1e9), vehicles.Len());
}

TEST(LaneVehiclesTest, WrongOperationsStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  LaneWorld w;
  AddLane(w.map, 1, kDriving, {{0, 0}, {100, 0}});
  AddLane(w.map, 2, kDriving, {{0, 0}, {100, 0}});
  AddLane(w.map, 3, kWalking, {{0, 0}, {100, 0}});
  w.Init();
  // The addition stays buffered until the prepare further down. The death statements in between
  // run in child processes, so the removal buffered in the first one never reaches this lane.
  TestPerson& p = w.AddVehicle(w[1], 1, 10);
  // Not listed yet: a removal in the step of the addition is a fault (the
  // addition is withdrawn instead), and so is a key for it.
  EXPECT_DEATH(
      {
        w[1].RemoveVehicle(&p, 10, false);
        w[1].Prepare();
      },
      "remove vehicle 1 \\(key 10\\) on LaneVehicles\\{ID:lane 1 vehicles\\}: not listed");
  EXPECT_DEATH(w[1].SetVehicleKey(&p, 10, 20, 0, -1), "set the key of vehicle 1 .* not listed");
  w[1].Prepare();
  // The vehicle is listed now, but under key 10; the old key has to match as well as the person.
  EXPECT_DEATH(w[1].SetVehicleKey(&p, 11, 20, 0, 0), "set the key of vehicle 1 \\(key 11\\)");
  EXPECT_DEATH(w[2].SetVehicleKey(&p, 10, 20, 0, 0), "lane 2 vehicles\\}: not listed");
  // The prepare has turned the addition into a listing, so nothing is left to withdraw.
  EXPECT_DEATH(w[1].CancelVehicle(&p, false), "withdraw the addition of vehicle 1");
  // This vehicle was added to lane 1, and lane 2 has no pending addition for it to change.
  EXPECT_DEATH(w[2].SetPendingVehicleKey(&p, 5, 0), "set the pending key of vehicle 1");
  EXPECT_DEATH(w[3].AddVehicle(&w.NewPerson(2), 0, 0, 5, false), "not a driving lane");
  EXPECT_DEATH(w[1].AddPedestrian(&w.NewPerson(3).pedestrian), "not a walking lane");
}

TEST(LaneVehiclesTest, AnAdditionWithdrawnOrReKeyedInItsStep) {
  LaneWorld w;
  AddLane(w.map, 1, kDriving, {{0, 0}, {100, 0}});
  w.Init();
  Lane& lane = w[1];
  TestPerson& a = w.AddVehicle(lane, 1, 10);
  TestPerson& b = w.AddVehicle(lane, 2, 20);
  // The flag asks for an exit to be counted, so the count below is 1 even though this vehicle was
  // never listed.
  lane.CancelVehicle(&a, true);
  // Changes the buffered addition itself, so the vehicle is first listed at 25 and never at 20.
  lane.SetPendingVehicleKey(&b, 25, 3);
  w.Step();
  EXPECT_THAT(VehicleIds(lane), ElementsAre(2));
  EXPECT_THAT(lane.Vehicles().Keys(), ElementsAre(25));
  EXPECT_EQ(lane.Snapshot().OutVehicleCnt, 1);
}

TEST(LaneListTest, PedestriansAreBufferedAndSortedOnWalkingLanes) {
  LaneWorld w;
  AddLane(w.map, 1, kWalking, {{0, 0}, {100, 0}});
  w.Init();
  Lane& lane = w[1];
  TestPerson& a = w.NewPerson(1);
  TestPerson& b = w.NewPerson(2);
  // The lane reads the key from the pedestrian's own S, so it is set before the addition is
  // applied.
  a.pedestrian.S = 40;
  b.pedestrian.S = 20;
  lane.AddPedestrian(&a.pedestrian);
  lane.AddPedestrian(&b.pedestrian);
  w.Step();
  EXPECT_THAT(lane.Pedestrians().Keys(), ElementsAre(20, 40));
  b.pedestrian.S = 60;  // walks past a, with no buffered change
  // The prepare reads S again and sorts by it: 20 and 40 become 40 and 60 with the two pedestrians
  // swapped.
  w.Step();
  EXPECT_THAT(lane.Pedestrians().Keys(), ElementsAre(40, 60));
  lane.RemovePedestrian(&a.pedestrian);
  w.Step();
  EXPECT_THAT(lane.Pedestrians().Keys(), ElementsAre(60));
}

TEST(LaneCounterTest, EntriesAndExitsArePublishedForOneStep) {
  LaneWorld w;
  AddLane(w.map, 1, kDriving, {{0, 0}, {100, 0}});
  w.Init();
  Lane& lane = w[1];
  TestPerson& a = w.NewPerson(1);
  TestPerson& b = w.NewPerson(2);
  // The last argument says whether the arrival counts as an entry. One of the two does, so the
  // entry count is 1 while both vehicles are listed.
  lane.AddVehicle(&a, 0, 0, 5, true);
  lane.AddVehicle(&b, 0, 0, 5, false);
  w.Step();
  EXPECT_EQ(lane.Snapshot().InVehicleCnt, 1);
  lane.RemoveVehicle(&a, 0, true);
  // Exits have a flag of their own: this vehicle counts as leaving although its arrival was not
  // counted.
  lane.RemoveVehicle(&b, 0, true);
  w.Step();
  EXPECT_EQ(lane.Snapshot().InVehicleCnt, 0);
  EXPECT_EQ(lane.Snapshot().OutVehicleCnt, 2);
  EXPECT_EQ(lane.Snapshot().Cnt, 2);  // counted by the update before the exits
  // With nothing new buffered the exit count returns to 0, and Cnt now comes from the update that
  // ran after the removals.
  w.Step();
  EXPECT_EQ(lane.Snapshot().OutVehicleCnt, 0);
  EXPECT_EQ(lane.Snapshot().Cnt, 0);
}

TEST(LaneVehiclesTest, VehiclesBesideAreMatchedByFractionOfLength) {
  LaneWorld w;
  AddLane(w.map, 1, kDriving, {{0, 3}, {50, 3}});     // left, half as long
  AddLane(w.map, 2, kDriving, {{0, 0}, {100, 0}});    // this lane
  AddLane(w.map, 3, kDriving, {{0, -3}, {200, -3}});  // right, twice as long
  AddLane(w.map, 4, kDriving, {{0, -6}, {200, -6}});  // further right, never looked at
  AddRoad(w.map, 10, {1, 2, 3, 4});
  w.Init();
  w.AddVehicle(w[1], 11, 5);   // 0.1
  w.AddVehicle(w[1], 12, 20);  // 0.4
  w.AddVehicle(w[1], 13, 40);  // 0.8
  TestPerson& level = w.AddVehicle(w[3], 21, 40);  // 0.2: level with a vehicle at 20, so ahead of it
  w.AddVehicle(w[4], 31, 10);
  w.lanes.Prepare();

  // An s on lane 2 is scaled to the side lane first. On the left, 20 becomes 10, between 5 and 20;
  // 60 becomes 30, between 20 and 40. On the right, 20 becomes 40, equal to vehicle 21, and 60
  // becomes 120, past it. Vehicle 31, at 10 on lane 4, would be behind in all three right-hand
  // cases if the search went that far.
  struct Case {
    int side;
    double s;
    int32_t behind;
    int32_t ahead;
  };
  for (const Case& c : std::vector<Case>{
           {LEFT, 20, 11, 12},  {LEFT, 60, 12, 13},  {LEFT, 0, -1, 11},  {LEFT, 90, 13, -1},
           {RIGHT, 20, -1, 21}, {RIGHT, 60, 21, -1}, {RIGHT, 10, -1, 21},
       }) {
    SCOPED_TRACE(::testing::Message() << c.side << " " << c.s);
    const Lane::Beside beside = w[2].VehiclesBeside(c.side, c.s);
    EXPECT_EQ(IdOf(beside.behind), c.behind);
    EXPECT_EQ(IdOf(beside.ahead), c.ahead);
  }
  // No lane to the left of the leftmost lane; an emptied side lane shows
  // nothing.
  EXPECT_EQ(w[1].VehiclesBeside(LEFT, 10).ahead, nullptr);
  // Lane 4 still has its vehicle, so the two nulls below also show that an empty side lane is not
  // skipped in favour of the next one.
  w[3].RemoveVehicle(&level, 40, false);
  w.lanes.Prepare();
  const Lane::Beside right = w[2].VehiclesBeside(RIGHT, 20);
  EXPECT_EQ(right.behind, nullptr);
  EXPECT_EQ(right.ahead, nullptr);
}

TEST(LaneBufferTest, ParkingRemovalsThenAdditionsWithWarnings) {
  LaneWorld w;
  AddLane(w.map, 1, kDriving, {{0, 0}, {100, 0}});
  w.Init();
  Lane& lane = w[1];
  TestPerson& p1 = w.NewPerson(1);
  TestPerson& p2 = w.NewPerson(2);
  TestPerson& p3 = w.NewPerson(3);
  lane.AddParkingVehicle(&p2);
  lane.AddParkingVehicle(&p1);
  EXPECT_TRUE(lane.ParkingVehicles().empty());
  lane.Prepare();
  // The list is ordered by person id, not by the order of the calls.
  EXPECT_THAT(lane.ParkingVehicles(), ElementsAre(&p1, &p2));

  // p1 leaves and comes back in one step; p3 was never parked; p2 twice.
  lane.AddParkingVehicle(&p1);
  // The addition was buffered first, but the prepare applies removals before additions. In the
  // other order p1 would be refused as already parked and then removed, and the list would lose
  // it.
  lane.RemoveParkingVehicle(&p1);
  lane.RemoveParkingVehicle(&p3);
  lane.AddParkingVehicle(&p2);
  ::testing::internal::CaptureStderr();
  lane.Prepare();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("person 3 is not parked on lane 1"));
  EXPECT_THAT(log, HasSubstr("person 2 is already parked on lane 1"));
  EXPECT_THAT(lane.ParkingVehicles(), ElementsAre(&p1, &p2));

  // One removal is enough, since the repeated addition above left a single entry for p2.
  lane.RemoveParkingVehicle(&p2);
  lane.Prepare();
  EXPECT_THAT(lane.ParkingVehicles(), ElementsAre(&p1));
}

TEST(LaneBufferTest, WritersOnManyThreadsLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 250;
  LaneWorld w;
  AddLane(w.map, 1, kDriving, {{0, 0}, {1000, 0}});
  w.Init();
  Lane& lane = w[1];
  // Persons are made before the threads start, because appending to the deque from several threads
  // would be a data race. The threads then only index into it.
  for (int i = 0; i < kThreads * kPerThread; ++i) w.NewPerson(i);
  // 7919 and 1000 share no factor, so i from 0 to 999 gives each position once, in scattered
  // order. The sorted check below therefore has real work to test.
  auto s_of = [](int i) { return static_cast<double>((i * 7919) % 1000); };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, as the loop changes t while earlier threads are
    // running.
    threads.emplace_back([&, t] {
      for (int i = t * kPerThread; i < (t + 1) * kPerThread; ++i) {
        TestPerson& p = w.persons[i];
        lane.AddVehicle(&p, s_of(i), 0, 5, true);
        lane.AddParkingVehicle(&p);
        lane.AddBlockingPedestrian({s_of(i)});
        // 1000 calls use 300 positions, so each is written three or four times and by different
        // threads. The lane keeps one entry per position, sorted.
        lane.AddAoiWhenInit(nullptr, i % 300);
      }
    });
  }
  // All writers have to be finished before the prepare takes over their buffers.
  for (std::thread& thread : threads) thread.join();
  lane.Prepare();

  EXPECT_EQ(lane.Vehicles().Len(), kThreads * kPerThread);
  EXPECT_EQ(lane.Snapshot().InVehicleCnt, kThreads * kPerThread);
  std::vector<double> keys = lane.Vehicles().Keys();
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  ASSERT_EQ(lane.ParkingVehicles().size(), size_t{kThreads * kPerThread});
  // Order by id makes the result independent of which thread wrote first.
  for (int i = 0; i < kThreads * kPerThread; ++i) EXPECT_EQ(lane.ParkingVehicles()[i]->ID(), i);
  EXPECT_EQ(lane.BlockingPedestrians().size(), size_t{kThreads * kPerThread});
  ASSERT_EQ(lane.Aois().size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(lane.Aois()[i].first, i);
}

TEST(LaneBufferTest, BlockingPedestriansLiveOneStep) {
  LaneWorld w;
  AddLane(w.map, 1, kDriving, {{0, 0}, {100, 0}});
  w.Init();
  Lane& lane = w[1];
  lane.AddBlockingPedestrian({50});
  // Added out of order on purpose: the prepare sorts them by S.
  lane.AddBlockingPedestrian({20});
  EXPECT_TRUE(lane.BlockingPedestrians().empty());
  lane.Prepare();
  ASSERT_EQ(lane.BlockingPedestrians().size(), 2u);
  EXPECT_EQ(lane.BlockingPedestrians()[0].S, 20);
  EXPECT_EQ(lane.BlockingPedestrians()[1].S, 50);
  // No pedestrian was added since the last prepare, so this one empties the list. Whoever blocks
  // the lane has to say so again in each step.
  lane.Prepare();
  EXPECT_TRUE(lane.BlockingPedestrians().empty());
  lane.AddBlockingPedestrian({70});
  lane.Prepare();
  ASSERT_EQ(lane.BlockingPedestrians().size(), 1u);
  EXPECT_EQ(lane.BlockingPedestrians()[0].S, 70);
}

TEST(LaneBufferTest, SpeedLimitAndRestrictionTakeEffectAtPrepare) {
  LaneWorld w;
  AddLane(w.map, 1, kDriving, {{0, 0}, {100, 0}}, /*max_speed=*/10);
  w.Init();
  Lane& lane = w[1];
  lane.SetMaxV(4);
  lane.SetRestriction(true);
  EXPECT_EQ(lane.MaxV(), 10);
  EXPECT_FALSE(lane.Restriction());
  // Messages carry the value in force, not the buffered one.
  EXPECT_FALSE(lane.ToObservedLanePb().restriction());
  lane.Prepare();
  EXPECT_EQ(lane.MaxV(), 4);
  EXPECT_TRUE(lane.Restriction());
  EXPECT_TRUE(lane.ToStatePb(true).restriction());
}

TEST(LaneSpeedTest, AverageSpeedIsSmoothedOverTenMinutes) {
  LaneWorld w;
  AddLane(w.map, 1, kDriving, {{0, 0}, {100, 0}}, /*max_speed=*/10);
  w.ctx.mutable_clock().DT = 2;
  w.Init();
  Lane& lane = w[1];
  const double k = std::exp(-2.0 / 600);
  // A lane starts with its speed limit as its average, before any vehicle has been seen.
  EXPECT_DOUBLE_EQ(lane.AvgV(), 10);

  // Empty: drifts toward the speed limit in force.
  lane.SetMaxV(20);
  w.Step();
  // With DT = 2, k is about 0.99667, so one step moves the average from 10 to about 10.033. The
  // weight of 20 shows that the new limit was in force before the update.
  double expected = k * 10 + (1 - k) * 20;
  w.lanes.Prepare();  // publishes the update's value
  EXPECT_DOUBLE_EQ(lane.AvgV(), expected);

  // With vehicles: their mean published speed (a shadow counts too).
  w.AddVehicle(lane, 1, 10, /*v=*/4);
  TestPerson& shadow = w.AddVehicle(lane, 2, 20, /*v=*/8);
  shadow.Publish(8, 5, &lane);
  w.lanes.Prepare();
  w.lanes.Update();
  // The two speeds average (4 + 8) / 2 = 6. One blend is expected, because the extra prepares
  // publish values without advancing them.
  expected = k * expected + (1 - k) * 6;
  w.lanes.Prepare();
  EXPECT_DOUBLE_EQ(lane.AvgV(), expected);
  EXPECT_EQ(lane.Snapshot().Cnt, 2);
  // VehicleCount leaves out the shadow, while Cnt above includes it.
  EXPECT_EQ(lane.VehicleCount(), 1);

  // One simulated hour of an empty lane at DT = 1, k = e^(-1/600) per step:
  // the gap to a raised limit shrinks to e^(-6) of itself.
  TestContext one_second;
  LaneManager lanes(&one_second);
  // The records still say 10, since SetMaxV changed the lane and not the map; the new lanes start
  // from there.
  lanes.Init(w.map.lanes());
  lanes.Get(1)->SetMaxV(20);
  for (int i = 0; i < 3600; ++i) {
    lanes.Prepare();
    lanes.Update();
  }
  lanes.Prepare();
  EXPECT_NEAR(std::exp(-1.0 / 600), 0.998335, 1e-6);
  // The gap starts at 20 - 10 = 10 and ends at 10 * e^(-6), about 0.025, for an average near
  // 19.975.
  EXPECT_NEAR(lanes.Get(1)->AvgV(), 20 - 10 * std::exp(-6.0), 1e-9);
}

TEST(LaneLightTest, NoSignalRangesKeepTheLaneGreen) {
  LaneWorld w;
  AddLane(w.map, 1, kDriving, {{0, 0}, {10, 0}});
  // Partly inside is not enough for a no-signal range, as the lane ends at 200 and the box at 100.
  // For the microscopic range, which covers it from 150 on, partly inside does count.
  AddLane(w.map, 2, kDriving, {{0, 0}, {200, 0}});  // leaves the range
  w.ctx.mutable_runtime_config().NoSignalRanges = {
      geometry::BBox{geometry::Point{-1, -1, 0}, geometry::Point{100, 100, 0}}};
  w.ctx.mutable_runtime_config().MicroscopicRange =
      geometry::BBox{geometry::Point{150, -1, 0}, geometry::Point{300, 1, 0}};
  w.Init();
  Lane& quiet = w[1];
  Lane& signalled = w[2];
  EXPECT_TRUE(quiet.InNoSignalRanges());
  EXPECT_FALSE(signalled.InNoSignalRanges());
  EXPECT_FALSE(quiet.InMicroscopicRange());
  EXPECT_TRUE(signalled.InMicroscopicRange());

  // Both lanes get the same junction and the same light, so the range is what makes the
  // difference.
  quiet.SetParentJunctionWhenInit(FakeJunction(0), 5);
  signalled.SetParentJunctionWhenInit(FakeJunction(0), 5);
  EXPECT_EQ(signalled.Light(), std::pair(LIGHT_STATE_GREEN, kInf));
  // The call is accepted but has no effect on a lane in a no-signal range.
  quiet.SetLight(LIGHT_STATE_RED, 12);
  signalled.SetLight(LIGHT_STATE_RED, 12);
  EXPECT_EQ(quiet.Light(), std::pair(LIGHT_STATE_GREEN, kInf));
  EXPECT_FALSE(quiet.IsNoEntry());
  EXPECT_EQ(signalled.Light(), std::pair(LIGHT_STATE_RED, 12.0));
  EXPECT_TRUE(signalled.IsNoEntry());
}

// An approach lane feeding two junction lanes, one of which leads to an
// exit lane fed by it alone.
struct PressureWorld : LaneWorld {
  // Builds the map, then the lanes, then the vehicles, in that order, because Init reads the
  // finished map. The final prepare lists the vehicles, without which the densities would be zero.
  // The exit lane holds 5 vehicles on 100 m and the feeding lane 6 on 40 m; the approach is up to
  // the caller.
  PressureWorld(double approach_length, int approach_vehicles) {
    AddLane(map, 1, kDriving, {{0, 0}, {approach_length, 0}});
    AddLane(map, 2, kDriving, {{approach_length, 0}, {approach_length + 10, 0}});
    AddLane(map, 3, kDriving, {{approach_length, 0}, {approach_length + 10, 10}}, 10, 3.5,
            city::map::v2::LANE_TURN_LEFT);
    AddLane(map, 4, kDriving, {{approach_length + 10, 0}, {approach_length + 110, 0}});
    AddLane(map, 5, kDriving, {{-40, 0}, {0, 0}});  // feeds the approach
    Connect(map, 1, 2);
    Connect(map, 1, 3);
    Connect(map, 2, 4);
    Connect(map, 5, 1);
    Init();
    for (int i = 0; i < approach_vehicles; ++i) AddVehicle((*this)[1], 100 + i, i);
    for (int i = 0; i < 5; ++i) AddVehicle((*this)[4], 200 + i, i);
    for (int i = 0; i < 6; ++i) AddVehicle((*this)[5], 300 + i, i);
    lanes.Prepare();
  }
};

TEST(LanePressureTest, ApproachShareMinusExitShare) {
  PressureWorld w(/*approach_length=*/50, /*approach_vehicles=*/10);
  // The approach has 10 / 50 = 0.2 vehicles per metre, shared by two successors: 0.1. The exit has
  // 5 / 100 = 0.05 with one predecessor. The difference is 0.05.
  EXPECT_NEAR(w[2].GetPressure(), 10.0 / 50 / 2 - 5.0 / 100 / 1, 1e-12);

  // A short approach is counted together with the lanes feeding it.
  PressureWorld short_approach(/*approach_length=*/8, /*approach_vehicles=*/2);
  // The approach and its feeder together hold 8 vehicles on 48 m; halved, that is about 0.083,
  // less 0.05 for the exit.
  EXPECT_NEAR(short_approach[2].GetPressure(), (2.0 + 6) / (8 + 40) / 2 - 0.05, 1e-12);
}

TEST(LanePressureTest, RightTurnsAndWalkingLanesHaveNoneOthersNeedUniqueNeighbours) {
  PressureWorld w(50, 3);
  // The lanes of w are built already, so this record reaches only the second manager.
  AddLane(w.map, 9, kWalking, {{0, 0}, {1, 0}});
  LaneManager lanes(&w.ctx);
  city::map::v2::Map map = w.map;
  // Index 2 is lane 3, which has no successor. It gives 0 as a right turn and stops as a left turn
  // below, so the turn is looked at before the neighbours.
  map.mutable_lanes(2)->set_turn(city::map::v2::LANE_TURN_RIGHT);
  lanes.Init(map.lanes());
  EXPECT_EQ(lanes.Get(3)->GetPressure(), 0);
  EXPECT_EQ(lanes.Get(9)->GetPressure(), 0);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Lane 3 has no successor; lane 1 has two.
  EXPECT_DEATH(w[3].GetPressure(), "Lane 3: Either successor or predecessor is not unique");
  EXPECT_DEATH(w[1].GetPressure(), "Lane 1: Either successor or predecessor is not unique");

  // A junction lane whose approach does not list it as a successor would
  // share the approach's density among no movements at all.
  LaneWorld one_way;
  AddLane(one_way.map, 1, kDriving, {{0, 0}, {50, 0}});
  AddLane(one_way.map, 2, kDriving, {{50, 0}, {60, 0}});
  AddLane(one_way.map, 3, kDriving, {{60, 0}, {160, 0}});
  // Writes one side of the link, where Connect writes both: lane 2 names lane 1, but lane 1 has no
  // successors.
  FindLane(one_way.map, 2)->add_predecessors()->set_id(1);
  Connect(one_way.map, 2, 3);
  one_way.Init();
  EXPECT_DEATH(one_way[2].GetPressure(), "Lane 2: neighbours 1 and 3 do not link back to it");
}

TEST(LaneOutputTest, StateObservedLaneAndSignalRow) {
  LaneWorld w;
  AddLane(w.map, 1, kDriving, {{0, 0}, {10, 0}, {20, 4}}, /*max_speed=*/12);
  AddLane(w.map, 2, kWalking, {{0, 0}, {10, 0}});
  w.Init();
  Lane& lane = w[1];
  // The vehicle further ahead is added first, so the order in the message comes from the lane's
  // sorted list.
  w.AddVehicle(lane, 8, 15, 3);
  w.AddVehicle(lane, 9, 5, 4);
  lane.SetParentJunctionWhenInit(FakeJunction(0), 3);
  w.lanes.Prepare();
  // Set after the prepare, and still visible in the messages below.
  lane.SetLight(LIGHT_STATE_RED, 7);

  city::map::v2::LaneState state = lane.ToStatePb(false);
  EXPECT_EQ(state.id(), 1);
  // No update has run, so this is the speed limit and not the mean of 3 and 4.
  EXPECT_EQ(state.avg_v(), 12);
  EXPECT_EQ(state.light_state(), LIGHT_STATE_RED);
  ASSERT_EQ(state.persons_size(), 2);
  EXPECT_EQ(state.persons(0).id(), 9);  // rearmost first
  EXPECT_EQ(state.persons(1).id(), 8);
  EXPECT_EQ(lane.ToStatePb(true).persons_size(), 0);

  city::person::v2::ObservedLane observed = lane.ToObservedLanePb();
  EXPECT_EQ(observed.light_state(), city::person::v2::LIGHT_STATE_RED);
  EXPECT_EQ(observed.light_remaining_time(), 7);

  TrafficLightRow row = lane.ToTrafficLightOutput();
  EXPECT_EQ(row.id, 1);
  EXPECT_EQ(row.state, LIGHT_STATE_RED);
  // The middle is taken by index, not by length: half the length would lie a little past this
  // point.
  EXPECT_EQ(row.lng, 10);  // middle point (index 3 / 2)
  EXPECT_EQ(row.lat, 0);

  // SetLight takes the unknown value without complaint; it is the conversion to the other enum
  // that stops on it.
  lane.SetLight(static_cast<city::map::v2::LightState>(7), 1);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(lane.ToObservedLanePb(), "bad light state 7");
  EXPECT_DEATH(w[2].ToTrafficLightOutput(), "generate tl output on road lane 2");
}

TEST(LaneOutputTest, GeoJSONFeatureOfTheCenterLine) {
  LaneWorld w;
  AddLane(w.map, 4, kDriving, {{1, 2}, {3, 4}});
  w.Init();
  // Comparing parsed JSON makes key order and spacing irrelevant, and numbers match by value
  // whether stored as integers or doubles.
  EXPECT_EQ(w[4].ToGeoJSON(), nlohmann::json::parse(R"({
    "type": "Feature", "id": 4,
    "geometry": {"type": "LineString", "coordinates": [[1, 2], [3, 4]]},
    "properties": {"id": 4}})"));
}

}  // namespace
}  // namespace veloria::map::testing
