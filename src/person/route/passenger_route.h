#ifndef VELORIA_PERSON_ROUTE_PASSENGER_ROUTE_H_
#define VELORIA_PERSON_ROUTE_PASSENGER_ROUTE_H_

// A public-transport journey: rides between stations, and the walks between
// stations that a change of line needs.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "city/routing/v2/routing.pb.h"
#include "person/route/route_position.h"
#include "person/route/route_wait.h"

namespace veloria::map {
class Subline;
}

namespace veloria::person {

struct BusTransferSegment {
  map::Subline* Subline = nullptr;
  map::Aoi* StartStation = nullptr;
  map::Aoi* EndStation = nullptr;
};

class PassengerRoute {
 public:
  PassengerRoute(const World* world, int32_t person_id) : world_(world), person_id_(person_id) {}

  bool Ok() const { return ok_; }
  void Clear() {
    wait_.Drop();
    ok_ = false;
    need_walking_route_ = false;
  }
  void Wait() { wait_.Wait(); }

  // Accepts a by-bus journey (no rides: not valid) and moves to its first
  // ride. The journey must fit the map (see `CheckJourney`).
  void ProcessInputJourney(const city::routing::v2::Journey& journey, const RoutePosition& start,
                           const RoutePosition& end);
  // Whether every ride of a by-bus journey names a subline that serves both
  // of its stations; the error names the first that does not.
  static Result<void> CheckJourney(const World& world, const city::routing::v2::Journey& journey);

  // Moves to the next ride; true when all rides are done (the index stays
  // on the last). Marks a transfer walk as needed when the ride after the
  // new one starts at another station than the new one ends.
  bool StepToNextTransfer();

  // The current ride's stations and line; fatal when the route is not valid.
  map::Aoi* StartStation() const;
  map::Aoi* EndStation() const;
  int32_t SublineID() const;
  const BusTransferSegment* CurrentTransfer() const;
  // The subline's lane at the current ride's start (end) station, at that
  // station's driving position for the lane.
  RoutePosition CurrentStartPosition() const;
  RoutePosition CurrentEndPosition() const;

  bool NeedWalkingRoute() const { return need_walking_route_; }
  void ClearNeedWalkingRoute() { need_walking_route_ = false; }
  const RoutePosition& WalkStart() const { return walk_start_; }
  const RoutePosition& WalkEnd() const { return walk_end_; }
  const RoutePosition& Start() const { return start_; }
  const RoutePosition& End() const { return end_; }

 private:
  // Marks the walk from the current ride's end station to the next ride's
  // start station as needed when they differ.
  void MarkTransferWalk();

  const World* world_;
  int32_t person_id_;
  RoutePosition start_;
  RoutePosition end_;
  std::vector<BusTransferSegment> route_;
  int index_route_ = -1;
  RoutePosition walk_start_;
  RoutePosition walk_end_;
  bool need_walking_route_ = false;
  bool ok_ = false;
  // Last, so that it is destroyed first: a pending answer writes into
  // the members above.
  RouteWait wait_;
};

}  // namespace veloria::person

#endif  // VELORIA_PERSON_ROUTE_PASSENGER_ROUTE_H_
