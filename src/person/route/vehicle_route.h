#ifndef VELORIA_PERSON_ROUTE_VEHICLE_ROUTE_H_
#define VELORIA_PERSON_ROUTE_VEHICLE_ROUTE_H_

// The driving route of a vehicle: the roads still ahead (the current one
// first) and, at every junction ahead, the group of junction lanes that lead
// from the incoming road to the outgoing one. The vehicle consumes it while
// it drives (`Next`). The driving questions that depend on the route live
// here too: which junction lane to take from a lane, and whether and towards
// which side a vehicle must change lanes before the next junction.
//
// Hot path: `Next`, `GetLCScan` and `GetJunctionLaneByPreLane` run for
// every vehicle every step; they do not allocate. Consumed roads and
// candidates are skipped by an index, not erased.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/prefetch.h"
#include "base/result.h"
#include "city/routing/v2/routing.pb.h"
#include "city/routing/v2/routing_service.pb.h"
#include "city/trip/v2/trip.pb.h"
#include "person/route/route_position.h"
#include "person/route/route_wait.h"

namespace veloria::map {
class Junction;
class Road;
}  // namespace veloria::map

namespace veloria::person {

// The junction lane a vehicle takes from one lane of the incoming road,
// worked out when the route is accepted (see `GetJunctionLaneByPreLane`).
struct JunctionChoice {
  map::Lane* Lane = nullptr;
  int Difference = 0;  // as returned with `Lane`
  int Nearest = 0;     // offset of the nearest pre-lane minus the lane's
  bool Ok = false;     // false: decided on the spot (and the route's faults reported there)
};

// The junction lanes leading from one road of the route to the next.
struct JunctionCandidate {
  map::Junction* Junction = nullptr;
  std::vector<map::Lane*> Lanes;     // in the junction's order
  std::vector<map::Lane*> PreLanes;  // each lane's unique predecessor, same order
  bool HasTrafficLight = true;       // false only when unsignalled junctions are filtered out
  // What the per-step scans read, so that they touch no lane but the
  // vehicle's own: the offsets of the first and last pre-lanes, and the
  // choices of the incoming road's lanes (by offset) in the route's table.
  int FirstPreOffset = 0;
  int LastPreOffset = 0;
  uint32_t ChoicesBegin = 0;
  uint32_t NumChoices = 0;
};

// The result of the lane-change scan.
struct LaneChangeScan {
  bool InCandidate = false;    // the lane leads into the next junction's lanes
  int Neighbors[2] = {0, 0};   // with InCandidate: acceptable lanes to the left, to the right
  int Side = 0;                // 0 left, 1 right: where the vehicle must move
  int Count = 0;               // lanes to cross
  double DeltaLCDistance = 0;  // metres before the lane's end by which to be done
};

class VehicleRoute {
 public:
  VehicleRoute(const World* world, int32_t person_id) : world_(world), person_id_(person_id) {}

  bool Ok() const { return ok_; }
  void Clear() {
    wait_.Drop();
    ok_ = false;
  }
  void Wait() { wait_.Wait(); }

  // Asks the router synchronously and returns the answer without taking it.
  city::routing::v2::GetRouteResponse ProduceRoutingWithoutProcess(const city::trip::v2::Trip& trip,
                                                                   const RoutePosition& start,
                                                                   bool may_use_given);
  // Accepts a response (no journeys: not valid) from `Start()` to `End()`.
  void ProcessRouting(const city::routing::v2::GetRouteResponse& response);
  // Accepts one driving or taxi journey from `start` to `end`. Its roads
  // must lead into each other (see `CheckJourney`); a journey whose roads do
  // not is a broken invariant and stops the process.
  void ProcessInputJourney(const city::routing::v2::Journey& journey, const RoutePosition& start,
                           const RoutePosition& end);
  // Sets the start and end used by `ProcessRouting` (the multimodal route
  // hands them over before it accepts a response).
  void SetEnds(const RoutePosition& start, const RoutePosition& end) {
    start_ = start;
    end_ = end;
    end_offset_ = -1;
  }

  // Whether `journey` can be accepted from `start` to `end`: a driving or
  // taxi journey with roads that exist, each leading into the next through
  // its junction, the start lane (when given) on the first road and the end
  // (lane, or AOI driving position) on the last. Journeys from outside (a
  // trip's given route, a remote controller's answer) are checked with it
  // before they are accepted; the error says what does not fit.
  static Result<void> CheckJourney(const World& world, const city::routing::v2::Journey& journey,
                                   const RoutePosition& start, const RoutePosition& end);

  // The junction lane to take at the `index`-th junction ahead coming from
  // the road lane `lane`, and the offset difference of the choice (offset
  // of the chosen lane's pre-lane minus the lane's: > 0 to the right); null
  // beyond the route. When several pre-lanes are equally near, the one whose
  // successor lies nearest to the pre-lanes of the following junction wins
  // (the first on ties) and the difference is the one at that junction.
  std::pair<map::Lane*, int> GetJunctionLaneByPreLane(const map::Lane* lane, size_t index) const;
  // The lane after `lane` when the vehicle runs past its end; null at the
  // end of the route.
  map::Lane* Next(const map::Lane* lane, double s, double v);
  LaneChangeScan GetLCScan(const map::Lane* lane, double s, double v) const;

