#ifndef VELORIA_PERSON_ROUTE_MULTIMODAL_ROUTE_H_
#define VELORIA_PERSON_ROUTE_MULTIMODAL_ROUTE_H_

// The route of a whole trip: one or more legs (walk, drive, ride, transfer
// walk, taxi) chained in the order the router answered, each followed by
// one of the sub-routes. A request is asynchronous: the person asks in one
// step and waits for the answer in a later one (`Wait`) before it reads
// anything here.

#include <cstdint>
#include <string>

#include "base/result.h"
#include "city/routing/v2/routing_service.pb.h"
#include "city/trip/v2/trip.pb.h"
#include "person/route/passenger_route.h"
#include "person/route/pedestrian_route.h"
#include "person/route/route_position.h"
#include "person/route/route_wait.h"
#include "person/route/vehicle_route.h"

namespace veloria::person {

enum class MultiModalType : int {
  kWalk = 0,
  kDrive = 1,
  kByBus = 2,
  kTransfer = 3,  // a walk between two stations inside a public-transport journey
  kByTaxi = 4,
};

class MultiModalRoute {
 public:
  MultiModalRoute(const World* world, int32_t person_id);

  bool Ok() const { return ok_; }
  // Marks this route and its three sub-routes not valid; answers still
  // pending are not taken in.
  void Clear();
  // Waits for the pending request of this route and of each sub-route.
  void Wait();

  // Starts the route of `trip` from `start`: takes the trip's given route
  // when `may_use_given` and it fits the start, else asks the router on a
  // background task. A given route that names what the map does not have,
  // or whose legs do not connect, is logged with the person and routed
  // anew instead.
  void ProduceRouting(const city::trip::v2::Trip& trip, const RoutePosition& start,
                      city::routing::v2::RouteType type, bool may_use_given);
  // Takes in a response (the completion of a request).
  void ProcessRouting(const city::routing::v2::GetRouteResponse& response);
  // Advances to the next leg; false when the trip has no more legs. A walk
  // between two stations is searched at once (in the calling thread); when
  // none is found the route ends (`ForceEnd`).
  bool NextRoute();

  MultiModalType Type() const { return type_; }
  bool ForceEnd() const { return force_end_; }
  // Start and end of the current leg.
  RoutePosition GetCurrentStartPosition() const;
  RoutePosition GetCurrentEndPosition() const;
  const RoutePosition& Start() const { return start_; }
  const RoutePosition& End() const { return end_; }

  VehicleRoute& Vehicle() { return vehicle_; }
  const VehicleRoute& Vehicle() const { return vehicle_; }
  PedestrianRoute& Pedestrian() { return pedestrian_; }
  const PedestrianRoute& Pedestrian() const { return pedestrian_; }
  PassengerRoute& Passenger() { return passenger_; }

 private:
  // False when the trip's given route does not start at `start_`; an error
  // when it cannot be followed on this map.
  Result<bool> CheckGivenRoute(const city::trip::v2::Trip& trip) const;

  const World* world_;
  int32_t person_id_;
  // What a driver's step reads first.
  bool ok_ = false;
  MultiModalType type_ = MultiModalType::kWalk;
  VehicleRoute vehicle_;
  RoutePosition start_;
  RoutePosition end_;
  city::routing::v2::GetRouteResponse base_;
  PassengerRoute passenger_;
  PedestrianRoute pedestrian_;
  int index_journey_ = 0;
  bool force_end_ = false;
  // Last, so that it is destroyed first: a pending answer writes into
  // the members above.
  RouteWait wait_;
};

}  // namespace veloria::person

#endif  // VELORIA_PERSON_ROUTE_MULTIMODAL_ROUTE_H_
