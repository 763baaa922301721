/*
 * Makes the positions, grid maps and routers that routing tests start from, and finds lanes in a
 * map by id or by road. The helpers that can fail record a gtest failure without ending the test,
 * then still return something: a null router, the map's first lane, or -1 for a lane id.
 */
#ifndef VELORIA_TESTS_ROUTING_ROUTING_TEST_UTIL_H_
#define VELORIA_TESTS_ROUTING_ROUTING_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <memory>

#include "city/geo/v2/geo.pb.h"
#include "city/map/v2/map.pb.h"
#include "city/routing/v2/routing.pb.h"
#include "routing/router.h"
#include "tools/citygen/grid_city.h"

namespace veloria::routing::testing {

inline city::geo::v2::Position LanePos(int32_t lane, double s) {
  city::geo::v2::Position p;
  p.mutable_lane_position()->set_lane_id(lane);
  p.mutable_lane_position()->set_s(s);
  return p;
}

inline city::geo::v2::Position AoiPos(int32_t aoi) {
  city::geo::v2::Position p;
  p.mutable_aoi_position()->set_aoi_id(aoi);
  return p;
}

inline std::unique_ptr<Router> MustBuild(const city::map::v2::Map& map,
                                         const city::routing::v2::RoadStatuses& statuses = {}) {
  Result<std::unique_ptr<Router>> router = Router::New(map, statuses);
  if (!router.ok()) ADD_FAILURE() << router.error();
  return router.ok() ? std::move(*router) : nullptr;
}

inline city::map::v2::Map Grid(int rows, int cols) {
  citygen::GridCityOptions options;
  options.rows = rows;
  options.cols = cols;
  return citygen::MakeGridCity(options);
}

// The reference points into `map`, so the map must outlive it and stay unchanged meanwhile. Even
// the fallback for an unknown id needs a map with at least one lane.
inline const city::map::v2::Lane& LaneOf(const city::map::v2::Map& map, int32_t id) {
  for (const auto& lane : map.lanes()) {
    if (lane.id() == id) return lane;
  }
  ADD_FAILURE() << "no lane " << id;
  return map.lanes(0);
}

// The first driving lane of a road.
inline int32_t DrivingLane(const city::map::v2::Map& map, int32_t road_id) {
  // Lanes are tried in the order the road lists them, so "first" means first in lane_ids, whatever
  // the ids are.
  for (const auto& road : map.roads()) {
    if (road.id() != road_id) continue;
    for (int32_t id : road.lane_ids()) {
      if (LaneOf(map, id).type() == city::map::v2::LANE_TYPE_DRIVING) return id;
    }
  }
  ADD_FAILURE() << "no driving lane on road " << road_id;
  return -1;
}

}  // namespace veloria::routing::testing

#endif  // VELORIA_TESTS_ROUTING_ROUTING_TEST_UTIL_H_
