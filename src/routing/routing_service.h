#ifndef VELORIA_ROUTING_ROUTING_SERVICE_H_
#define VELORIA_ROUTING_ROUTING_SERVICE_H_

// `city.routing.v2.RoutingService` over a router: route searches and the
// driving costs of roads.
//
// GetRoute answers with the journeys, or none when no route exists; a
// request the router cannot use fails with invalid argument (no or a wrong
// kind of position, a lane or AOI that cannot start or end such a trip, an
// unknown route type) or not found (an id the map does not have).
// SetDrivingCosts checks every cost first and changes nothing when one is
// wrong (unknown road: not found; negative or not a number: invalid
// argument; +infinity closes a road). All costs of one request become
// visible to searches at once. GetDrivingCosts answers in the order asked.

#include <memory>

#include "routing/router.h"
#include "rpc/service.h"

namespace veloria::routing {

inline constexpr char kRoutingServiceName[] = "city.routing.v2.RoutingService";

std::shared_ptr<rpc::Service> MakeRoutingService(std::shared_ptr<Router> router);

}  // namespace veloria::routing

#endif  // VELORIA_ROUTING_ROUTING_SERVICE_H_
