#ifndef VELORIA_TESTS_MAP_TEST_NETWORK_H_
#define VELORIA_TESTS_MAP_TEST_NETWORK_H_

// Lanes, roads and junctions built from a map in the start-up order, for the
// road, junction and signal tests.

#include "city/map/v2/map.pb.h"
#include "map/junction_manager.h"
#include "map/lane_manager.h"
#include "map/road_manager.h"
#include "test_context.h"

namespace veloria::map::testing {

struct TestNetwork {
  TestContext ctx;
  LaneManager lanes{&ctx};
  RoadManager roads{&ctx};
  JunctionManager junctions{&ctx};

  // Call after adjusting `ctx` (the lanes read the configuration when built).
  void Init(const city::map::v2::Map& map, const Junction::Settings& settings = {}) {
    lanes.Init(map.lanes());
    roads.Init(map.roads(), lanes);
    junctions.Init(map.junctions(), lanes, roads, settings);
    roads.InitAfterJunction();
  }

  // One step of the lanes and signals in the order the simulator runs them.
  void Step() {
    lanes.Prepare();
    junctions.Prepare();
    lanes.Update();
    junctions.Update(ctx.clock().DT);
  }
};

}  // namespace veloria::map::testing

#endif  // VELORIA_TESTS_MAP_TEST_NETWORK_H_
