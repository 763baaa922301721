#ifndef VELORIA_MAP_TRAFFIC_LIGHT_SERVICE_H_
#define VELORIA_MAP_TRAFFIC_LIGHT_SERVICE_H_

// `city.map.v2.TrafficLightService`: the signal programs of junctions.
//
// Registered with the step lock. Reads return what the controller published
// in the last prepare; changes are buffered by the controller and take
// effect in its next update (program and phase) or prepare (the ok flag).
// A new program is checked whole before it is handed over, including the
// phase it should start in, so that a refused request leaves nothing queued.

#include <memory>

#include "map/road_network.h"
#include "rpc/service.h"

namespace veloria::map {

inline constexpr char kTrafficLightServiceName[] = "city.map.v2.TrafficLightService";

// `network` must outlive the service.
std::shared_ptr<rpc::Service> MakeTrafficLightService(const RoadNetwork* network);

}  // namespace veloria::map

#endif  // VELORIA_MAP_TRAFFIC_LIGHT_SERVICE_H_
