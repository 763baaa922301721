#ifndef VELORIA_MAP_LANE_SERVICE_H_
#define VELORIA_MAP_LANE_SERVICE_H_

// `city.map.v2.LaneService`: lane states, speed limits and closures.
//
// Registered with the step lock, so calls run beside the update phase only:
// reads see what the last prepare published, and the speed limit and
// closure are buffered in the lane and in force from its next prepare.
// Before the first day's network is built the service sees no lanes.

#include <memory>

#include "map/road_network.h"
#include "rpc/service.h"

namespace veloria::map {

inline constexpr char kLaneServiceName[] = "city.map.v2.LaneService";

// `network` must outlive the service.
std::shared_ptr<rpc::Service> MakeLaneService(const RoadNetwork* network);

}  // namespace veloria::map

#endif  // VELORIA_MAP_LANE_SERVICE_H_
