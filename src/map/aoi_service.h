#ifndef VELORIA_MAP_AOI_SERVICE_H_
#define VELORIA_MAP_AOI_SERVICE_H_

// `city.map.v2.AoiService`: who is inside an AOI, as the last prepare
// published it. Registered with the step lock.

#include <memory>

#include "map/road_network.h"
#include "rpc/service.h"

namespace veloria::map {

inline constexpr char kAoiServiceName[] = "city.map.v2.AoiService";

// `network` must outlive the service.
std::shared_ptr<rpc::Service> MakeAoiService(const RoadNetwork* network);

}  // namespace veloria::map

#endif  // VELORIA_MAP_AOI_SERVICE_H_
