/*
 * Exercises AOIs and their manager on small worlds made from map records, covering geometry,
 * gates, lane links, random points, residents, parked vehicles, crowd snapshots and output rows. A
 * test changes records and settings first and calls Init afterwards, because building the managers
 * reads both. Add and Remove calls only queue changes, which Prepare applies and publishes in one
 * go. Crowd snapshots are a separate step after Prepare, as they are taken from the published
 * crowd list.
 */
#include <algorithm>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "aoi_fixture.h"
#include "base/random_engine.h"
#include "core/options.h"
#include "map/lane.h"

namespace veloria::map::testing {
namespace {

using geometry::Point;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Keeps the order of the list, so one ElementsAre on the result checks both membership and
// sorting.
std::vector<int32_t> Ids(const std::vector<IPerson*>& persons) {
  std::vector<int32_t> ids;
  for (const IPerson* p : persons) ids.push_back(p->ID());
  return ids;
}

TEST(AoiTest, PointLikeAoiHasNoInside) {
  // The threadsafe style runs the test binary anew for each death check instead of continuing in a
  // forked copy, which matters once a process has several threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  AoiWorld world;
  // Without an area the AOI is point-like, and a ring of one position gets no closing duplicate.
  city::map::v2::Aoi* record = AddAoi(world.map, 5, {{3, 4}}, std::nullopt);
  record->mutable_positions(0)->set_z(2);
  world.Init();
  Aoi& aoi = world[5];

  EXPECT_TRUE(aoi.IsPointLike());
  // Even its own position is not inside, since there is no ring to test against.
  EXPECT_FALSE(aoi.Contains({3, 4}));
  EXPECT_FALSE(aoi.Contains({3.1, 4.1}));
  EXPECT_DEATH(aoi.Boundary(), "aoi 5 has no boundary");
  EXPECT_EQ(aoi.Centroid(), (Point{3, 4, 2}));
  EXPECT_EQ(aoi.GetRandomXY(), (Point{3, 4, 2}));
  EXPECT_EQ(aoi.GetSleepXYByRandom(), (Point{3, 4, 2}));
  // With no polygon there is nothing to report, and the manager's outputs leave such AOIs out.
  EXPECT_FALSE(aoi.ToCommonOutput());
  EXPECT_FALSE(aoi.ToGeoJSON());
}

TEST(AoiTest, BuildsLanesPoisGatesAndCentroidFromTheRecord) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  GatedAoiWorld world;
  // The fixture has already closed the ring, so this sets five heights, 1 to 5. Their mean is 3;
  // without the closing position it would be 2.5.
  for (int i = 0; i < world.aoi->positions_size(); ++i) world.aoi->mutable_positions(i)->set_z(i + 1);
  world.Init();
  Aoi& aoi = world[GatedAoiWorld::kAoi];

  EXPECT_EQ(aoi.Centroid(), (Point{50, 20, 3}));  // heights 1..5
  EXPECT_TRUE(aoi.EnableCrowd());
  EXPECT_TRUE(aoi.Contains({41, 11}));
  EXPECT_FALSE(aoi.Contains({40, 20}));  // on the boundary

  EXPECT_DOUBLE_EQ(aoi.DrivingS(1), 50);
  EXPECT_DOUBLE_EQ(aoi.WalkingS(2), 45);
  EXPECT_DEATH(aoi.DrivingS(3), "no lane 3 with aoi 7");
  EXPECT_EQ(aoi.DrivingLanes().size(), 1u);
  EXPECT_EQ(aoi.WalkingLanes().size(), 1u);
  for (int32_t lane_id : {1, 2}) {
    // The link goes both ways: building the AOI also registers it with each lane it names, as a
    // pointer to the manager's own object.
    EXPECT_THAT(world.lanes.Get(lane_id)->Aois(), ElementsAre(Pair(7, &aoi))) << lane_id;
  }

