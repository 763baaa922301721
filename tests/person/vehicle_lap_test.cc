// A drive that starts and ends on the same road: the car must go round and
// come back to its road before the drive can end there.

#include <gtest/gtest.h>

#include "city/map/v2/map.pb.h"
#include "tools/citygen/grid_city.h"
#include "vehicle_fixture.h"

namespace veloria::person::testing {
namespace {

// A driving lane of a road in the middle of the town.
int32_t RoadDrivingLane(const city::map::v2::Map& map) {
  for (const city::map::v2::Road& road : map.roads()) {
    for (int32_t id : road.lane_ids()) {
      for (const city::map::v2::Lane& lane : map.lanes()) {
        if (lane.id() == id && lane.type() == city::map::v2::LANE_TYPE_DRIVING) return id;
      }
    }
  }
  return -1;
}

TEST(VehicleLapTest, DriveToAPlaceBehindOnTheSameRoadGoesRoundTheBlock) {
  QuietOptions quiet;
  const city::map::v2::Map map = citygen::MakeGridCity({.rows = 3, .cols = 3});
  const int32_t lane = RoadDrivingLane(map);
  ASSERT_GE(lane, 0);
  DrivingFixture city;
  city.Build(map, {CarRecord(1, lane, 80, lane, 20)});
  ASSERT_GT(city.lane(lane)->Length(), 100);
  // Leaves at once (route asked, then taken), arrives after a lap.
  ASSERT_TRUE(city.StepUntil([&] { return city.Driving(1); }, 5));
  const int32_t left = city.step;
  ASSERT_TRUE(city.StepUntil([&] { return !city.Driving(1); }, 2000));
  const std::vector<TripLifetime> rows = city.world.trip_log.rows();
  ASSERT_EQ(rows.size(), 1u);
  // Round a 200 m block at the least: the lane's rest, three sides, 20 m.
  EXPECT_GT(rows[0].distance, 3 * 150);
  EXPECT_GT(city.step - left, 20);
  EXPECT_EQ(city.person(1).runtime.Lane->ID(), lane);
  EXPECT_NEAR(city.person(1).runtime.S, 20, 1e-9);
}

}  // namespace
}  // namespace veloria::person::testing
