/*
 * Turns a by-bus journey from the router into rides between stations on the map's sublines, and
 * keeps track of the current ride. Checking and accepting a journey resolve its rides through the
 * same helper, but a misfit is a returned error in the check and fatal on acceptance, so the check
 * has to come first. Accepted rides sit in one vector, with an index that the accessors read and
 * stepping advances. Each time the index lands on a ride, the following ride is compared with it,
 * and a walk is flagged when their stations differ.
 */
#include "person/route/passenger_route.h"

#include <fmt/format.h>

#include <algorithm>

#include "map/aoi.h"
#include "map/aoi_manager.h"
#include "map/lane_manager.h"
#include "map/subline.h"
#include "map/subline_manager.h"
#include "person/route/route_log.h"

namespace veloria::person {
namespace {

namespace pb = ::city::routing::v2;

bool Serves(const map::Subline& subline, const map::Aoi* station) {
  return std::find(subline.Stations().begin(), subline.Stations().end(), station) !=
         subline.Stations().end();
}

// The ride of `segment` resolved against the map.
Result<BusTransferSegment> ResolveRide(const World& world, const pb::TransferSegment& segment) {
  Result<map::Subline*> subline = world.sublines().GetOrError(segment.subline_id());
  if (!subline.ok()) return Error{fmt::format("no subline {}", segment.subline_id())};
  Result<map::Aoi*> start = world.aois().GetOrError(segment.start_station_id());
  if (!start.ok()) return Error{fmt::format("no station {}", segment.start_station_id())};
  Result<map::Aoi*> end = world.aois().GetOrError(segment.end_station_id());
  if (!end.ok()) return Error{fmt::format("no station {}", segment.end_station_id())};
  // Two stations that exist are not enough: both must be on this subline, since positions are
  // later found by asking the station for its lane of that subline.
  if (!Serves(**subline, *start) || !Serves(**subline, *end)) {
    return Error{fmt::format("subline {} does not serve stations {} and {}", (*subline)->ID(),
                             (*start)->ID(), (*end)->ID())};
  }
  return BusTransferSegment{*subline, *start, *end};
}

// The subline's lane at `station`, at the station's position on it.
RoutePosition StationPosition(const World& world, const map::Subline* subline, map::Aoi* station) {
  // The lane depends on the subline as well as the station, so it is looked up first and its ID
  // then selects the driving position.
  map::Lane* lane = world.lanes().Get(station->GetSublineLaneID(subline->ID()));
  return RoutePositionOnLane(lane, station->DrivingS(lane->ID()));
}

}  // namespace

Result<void> PassengerRoute::CheckJourney(const World& world, const pb::Journey& journey) {
  if (journey.type() != pb::JOURNEY_TYPE_BY_BUS) {
    return Error{"PassengerRoute: unsupported journeyType"};
  }
  // A journey without transfers passes the check; it is ProcessInputJourney that leaves it not
  // valid.
  for (const pb::TransferSegment& segment : journey.by_bus().transfers()) {
    if (Result<BusTransferSegment> ride = ResolveRide(world, segment); !ride.ok()) {
      return Error{"PassengerRoute: " + ride.error()};
    }
  }
  return {};
}

void PassengerRoute::ProcessInputJourney(const pb::Journey& journey, const RoutePosition& start,
                                         const RoutePosition& end) {
  ok_ = false;
  need_walking_route_ = false;
  if (journey.type() != pb::JOURNEY_TYPE_BY_BUS) {
    RouteLog().Fatal("PassengerRoute: unsupported journeyType");
  }
  start_ = start;
  end_ = end;
  route_.clear();
  for (const pb::TransferSegment& segment : journey.by_bus().transfers()) {
    Result<BusTransferSegment> ride = ResolveRide(*world_, segment);
    if (!ride.ok()) RouteLog().Fatal("PassengerRoute: {}", ride.error());
    route_.push_back(*ride);
  }
  // The station accessors index the vector after testing only ok_, so ok_ may become true only
  // when there is at least one ride.
  if (route_.empty()) return;
  ok_ = true;
  index_route_ = 0;
  MarkTransferWalk();
}

// Only raises the flag, never lowers it: a walk already flagged stays so until it is cleared by
// the caller or by a new journey. Rides A to B and C to D give a walk from B to C; A to B and B to
// D give none.
void PassengerRoute::MarkTransferWalk() {
  const size_t next = index_route_ + 1;
  if (next >= route_.size()) return;
  if (route_[next].StartStation != route_[index_route_].EndStation) {
    walk_start_ = RoutePositionInAoi(route_[index_route_].EndStation);
    walk_end_ = RoutePositionInAoi(route_[next].StartStation);
    need_walking_route_ = true;
  }
}

bool PassengerRoute::StepToNextTransfer() {
  // With two rides, the first call moves the index from 0 to 1 and returns false; the second
  // returns true and leaves it at 1.
  if (index_route_ + 1 >= static_cast<int>(route_.size())) return true;
  ++index_route_;
  MarkTransferWalk();
  return false;
}

map::Aoi* PassengerRoute::StartStation() const {
  if (!ok_) RouteLog().Fatal("trying to obtain invalid PassengerRoute start station");
  return route_[index_route_].StartStation;
}

map::Aoi* PassengerRoute::EndStation() const {
  if (!ok_) RouteLog().Fatal("trying to obtain invalid PassengerRoute end station");
  return route_[index_route_].EndStation;
}

int32_t PassengerRoute::SublineID() const {
  if (!ok_) RouteLog().Fatal("trying to obtain invalid PassengerRoute subline id");
  return route_[index_route_].Subline->ID();
}

const BusTransferSegment* PassengerRoute::CurrentTransfer() const {
  // Gives null where the station accessors are fatal, so it can be called on a route that is not
  // valid.
  if (!ok_ || index_route_ < 0 || index_route_ >= static_cast<int>(route_.size())) return nullptr;
  return &route_[index_route_];
}

RoutePosition PassengerRoute::CurrentStartPosition() const {
  // Called before route_ is indexed below, because it holds the check that the route is valid.
  map::Aoi* station = StartStation();
  return StationPosition(*world_, route_[index_route_].Subline, station);
}

RoutePosition PassengerRoute::CurrentEndPosition() const {
  map::Aoi* station = EndStation();
  return StationPosition(*world_, route_[index_route_].Subline, station);
}

}  // namespace veloria::person