  // Gates are looked up by lane id, so 1 gives the driving gate and 2 the walking gate.
  EXPECT_EQ(aoi.GetGateXY(1), (Point{50, 10}));
  EXPECT_EQ(aoi.GetGateXY(2), (Point{45, 10}));
  EXPECT_DEATH(aoi.GetGateXY(99), "no gate 99 with aoi 7");
  EXPECT_EQ(aoi.GetPoiXY(70), (Point{50, 20}));
  EXPECT_DEATH(aoi.GetPoiXY(71), "no poi 71 with aoi 7");
}

TEST(AoiTest, IndoorCrowdsNeedTheSettingAnAreaAndNoExclusion) {
  struct Case {
    const char* name;
    bool enable_indoor;
    std::vector<int32_t> disabled_ids;
    bool has_area;
    bool want_indoor;
  };
  // The third case puts id 8 ahead of 7, so the exclusion must be found past the first entry and
  // in an unsorted list.
  for (const Case& c : std::vector<Case>{
           {"enabled", true, {}, true, true},
           {"setting off", false, {}, true, false},
           {"excluded", true, {8, 7}, true, false},
           {"other excluded", true, {8}, true, true},
           {"no area", true, {}, false, false},
       }) {
    GatedAoiWorld world;
    world.ctx.mutable_runtime_config().C.enable_indoor = c.enable_indoor;
    world.ctx.mutable_runtime_config().C.disable_indoor_aoi_ids = c.disabled_ids;
    // The ring stays in the record; dropping the area alone is enough to turn indoor crowds off.
    if (!c.has_area) world.aoi->clear_area();
    world.Init();
    Aoi& aoi = world[GatedAoiWorld::kAoi];
    EXPECT_EQ(aoi.EnableCrowd(), c.want_indoor) << c.name;
    // One driving and one walking gate make two, and the four corners of the clockwise square give
    // one sleep point each.
    EXPECT_EQ(aoi.Gates().size(), c.want_indoor ? 2u : 0u) << c.name;
    EXPECT_EQ(aoi.SleepPoints().size(), c.want_indoor ? 4u : 0u) << c.name;
    if (!c.want_indoor) {
      // With no sleep points to choose from, the draw falls back to the centroid.
      EXPECT_EQ(aoi.GetSleepXYByRandom(), aoi.Centroid()) << c.name;
    }
  }
}

TEST(AoiTest, SleepPointsSitInClockwiseRightAngleCorners) {
  AoiWorld world;
  world.ctx.mutable_runtime_config().C.enable_indoor = true;
  AddSquareAoi(world.map, 1, 40, 10, 20, /*clockwise=*/true);
  AddSquareAoi(world.map, 2, 40, 10, 20, /*clockwise=*/false);
  world.Init();

  // Each point is 5 m in from both sides that meet at its corner, so corner (40, 10) gives (45,
  // 15). The order is that of the ring.
  EXPECT_THAT(world[1].SleepPoints(),
              ElementsAre(Point{45, 15}, Point{45, 25}, Point{55, 25}, Point{55, 15}));
  // The square is the same but runs counter-clockwise, so no corner qualifies and three random
  // inside points take their place.
  const std::vector<Point>& random_points = world[2].SleepPoints();
  ASSERT_EQ(random_points.size(), 3u);
  for (const Point& p : random_points) EXPECT_TRUE(world[2].Contains(p)) << p.X << "," << p.Y;
  for (int i = 0; i < 20; ++i) {
    // Each draw must return one of the stored points rather than a fresh position.
    const Point p = world[2].GetSleepXYByRandom();
    EXPECT_NE(std::find(random_points.begin(), random_points.end(), p), random_points.end());
  }
}

TEST(AoiTest, AtAnyGateIsStrictlyWithinOneMetreIn3D) {
  GatedAoiWorld world;
  world.Init();
  Aoi& aoi = world[GatedAoiWorld::kAoi];
  struct Case {
    Point p;
    bool want;
  };
  // The limit is strict and the nearest gate decides: (45, 9) is exactly 1 m from the walking gate
  // and fails, and (47.5, 10) is 2.5 m from both gates.
  for (const Case& c : std::vector<Case>{
           {{50, 10}, true},
           {{50.6, 10.7}, true},     // 0.92 m from the driving gate
           {{51, 10}, false},        // exactly 1 m
           {{45, 9, 0}, false},      // exactly 1 m from the walking gate
           {{50, 10, 0.99}, true},
           {{50, 10, 1}, false},     // height counts
           {{47.5, 10}, false},      // between the gates
       }) {
    EXPECT_EQ(aoi.AtAnyGate(c.p), c.want) << c.p.X << "," << c.p.Y << "," << c.p.Z;
  }
}

TEST(AoiTest, GetRandomXYDrawsATriangleThenTwoNumbersPerAttempt) {
  // Without crowds there are no triangle areas: the first draw picks
  // triangle 0 (p0, p1, p2) all the same, and the first attempt lands in it.
  AoiWorld world;
  AddAoi(world.map, 9, {{0, 0}, {0, 10}, {10, 10}, {10, 0}}, 100);
  world.Init();
  // Rebuilds the AOI's own random stream from the seed offset and its id, so the test can predict
  // each draw.
  Engine engine = Engine::ForEntity(core::GetOptions().rand.seed_offset, 9);
  for (int i = 0; i < 5; ++i) {
    // The value is unused, but it must still be taken: without this draw, r1 and r2 would be read
    // one step too early.
    engine.Float64();  // the triangle
    double r1 = engine.Float64();
    double r2 = engine.Float64();
    // Folds the far half of the unit square back onto the triangle, so no draw is wasted: (0.7,
    // 0.6) sums to 1.3 and becomes (0.3, 0.4).
    if (r1 + r2 >= 1) {
      r1 = 1 - r1;
      r2 = 1 - r2;
    }
    // Both weights are at least 0.05, which keeps the point off the two sides that meet at p0.
    // Their sum is 0.1 + 0.9 (r1 + r2), so it never passes 1 and the point stays in the triangle.
    const double t = 0.05 + 0.9 * r1;
    const double u = 0.05 + 0.9 * r2;
    // p0 + t (p1 - p0) + u (p2 - p0) with p1 = (0, 10), p2 = (10, 10).
    const Point got = world[9].GetRandomXY();
    EXPECT_DOUBLE_EQ(got.X, 10 * u) << i;
    EXPECT_DOUBLE_EQ(got.Y, 10 * t + 10 * u) << i;
  }
}

TEST(AoiTest, GetRandomXYRepeatsPerAoiAndStaysInsideAConcaveRing) {
  // Each call builds a new world, so a second run with the same id starts its stream from the
  // beginning.
  auto draws = [](int32_t id) {
    AoiWorld world;
    world.ctx.mutable_runtime_config().C.enable_indoor = true;
    // An L: the fan triangles from (0, 0) cover it, weighted by area.
    AddAoi(world.map, id, {{0, 0}, {0, 20}, {10, 20}, {10, 10}, {20, 10}, {20, 0}}, 300);
    world.Init();
    std::vector<Point> points;
    for (int i = 0; i < 200; ++i) points.push_back(world[id].GetRandomXY());
    for (const Point& p : points) EXPECT_TRUE(world[id].Contains(p)) << p.X << "," << p.Y;
    return points;
  };
  const std::vector<Point> first = draws(3);
  EXPECT_EQ(draws(3), first);
  // The ring is identical, so only the id in the seed can make the points differ.
  EXPECT_NE(draws(4), first);
  // Both arms get points: the fan's triangles hold 100, 50, 50 and 100 m².
  const auto upper_arm = std::count_if(first.begin(), first.end(), [](const Point& p) { return p.Y > 10; });
  const auto right_arm = std::count_if(first.begin(), first.end(), [](const Point& p) { return p.X > 10; });
  // Each arm is 100 of the 300 m², so an even spread would put about 67 of the 200 points there.
  // The bound of 20 leaves ample room and still catches an arm that is almost never reached.
  EXPECT_GT(upper_arm, 20);
  EXPECT_GT(right_arm, 20);
}

TEST(AoiTest, ADegenerateRingHasAFiniteCentroidAndFallsBackToItsFirstVertex) {
  AoiWorld world;
  // The record claims an area of 1, so the AOI counts as a polygon although its three points lie
  // on one line.
  AddAoi(world.map, 6, {{0, 0}, {10, 0}, {20, 0}}, 1);  // no inside at all
  world.Init();
  // Dividing by the zero area would give a centroid that is not finite. The expected point is the
  // middle of the line; a plain mean that included the closing duplicate would give x = 7.5.
  EXPECT_EQ(world[6].Centroid(), (Point{10, 0}));
  ::testing::internal::CaptureStderr();
  // No attempt can land inside, so the draw gives up after its fixed number of tries, returns the
  // first vertex and logs a message.
  EXPECT_EQ(world[6].GetRandomXY(), (Point{0, 0}));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("generate a point on the boundary of aoi 6. Consider choose a larger "
                        "kTryGetRandomPoint(30 now)"));
}

