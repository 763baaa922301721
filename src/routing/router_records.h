#ifndef VELORIA_ROUTING_ROUTER_RECORDS_H_
#define VELORIA_ROUTING_ROUTER_RECORDS_H_

// The router's own view of lanes, roads and AOIs: the few fields of the map
// records the searches read, plus their graph nodes. Shared by the router's
// source files only.

#include <cstdint>
#include <utility>
#include <vector>

#include "city/map/v2/map.pb.h"
#include "geometry/point.h"
#include "routing/astar.h"
#include "routing/router.h"

namespace veloria::routing {

struct Router::Lane {
  int32_t id = 0;
  city::map::v2::LaneType type = city::map::v2::LANE_TYPE_UNSPECIFIED;
  int32_t parent_id = 0;
  double max_speed = 0;
  std::vector<geometry::Point> line;
  std::vector<double> lengths;  // cumulative planar length at each point
  int64_t profile = -1;         // offset of its 288 speeds in speed_profiles_, or -1
  // Walking lanes: the walking nodes on the lane with their s, sorted by s.
  std::vector<std::pair<double, uint32_t>> walk_nodes;

  double length() const { return lengths.empty() ? 0 : lengths.back(); }
  bool on_road() const { return parent_id < kRoadJunctionSplit; }
  // The point at distance s along the centre line, s clamped to the lane.
  geometry::Point PointAt(double s) const;
};

struct Router::Road {
  int32_t id = 0;
  std::vector<uint32_t> driving_lanes;  // indices into lanes_
  uint32_t head = 0;                    // driving nodes
  uint32_t tail = 0;
  uint32_t edge = kNoEdge;  // head -> tail; none without driving lanes
};

// Where an AOI meets a driving lane.
struct DriveGate {
  uint32_t road = 0;  // index into roads_
  uint32_t lane = 0;  // index into lanes_
  double s = 0;
};

struct Router::Aoi {
  int32_t id = 0;
  geometry::Point center;
  std::vector<DriveGate> drive_gates;
  std::vector<uint32_t> walk_gates;  // walking nodes at its walking positions
};

}  // namespace veloria::routing

#endif  // VELORIA_ROUTING_ROUTER_RECORDS_H_
