#ifndef VELORIA_SYNC_PING_SERVICE_H_
#define VELORIA_SYNC_PING_SERVICE_H_

// `city.ping.v1.PingService`: a liveness check of the RPC host that answers
// at once, whatever the simulation is doing.

#include <memory>

#include "rpc/service.h"

namespace veloria::sync {

inline constexpr char kPingServiceName[] = "city.ping.v1.PingService";

std::shared_ptr<rpc::Service> MakePingService();

}  // namespace veloria::sync

#endif  // VELORIA_SYNC_PING_SERVICE_H_