TEST(AoiTest, ConcurrentDrawsAndChangesLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 50;
  GatedAoiWorld shared;
  // Same AOI id and same record, hence the same random stream, to be drawn by a single caller for
  // comparison.
  GatedAoiWorld serial;
  shared.Init();
  serial.Init();
  Aoi& aoi = shared[GatedAoiWorld::kAoi];
  // Persons are created before the threads start, since growing the deque while other threads
  // index it would be a data race.
  for (int i = 0; i < kThreads * kPerThread; ++i) shared.NewPerson(i);

  std::vector<std::vector<Point>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        drawn[t].push_back(aoi.GetRandomXY());
        // Thread t owns the 50 persons from t * 50, for example 100 to 149 for thread 2, so nobody
        // is added twice. Persons with an even i join the crowd as well.
        aoi.AddPerson(&shared.persons[t * kPerThread + i], i % 2 == 0);
      }
    });
  }
  // Prepare may run only after every thread has finished queueing its changes.
  for (std::thread& thread : threads) thread.join();
  aoi.Prepare();

  // Each draw took whole steps of the one stream: together the threads drew
  // exactly what one caller draws.
  std::vector<Point> all;
  for (const auto& points : drawn) all.insert(all.end(), points.begin(), points.end());
  std::vector<Point> expected;
  for (int i = 0; i < kThreads * kPerThread; ++i) {
    expected.push_back(serial[GatedAoiWorld::kAoi].GetRandomXY());
  }
  auto less = [](const Point& a, const Point& b) { return std::tie(a.X, a.Y) < std::tie(b.X, b.Y); };
  // Which thread got which point depends on scheduling, so both sets are sorted before they are
  // compared.
  std::sort(all.begin(), all.end(), less);
  std::sort(expected.begin(), expected.end(), less);
  EXPECT_EQ(all, expected);
  EXPECT_EQ(aoi.HeadCount(), kThreads * kPerThread);
  // Half of each thread's 50 persons are crowd members: 25 times 8 is 200 of the 400 residents.
  EXPECT_EQ(aoi.Crowds().size(), static_cast<size_t>(kThreads * kPerThread / 2));
}