  // Where the route stands: a vehicle that does not move after all (a
  // collision ahead) returns to the place it had before its step.
  struct Cursor {
    size_t road_index = 0;
    size_t candidate_index = 0;
    bool at_road = true;
  };
  Cursor Position() const { return {road_index_, candidate_index_, at_road_}; }
  void ReturnTo(const Cursor& cursor) {
    SetRoadIndex(cursor.road_index);
    if (cursor.candidate_index != candidate_index_) SetCandidateIndex(cursor.candidate_index);
    at_road_ = cursor.at_road;
  }

  // The remaining roads as a driving journey with the estimate.
  city::routing::v2::Journey ToPb() const;
  std::string String() const;

  const RoutePosition& Start() const { return start_; }
  // Asks the memory for what a driver's step reads of the route.
  void PrefetchForStep() const { PrefetchLines(&roads_, &end_.XY); }
  // The junction lane from the road lane at `offset` into the next
  // junction when it is kept in the route itself, else null (for
  // prefetching: no fault is reported here).
  const map::Lane* PeekNextJunctionLane(int offset) const {
    if (!next_.Exists || offset < 0 || static_cast<uint32_t>(offset) >= next_.NumChoices) {
      return nullptr;
    }
    const JunctionChoice& choice = next_.Choices[offset];
    return choice.Ok ? choice.Lane : nullptr;
  }
  const RoutePosition& End() const { return end_; }
  bool AtRoad() const { return at_road_; }
  // Roads still ahead, the current one first.
  std::span<map::Road* const> Roads() const;
  // Junctions still ahead, the next one first.
  std::span<const JunctionCandidate> Candidates() const;
  double Eta() const { return eta_; }
  double EtaFreeFlow() const { return eta_free_flow_; }

  // For going astray: replaces the route by the two roads `current`,
  // `next`, ending halfway along `end_lane`, with estimate 0.
  void SetFallback(map::Road* current, map::Road* next, map::Lane* end_lane);

 private:
  // Builds the route from `journey` into this object; on an error the route
  // is left not valid. The start lane must be on the first road when
  // `check_start`, the end lane on the last one when `check_end`.
  Result<void> Accept(const city::routing::v2::Journey& journey, const RoutePosition& start,
                      const RoutePosition& end, bool check_start, bool check_end);
  // The candidate of the junction between `from` and `to`.
  static Result<void> BuildCandidate(const map::Road* from, const map::Road* to, bool filter,
                                     JunctionCandidate* out);
  // Fills every candidate's choices, after all candidates are built.
  void BuildChoices();
  // The choice at candidate `at` from the lane at `offset`, worked out from
  // the lanes. Where the lanes allow none it stops the process naming
  // `lane`, or without `lane` returns a choice that is not Ok.
  JunctionChoice Choose(size_t at, int offset, const map::Lane* lane) const;
  // The choice worked out in advance, or null.
  const JunctionChoice* FindChoice(const JunctionCandidate& candidate, int offset) const;
  // Moves to the `index`-th candidate and copies what the scans read of it
  // into `next_`.
  void SetCandidateIndex(size_t index);
  void SetRoadIndex(size_t index) {
    road_index_ = index;
    road_ = index < roads_.size() ? roads_[index] : nullptr;
  }

  const World* world_;
  int32_t person_id_;
  bool ok_ = false;
  // What a driver's step reads, from here to the end's lane, position and
  // AOI; the rest after it.
  std::vector<map::Road*> roads_;
  size_t road_index_ = 0;
  std::vector<JunctionCandidate> candidates_;
  size_t candidate_index_ = 0;
  std::vector<JunctionChoice> choices_;  // of all candidates, in their order
  // The next junction as the per-step scans read it, kept in the route
  // itself so that the common step reads no heap array of the route.
  static constexpr uint32_t kInlineChoices = 4;
  struct NextJunction {
    bool Exists = false;
    bool HasTrafficLight = true;
    int FirstPreOffset = 0;
    int LastPreOffset = 0;
    uint32_t NumChoices = 0;  // 0 when the road has more lanes than kept here
    JunctionChoice Choices[kInlineChoices];
  };
  // Read by every step's scan, so kept together.
  bool at_road_ = true;
  int end_offset_ = -1;        // end_.Lane's offset in its road; -1: not known
  map::Road* road_ = nullptr;  // roads_[road_index_], null past the end
  NextJunction next_;
  RoutePosition end_;  // its point in the AOI (last) is not read by the step
  RoutePosition start_;
  double eta_ = 0;
  double eta_free_flow_ = 0;
  // Last, so that it is destroyed first: a pending answer writes into
  // the members above.
  RouteWait wait_;
};

}  // namespace veloria::person

#endif  // VELORIA_PERSON_ROUTE_VEHICLE_ROUTE_H_
