#ifndef VELORIA_PERSON_ROUTE_PEDESTRIAN_ROUTE_H_
#define VELORIA_PERSON_ROUTE_PEDESTRIAN_ROUTE_H_

// A walk: walking-lane segments, each walked forward or backward.

#include <cstdint>
#include <string>
#include <vector>

#include "city/routing/v2/routing.pb.h"
#include "city/routing/v2/routing_service.pb.h"
#include "city/trip/v2/trip.pb.h"
#include "person/route/route_position.h"
#include "person/route/route_wait.h"

namespace veloria::person {

struct PedestrianSegment {
  map::Lane* Lane = nullptr;
  city::routing::v2::MovingDirection Direction = city::routing::v2::MOVING_DIRECTION_FORWARD;
  bool IsForward() const { return Direction == city::routing::v2::MOVING_DIRECTION_FORWARD; }
};

class PedestrianRoute {
 public:
  PedestrianRoute(const World* world, int32_t person_id) : world_(world), person_id_(person_id) {}

  bool Ok() const { return ok_; }
  void Clear() {
    wait_.Drop();
    ok_ = false;
  }
  void Wait() { wait_.Wait(); }

  // Routes a walk for `trip` from `start` (used for transfer walks between
  // two stations); the answer is taken in on a background task.
  void ProduceRouting(const city::trip::v2::Trip& trip, const RoutePosition& start);
  // Accepts a response whose first journey is a walk, from `Start()` to `End()`.
  void ProcessRouting(const city::routing::v2::GetRouteResponse& response);
  // Accepts one walking journey from `start` to `end`.
  void ProcessInputJourney(const city::routing::v2::Journey& journey, const RoutePosition& start,
                           const RoutePosition& end);
  void SetEnds(const RoutePosition& start, const RoutePosition& end) {
    start_ = start;
    end_ = end;
  }

  // Segment access; null past the ends.
  const PedestrianSegment* Current() const;
  const PedestrianSegment* Next() const;
  const PedestrianSegment* Last() const;
  bool AtLast() const;
  // Moves to the next segment; false (staying on the last) when none.
  bool Step();
  // The current segment's index, and a return to one taken earlier.
  int Index() const { return index_route_; }
  void SetIndex(int index) { index_route_ = index; }

  const RoutePosition& Start() const { return start_; }
  const RoutePosition& End() const { return end_; }
  std::string String() const;

 private:
  void NextJourney(const city::routing::v2::Journey& journey);

  const World* world_;
  int32_t person_id_;
  RoutePosition start_;
  RoutePosition end_;
  city::routing::v2::GetRouteResponse base_;
  bool ok_ = false;
  int index_journey_ = 0;
  int index_route_ = 0;
  std::vector<PedestrianSegment> route_;
  // Last, so that it is destroyed first: a pending answer writes into
  // the members above.
  RouteWait wait_;
};

}  // namespace veloria::person

#endif  // VELORIA_PERSON_ROUTE_PEDESTRIAN_ROUTE_H_