TEST(AoiTest, RemovalsApplyBeforeAdditionsAndListsAreSortedById) {
  GatedAoiWorld world;
  world.Init();
  Aoi& aoi = world[GatedAoiWorld::kAoi];
  TestPerson& p1 = world.NewPerson(1);
  TestPerson& p2 = world.NewPerson(2);
  TestPerson& p3 = world.NewPerson(3);

  // Added as 3, 1, 2 so that the sorted result cannot come from arrival order.
  aoi.AddPerson(&p3, false);
  aoi.AddPerson(&p1, true);
  aoi.AddPerson(&p2, false);
  EXPECT_EQ(aoi.HeadCount(), 0);  // published only by the prepare
  aoi.Prepare();
  EXPECT_THAT(Ids(aoi.Persons()), ElementsAre(1, 2, 3));
  EXPECT_THAT(Ids(aoi.Crowds()), ElementsAre(1));

  // Leaving and coming back within one step ends inside; a crowd member
  // that leaves as one leaves both lists.
  aoi.AddPerson(&p2, false);
  // The calls come as add, then remove, yet p2 stays. In call order the add would find p2 already
  // present and the removal would then take it out.
  aoi.RemovePerson(&p2, false);
  aoi.RemovePerson(&p1, true);
  aoi.Prepare();
  EXPECT_THAT(Ids(aoi.Persons()), ElementsAre(2, 3));
  EXPECT_TRUE(aoi.Crowds().empty());
  EXPECT_EQ(aoi.HeadCount(), 2);
}

