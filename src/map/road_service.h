#ifndef VELORIA_MAP_ROAD_SERVICE_H_
#define VELORIA_MAP_ROAD_SERVICE_H_

// `city.map.v2.RoadService`: road states (congestion level, average speed
// and the states of their lanes) from what the last prepare published.
// GetRuinInfo and GetEvents are not offered. Registered with the step lock.

#include <memory>

#include "map/road_network.h"
#include "rpc/service.h"

namespace veloria::map {

inline constexpr char kRoadServiceName[] = "city.map.v2.RoadService";

// `network` must outlive the service.
std::shared_ptr<rpc::Service> MakeRoadService(const RoadNetwork* network);

}  // namespace veloria::map

#endif  // VELORIA_MAP_ROAD_SERVICE_H_
