/*
 * Holds a walk as a list of lanes with directions and an index to the current one. A walk comes
 * either from the router, requested here and taken in by a callback, or ready-made from a caller;
 * both ways end in NextJourney, which resolves the lanes and marks the route valid. The two ends
 * must be stored before that step, because it reads them and gives an end known only by its AOI a
 * lane and a position. The callback writes the same members that readers use, so they wait for it
 * first.
 */
#include "person/route/pedestrian_route.h"

#include <fmt/format.h>

#include "map/aoi.h"
#include "map/lane.h"
#include "map/lane_manager.h"
#include "person/route/route_log.h"

namespace veloria::person {
namespace {

namespace pb = ::city::routing::v2;

std::string SegmentString(const PedestrianSegment& segment) {
  return fmt::format("{{Lane: {}, Direction: {}}}", segment.Lane->ID(),
                     pb::MovingDirection_Name(segment.Direction));
}

// The walking position of `aoi` on `lane`; the router only answers with
// lanes the AOI can be left or entered from.
double AoiWalkingS(const map::Aoi& aoi, const map::Lane& lane) {
  const double* s = aoi.LaneSs().Find(lane.ID());
  // The AOI keeps one walking position per lane ID; a missing entry is fatal because the walk
  // would have no point at which to begin or finish.
  if (s == nullptr) {
    RouteLog().Fatal("PedestrianRoute: aoi {} has no walking position on lane {}", aoi.ID(),
                     lane.ID());
  }
  return *s;
}

}  // namespace

void PedestrianRoute::ProduceRouting(const city::trip::v2::Trip& trip, const RoutePosition& start) {
  wait_.Drop();  // an earlier answer must not land in the new route
  ok_ = false;
  // Both ends are set before the request starts, since the answer is taken in on a background task
  // and NextJourney reads them.
  start_ = start;
  end_ = NewRoutePosition(*world_, trip.end());
  pb::GetRouteRequest request;
  request.set_type(pb::ROUTE_TYPE_WALKING);
  *request.mutable_start() = ToPbPosition(start);
  *request.mutable_end() = trip.end();
  request.set_time(world_->now());
  // The callback keeps a pointer to this object, so the route must stay at its address while an
  // answer is pending.
  wait_.Start(world_->router, std::move(request),
              [this](const pb::GetRouteResponse& response) { ProcessRouting(response); });
}

void PedestrianRoute::ProcessRouting(const pb::GetRouteResponse& response) {
  ok_ = false;
  // An answer without journeys is not an error: the route simply stays not valid, which the caller
  // sees through Ok.
  if (response.journeys_size() == 0) return;
  const pb::Journey& first = response.journeys(0);
  if (first.type() != pb::JOURNEY_TYPE_WALKING) {
    RouteLog().Fatal("PedestrianRoute: unsupported journeyType {}",
                     pb::JourneyType_Name(first.type()));
  }
  // Has to return before NextJourney, which takes the front and back of the segment list and needs
  // at least one segment.
  if (first.walking().route_size() == 0) return;
  if (response.journeys_size() > 1) RouteLog().Fatal("PedestrianRoute: unsupported journeyType");
  base_ = response;
  index_journey_ = 0;
  NextJourney(first);
}

void PedestrianRoute::ProcessInputJourney(const pb::Journey& journey, const RoutePosition& start,
                                          const RoutePosition& end) {
  ok_ = false;
  if (journey.type() != pb::JOURNEY_TYPE_WALKING) {
    RouteLog().Fatal("PedestrianRoute: unsupported journeyType");
  }
  start_ = start;
  end_ = end;
  if (journey.walking().route_size() == 0) return;
  // Wrapped in a response of one journey, so that base_ has the same form as after a router answer
  // and index 0 fits both.
  base_.Clear();
  *base_.add_journeys() = journey;
  index_journey_ = 0;
  NextJourney(journey);
}

void PedestrianRoute::NextJourney(const pb::Journey& journey) {
  route_.clear();
  for (const pb::WalkingRouteSegment& segment : journey.walking().route()) {
    Result<map::Lane*> lane = world_->lanes().GetOrError(segment.lane_id());
    if (!lane.ok()) RouteLog().Fatal("PedestrianRoute: no lane {}", segment.lane_id());
    route_.push_back({*lane, segment.moving_direction()});
  }
  map::Lane* first = route_.front().Lane;
  // A start inside an AOI has no lane yet, so it gets the walk's first lane and the AOI's walking
  // position there. A start already on a lane must be on that first lane.
  if (start_.Lane == nullptr) {
    if (start_.Aoi == nullptr) RouteLog().Fatal("invalid route position: {}", ToString(start_));
    start_.Lane = first;
    start_.S = AoiWalkingS(*start_.Aoi, *first);
  } else if (start_.Lane != first) {
    RouteLog().Fatal("PedestrianRoute: wrong start lane when processing");
  }
  // An end without a lane is completed in the same way, from the last segment.
  if (end_.Lane == nullptr) {
    if (end_.Aoi == nullptr) RouteLog().Fatal("invalid route position: {}", ToString(end_));
    end_.Lane = route_.back().Lane;
    end_.S = AoiWalkingS(*end_.Aoi, *end_.Lane);
  }
  index_route_ = 0;
  // Set last, when the lanes are resolved and the ends are filled in.
  ok_ = true;
}

// Judges by the index alone and does not look at ok_, so test Ok before using the segment.
const PedestrianSegment* PedestrianRoute::Current() const {
  return index_route_ >= 0 && index_route_ < static_cast<int>(route_.size()) ? &route_[index_route_]
                                                                             : nullptr;
}

const PedestrianSegment* PedestrianRoute::Next() const {
  return index_route_ + 1 < static_cast<int>(route_.size()) ? &route_[index_route_ + 1] : nullptr;
}

const PedestrianSegment* PedestrianRoute::Last() const {
  return route_.empty() ? nullptr : &route_.back();
}

// With three segments this is true from index 2; with no segments it is true at index 0.
bool PedestrianRoute::AtLast() const { return index_route_ + 1 >= static_cast<int>(route_.size()); }

bool PedestrianRoute::Step() {
  if (index_route_ + 1 >= static_cast<int>(route_.size())) return false;
  ++index_route_;
  return true;
}

std::string PedestrianRoute::String() const {
  std::string out =
      fmt::format("PedestrianRoute: ok={}, indexJourney={}, indexRoute={}, start=({}), end=({})",
                  ok_, index_journey_, index_route_, ToString(start_), ToString(end_));
  const int n = static_cast<int>(route_.size());
  // Shows the segments around the current one, labelled by their offset from it. At index 0 of
  // three, [-1] is left out and [0] and [1] are printed.
  if (index_route_ - 1 >= 0 && index_route_ - 1 < n) {
    out += ", [-1]=" + SegmentString(route_[index_route_ - 1]);
  }
  if (index_route_ >= 0 && index_route_ < n) out += ", [0]=" + SegmentString(route_[index_route_]);
  if (index_route_ + 1 < n) out += ", [1]=" + SegmentString(route_[index_route_ + 1]);
  return out;
}

}  // namespace veloria::person