TEST(AoiTest, InconsistentChangesAreReportedAndAppliedAsSetOperations) {
  GatedAoiWorld world;
  world.Init();
  Aoi& aoi = world[GatedAoiWorld::kAoi];
  TestPerson& p1 = world.NewPerson(1);
  TestPerson& p5 = world.NewPerson(5);
  TestPerson& p6 = world.NewPerson(6);

  aoi.AddPerson(&p1, false);
  // Two adds of one person within a step cause a report, and the person is listed once.
  aoi.AddPerson(&p1, false);
  // Parked here so that the second add of vehicle 6, further down, meets an existing entry.
  aoi.AddParkingVehicle(&p6);
  ::testing::internal::CaptureStderr();
  aoi.Prepare();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("add person 1 already in aoi 7"));
  EXPECT_THAT(Ids(aoi.Persons()), ElementsAre(1));

  // Person 5 was never here. A removal as crowd member touches both lists, so it is reported once
  // for each.
  aoi.RemovePerson(&p5, true);
  // Person 1 is already a resident but not yet in the crowd: the person list reports the add,
  // while the crowd list accepts it.
  aoi.AddPerson(&p1, true);
  aoi.RemoveParkingVehicle(&p5);
  aoi.AddParkingVehicle(&p6);
  ::testing::internal::CaptureStderr();
  aoi.Prepare();
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("remove crowd 5 not in aoi 7"));
  EXPECT_THAT(log, HasSubstr("remove person 5 not in aoi 7"));
  EXPECT_THAT(log, HasSubstr("add person 1 already in aoi 7"));
  EXPECT_THAT(log, HasSubstr("remove parking vehicle 5 not in aoi 7"));
  EXPECT_THAT(log, HasSubstr("add parking vehicle 6 already in aoi 7"));
  EXPECT_THAT(Ids(aoi.Persons()), ElementsAre(1));
  EXPECT_THAT(Ids(aoi.Crowds()), ElementsAre(1));  // the crowd set took it
  EXPECT_THAT(Ids(aoi.ParkingVehicles()), ElementsAre(6));
}

TEST(AoiTest, ParkingVehiclesAreBufferedUntilPrepare) {
  GatedAoiWorld world;
  world.Init();
  Aoi& aoi = world[GatedAoiWorld::kAoi];
  TestPerson& p1 = world.NewPerson(1);
  TestPerson& p2 = world.NewPerson(2);
  TestPerson& p3 = world.NewPerson(3);

  aoi.AddParkingVehicle(&p2);
  aoi.AddParkingVehicle(&p1);
  EXPECT_TRUE(aoi.ParkingVehicles().empty());
  aoi.Prepare();
  EXPECT_THAT(Ids(aoi.ParkingVehicles()), ElementsAre(1, 2));

  // As with residents, removals go first, so vehicle 1 is taken out and then put back by the later
  // add.
  aoi.RemoveParkingVehicle(&p1);
  aoi.AddParkingVehicle(&p3);
  aoi.AddParkingVehicle(&p1);  // leaves and parks again
  aoi.Prepare();
  EXPECT_THAT(Ids(aoi.ParkingVehicles()), ElementsAre(1, 2, 3));
  EXPECT_EQ(aoi.HeadCount(), 0);  // parking is not residence
}

