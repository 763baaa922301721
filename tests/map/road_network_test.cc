// The whole road network of a generated grid city, built and stepped the way
// the simulator does it.

#include "map/road_network.h"

#include <set>

#include <gtest/gtest.h>

#include "map/junction.h"
#include "map/junction_manager.h"
#include "map/lane_manager.h"
#include "map/road.h"
#include "map/road_manager.h"
#include "test_context.h"
#include "tools/citygen/grid_city.h"

namespace veloria::map::testing {
namespace {

using city::map::v2::LIGHT_STATE_GREEN;
using city::map::v2::LIGHT_STATE_RED;
using city::map::v2::LIGHT_STATE_YELLOW;

TEST(RoadNetworkTest, GridCityLinksEveryLaneOnAndCyclesItsInnerSignals) {
  const city::map::v2::Map records = citygen::MakeGridCity({.rows = 3, .cols = 3});
  TestContext ctx;
  RoadNetwork network(&ctx);
  network.Init(records);
  ASSERT_EQ(network.lanes().Lanes().size(), static_cast<size_t>(records.lanes_size()));

  // No road lane where traffic gets stuck, and every junction lane has the
  // single approach and exit that its signal's pressure needs.
  for (const Lane& lane : network.lanes().Lanes()) {
    if (lane.Type() != city::map::v2::LANE_TYPE_DRIVING) continue;
    if (lane.InRoad()) {
      EXPECT_FALSE(lane.Successors().empty()) << lane.String();
    } else {
      ASSERT_TRUE(lane.InJunction()) << lane.String();
      EXPECT_NE(lane.UniquePredecessor().value(), nullptr) << lane.String();
      EXPECT_NE(lane.UniqueSuccessor().value(), nullptr) << lane.String();
    }
  }

  // Over ten minutes the centre junction (four arms) shows every light,
  // while a corner (two arms, no candidate phases) stays green.
  const Junction* centre = network.junctions().Get(300'000'004);
  const Junction* corner = network.junctions().Get(300'000'000);
  std::set<int> centre_states, corner_states;
  for (int step = 0; step < 600; ++step) {
    network.PrepareLanesAndLights();
    network.PrepareAois();
    for (const Lane* lane : centre->Lanes()) centre_states.insert(lane->Light().first);
    for (const Lane* lane : corner->Lanes()) corner_states.insert(lane->Light().first);
    network.Update(ctx.clock().DT);
  }
  EXPECT_EQ(centre_states, (std::set<int>{LIGHT_STATE_RED, LIGHT_STATE_GREEN, LIGHT_STATE_YELLOW}));
  EXPECT_EQ(corner_states, (std::set<int>{LIGHT_STATE_GREEN}));
  EXPECT_TRUE(network.LightSummary().starts_with("lights: ")) << network.LightSummary();
}

TEST(RoadNetworkTest, EmptyMapHasNoWork) {
  TestContext ctx;
  RoadNetwork network(&ctx);
  network.Init(city::map::v2::Map());
  EXPECT_FALSE(network.HasLaneWork());
  EXPECT_FALSE(network.HasAoiWork());
  EXPECT_EQ(network.LightSummary(), "");
}

}  // namespace
}  // namespace veloria::map::testing