TEST(AoiTest, CrowdSnapshotsKeepLeaversUntilCleared) {
  GatedAoiWorld world;
  world.Init();
  Aoi& aoi = world[GatedAoiWorld::kAoi];
  TestPerson& p1 = world.NewPerson(1);
  TestPerson& p2 = world.NewPerson(2);
  p1.crowd.XYZ = {45, 15};
  p2.crowd.XYZ = {55, 25};
  aoi.AddPerson(&p2, true);
  aoi.AddPerson(&p1, true);
  aoi.Prepare();
  aoi.PrepareCrowdSnapshot(true);
  ASSERT_EQ(aoi.CrowdSnapshots().size(), 2u);
  // p2 was added first, so finding p1 at the front shows that the snapshots follow the id order of
  // the crowd list.
  EXPECT_EQ(aoi.CrowdSnapshots()[0].first, &p1);
  EXPECT_EQ(aoi.FindCrowdSnapshot(&p2)->XYZ, (Point{55, 25}));

  aoi.RemovePerson(&p2, true);
  aoi.Prepare();
  p1.crowd.XYZ = {46, 16};
  p1.crowd.Status = CrowdStatus::kReachTarget;
  p2.crowd.XYZ = {0, 0};  // no longer read
  // Passing false keeps earlier entries. p1 is still in the crowd and gets its new position and
  // status, while p2 has left and keeps the last one taken, (55, 25).
  aoi.PrepareCrowdSnapshot(false);
  ASSERT_EQ(aoi.CrowdSnapshots().size(), 2u);
  EXPECT_EQ(aoi.FindCrowdSnapshot(&p1)->XYZ, (Point{46, 16}));
  EXPECT_EQ(aoi.FindCrowdSnapshot(&p1)->Status, CrowdStatus::kReachTarget);
  EXPECT_EQ(aoi.FindCrowdSnapshot(&p2)->XYZ, (Point{55, 25}));

  // Passing true drops the old entries first, so only current crowd members remain.
  aoi.PrepareCrowdSnapshot(true);
  ASSERT_EQ(aoi.CrowdSnapshots().size(), 1u);
  EXPECT_EQ(aoi.FindCrowdSnapshot(&p2), nullptr);
}

TEST(AoiTest, AoisWithoutIndoorCrowdsPublishNoSnapshots) {
  GatedAoiWorld world;
  world.ctx.mutable_runtime_config().C.enable_indoor = false;
  world.Init();
  Aoi& aoi = world[GatedAoiWorld::kAoi];
  TestPerson& p1 = world.NewPerson(1);
  aoi.AddPerson(&p1, true);
  aoi.Prepare();
  aoi.PrepareCrowdSnapshot(true);
  // The crowd list is kept even with indoor crowds switched off; only the snapshots are skipped.
  EXPECT_THAT(Ids(aoi.Crowds()), ElementsAre(1));
  EXPECT_TRUE(aoi.CrowdSnapshots().empty());
}

TEST(AoiManagerTest, OutputsCoverPolygonAoisOnly) {
  AoiWorld world;
  // 1000 m by 500 m is half a square kilometre, so the ten residents added below give a density of
  // 20 per square kilometre.
  AddAoi(world.map, 1, {{0, 0}, {0, 500}, {1000, 500}, {1000, 0}}, 0.5e6)
      ->set_urban_land_use("R2");
  AddAoi(world.map, 2, {{5, 5}}, std::nullopt);
  AddAoi(world.map, 3, {{0, 0}, {0, 1}, {1, 1}}, 0.5);
  world.Init();
  // The references stay valid while more persons are added, because appending to a deque does not
  // move its elements.
  for (int32_t id = 1; id <= 10; ++id) world[1].AddPerson(&world.NewPerson(id), false);
  world[2].AddPerson(&world.NewPerson(11), false);
  world.aois.Prepare();
  world.aois.Update(1);

  const std::vector<CommonAoiRow> common = world.aois.ToCommonOutput();
  // AOI 2 has a resident but no polygon, so it is left out and the rows are those of AOIs 1 and 3.
  ASSERT_EQ(common.size(), 2u);
  EXPECT_EQ(common[0].id, 1);
  EXPECT_EQ(common[0].num_agent, 10);
  EXPECT_DOUBLE_EQ(common[0].density, 20);
  EXPECT_EQ(common[1].id, 3);
  EXPECT_EQ(common[1].num_agent, 0);
  const std::vector<SimpleAoiRow> simple = world.aois.ToSimpleOutput();
  ASSERT_EQ(simple.size(), 2u);
  EXPECT_EQ(simple[0].cnt, 10);
  EXPECT_EQ(world[2].HeadCount(), 1);

  const nlohmann::json features = world.aois.ToGeoJSON();
  ASSERT_EQ(features.size(), 2u);
  EXPECT_EQ(features[0]["type"], "Feature");
  EXPECT_EQ(features[0]["id"], 1);
  EXPECT_EQ(features[0]["geometry"]["type"], "Polygon");
  // The ring is written with its closing point, which GeoJSON requires of a polygon.
  EXPECT_EQ(features[0]["geometry"]["coordinates"],
            nlohmann::json::parse("[[[0,0],[0,500],[1000,500],[1000,0],[0,0]]]"));
  EXPECT_EQ(features[0]["properties"],
            nlohmann::json::parse(R"({"id":1,"name":"aoi 1","urban_land_use":"R2"})"));
  // The land use key is absent when the record does not set it, rather than present with an empty
  // value.
  EXPECT_EQ(features[1]["properties"], nlohmann::json::parse(R"({"id":3,"name":"aoi 3"})"));
}

TEST(AoiManagerTest, LookupsByIdStopOrFailOnUnknownIds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  GatedAoiWorld world;
  world.Init();
  EXPECT_EQ(world.aois.Get(7)->ID(), 7);
  EXPECT_EQ(world.aois.GetOrError(7).value(), world.aois.Get(7));
  // GetOrError hands back the same message that Get prints when it ends the process.
  EXPECT_EQ(world.aois.GetOrError(8).error(), "no id 8 in aoi data");
  EXPECT_DEATH(world.aois.Get(8), "no id 8 in aoi data");
  EXPECT_EQ(world.pois.Get(70)->XY(), (Point{50, 20}));
  EXPECT_EQ(world.pois.Get(70)->ToBasePb().aoi_id(), 7);
  EXPECT_EQ(world.pois.GetOrError(71).error(), "no id 71 in poi data");
  EXPECT_DEATH(world.pois.Get(71), "no id 71 in poi data");
  EXPECT_FALSE(world.aois.Empty());
  // A manager that was never initialised holds no AOIs.
  EXPECT_TRUE(AoiManager(&world.ctx).Empty());
}

TEST(AoiManagerTest, BadRecordsStopStartUpNamingTheAoi) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    // Runs after the fixture has filled the map and before Init, so each case damages exactly one
    // thing in an otherwise valid world.
    void (*spoil)(city::map::v2::Map& map, city::map::v2::Aoi* aoi);
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {"no positions", [](auto&, auto* aoi) { aoi->clear_positions(); }, "aoi 7 has no positions"},
           {"gate without position",
            [](auto&, auto* aoi) { SetXY(aoi->add_walking_gates(), 41, 10); },
            "aoi 7 has 2 walking gates but only 1 walking positions"},
           {"unknown lane", [](auto&, auto* aoi) { AddDrivingPosition(aoi, 99, 1); },
            "aoi 7: no id 99 in lane data"},
           {"unknown poi", [](auto&, auto* aoi) { aoi->add_poi_ids(71); }, "aoi 7: no id 71 in poi data"},
           {"duplicate id", [](auto& map, auto* aoi) { *map.add_aois() = *aoi; },
            "aoi 7 appears more than once in the map"},
       }) {
    GatedAoiWorld world;
    c.spoil(world.map, world.aoi);
    // Init runs in the child process of the death check, so the test itself survives and the loop
    // goes on to the next case.
    EXPECT_DEATH(world.Init(), c.message) << c.name;
  }
}

TEST(AoiManagerTest, ExtraGatesAreHarmlessWithoutIndoorCrowds) {
  GatedAoiWorld world;
  world.ctx.mutable_runtime_config().C.enable_indoor = false;
  // The same surplus gate stops start-up in the previous test. With indoor crowds off no gates are
  // kept, so the mismatch has no effect.
  SetXY(world.aoi->add_walking_gates(), 41, 10);
  world.Init();
  EXPECT_TRUE(world[GatedAoiWorld::kAoi].Gates().empty());
}

}  // namespace
}  // namespace veloria::map::testing
