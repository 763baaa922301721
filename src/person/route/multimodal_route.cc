/*
 * Plans a person's trip as a list of journeys and leads the person from one to the next.
 * `ProduceRouting` fixes the two ends and either accepts the route given with the trip or asks the
 * router; both ways end in `ProcessRouting`, which keeps the usable journeys in `base_` and hands
 * the first to the vehicle, passenger or pedestrian part. `NextRoute` then hands over the
 * following one, or a walk between two rides. `type_` says which part is in charge, and the
 * position getters ask that part.
 */
#include "person/route/multimodal_route.h"

#include <fmt/format.h>

#include "map/aoi.h"
#include "map/aoi_manager.h"
#include "map/lane.h"
#include "map/lane_manager.h"
#include "map/road.h"
#include "map/road_manager.h"
#include "person/route/route_log.h"

namespace veloria::person {
namespace {

namespace pb = ::city::routing::v2;

bool IsDriving(pb::JourneyType type) {
  return type == pb::JOURNEY_TYPE_DRIVING || type == pb::JOURNEY_TYPE_BY_TAXI;
}

// A journey without roads, lanes or rides cannot be followed. Later code reads the first and last
// element of these lists without looking at the size, and relies on this test having been passed.
bool HasBody(const pb::Journey& journey) {
  switch (journey.type()) {
    case pb::JOURNEY_TYPE_DRIVING:
    case pb::JOURNEY_TYPE_BY_TAXI:
      return journey.driving().road_ids_size() > 0;
    case pb::JOURNEY_TYPE_WALKING:
      return journey.walking().route_size() > 0;
    case pb::JOURNEY_TYPE_BY_BUS:
      return journey.by_bus().transfers_size() > 0;
    default:
      return false;
  }
}

bool IsSupported(pb::JourneyType type) {
  return IsDriving(type) || type == pb::JOURNEY_TYPE_WALKING || type == pb::JOURNEY_TYPE_BY_BUS;
}

map::Aoi* Station(const World& world, int32_t id) { return world.aois().Get(id); }

// Whether `lane` is one of `aoi`'s walking lanes.
bool WalksFrom(const map::Aoi& aoi, const map::Lane* lane) {
  return aoi.WalkingLanes().Contains(lane->ID());
}

}  // namespace

MultiModalRoute::MultiModalRoute(const World* world, int32_t person_id)
    : world_(world),
      person_id_(person_id),
      vehicle_(world, person_id),
      passenger_(world, person_id),
      pedestrian_(world, person_id) {}

void MultiModalRoute::Clear() {
  wait_.Drop();  // an answer still pending would make it valid again
  ok_ = false;
  passenger_.Clear();
  vehicle_.Clear();
  pedestrian_.Clear();
}

void MultiModalRoute::Wait() {
  wait_.Wait();
  passenger_.Wait();
  vehicle_.Wait();
  pedestrian_.Wait();
}

void MultiModalRoute::ProduceRouting(const city::trip::v2::Trip& trip, const RoutePosition& start,
                                     pb::RouteType type, bool may_use_given) {
  wait_.Drop();  // an earlier answer must not land in the new route
  // Set before the given route is checked, because `CheckGivenRoute` measures it against both
  // ends.
  start_ = start;
  end_ = NewRoutePosition(*world_, trip.end());
  ok_ = false;
  force_end_ = false;
  if (may_use_given && trip.routes_size() > 0) {
    Result<bool> fits = CheckGivenRoute(trip);
    if (!fits.ok()) {
      RouteLog().Warn(
          "MultiModalRoute: given route of person {} cannot be followed, routing anew: {}",
          person_id_, fits.error());
    } else if (*fits) {
      // Put into the form of a router's answer, so that both sources go through the same
      // processing. The route is ready when this call returns, without a request.
      pb::GetRouteResponse given;
      *given.mutable_journeys() = trip.routes();
      ProcessRouting(given);
      return;
    }
  }
  pb::GetRouteRequest request;
  request.set_type(type);
  *request.mutable_start() = ToPbPosition(start);
  *request.mutable_end() = trip.end();
  request.set_time(world_->now());
  // Until an answer is processed `ok_` stays false. The callback writes into this object, which is
  // why `Clear` and a new `ProduceRouting` drop a pending request before they touch the route.
  wait_.Start(world_->router, std::move(request),
              [this](const pb::GetRouteResponse& response) { ProcessRouting(response); });
}

// Returns true for a route that can be taken as it is, false when its first journey does not fit
// the person's place or has nothing to follow, and an error when the route names something unknown
// or cannot be followed further on. The caller routes anew after both, but logs a warning of its
// own only for the error. Expects at least one journey.
Result<bool> MultiModalRoute::CheckGivenRoute(const city::trip::v2::Trip& trip) const {
  const World& world = *world_;
  // Does the first journey start where the person is?
  const pb::Journey& first = trip.routes(0);
  if (!IsSupported(first.type())) {
    RouteLog().Warn("MultiModalRoute: unsupported journeyType");
    return false;
  }
  if (!HasBody(first)) return false;
  switch (first.type()) {
    case pb::JOURNEY_TYPE_DRIVING:
    case pb::JOURNEY_TYPE_BY_TAXI: {
      Result<map::Road*> road = world.roads().GetOrError(first.driving().road_ids(0));
      if (!road.ok()) return Error{fmt::format("no road {}", first.driving().road_ids(0))};
      if (start_.Lane != nullptr && start_.Lane->ParentRoad() != *road) return false;
      if (start_.Lane == nullptr && start_.Aoi != nullptr &&
          AoiDrivingLaneOnRoad(*start_.Aoi, **road) == nullptr) {
        return false;
      }
      break;
    }
    case pb::JOURNEY_TYPE_WALKING: {
      Result<map::Lane*> lane = world.lanes().GetOrError(first.walking().route(0).lane_id());
      if (!lane.ok()) return Error{fmt::format("no lane {}", first.walking().route(0).lane_id())};
      if (start_.Aoi != nullptr && !WalksFrom(*start_.Aoi, *lane)) return false;
      if (start_.Lane != nullptr && start_.Lane != *lane) return false;
      break;
    }
    default: {  // by bus
      const int32_t station_id = first.by_bus().transfers(0).start_station_id();
      Result<map::Aoi*> station = world.aois().GetOrError(station_id);
      if (!station.ok()) return Error{fmt::format("no station {}", station_id)};
      // A person in an aoi must already be in the boarding station; one on a lane must stand on a
      // walking lane of that station.
      if (start_.Aoi != nullptr && start_.Aoi != *station) return false;
      if (start_.Lane != nullptr && !WalksFrom(**station, start_.Lane)) return false;
      break;
    }
  }

  // It does: can it be followed to the end? The checks follow what
  // `ProcessRouting` and `NextRoute` take for granted of a router's answer.
  std::vector<const pb::Journey*> legs;
  for (const pb::Journey& journey : trip.routes()) {
    if (!IsSupported(journey.type())) {
      return Error{
          fmt::format("unsupported journey type {}", pb::JourneyType_Name(journey.type()))};
    }
    // Empty journeys are left out here as in `ProcessRouting`, so neighbours are judged as they
    // will be followed. Walk, empty bus journey, walk becomes two walks in a row and is refused.
    if (HasBody(journey)) legs.push_back(&journey);
  }
  for (size_t i = 0; i < legs.size(); ++i) {
    const pb::Journey& leg = *legs[i];
    const pb::Journey* before = i > 0 ? legs[i - 1] : nullptr;
    const pb::Journey* after = i + 1 < legs.size() ? legs[i + 1] : nullptr;
    if (IsDriving(leg.type())) {
      // `ProcessRouting` treats a driving journey with company as fatal, so it is refused here
      // while a new search is still possible.
      if (legs.size() != 1) return Error{"a driving journey must be the only journey"};
      if (Result<void> fits = VehicleRoute::CheckJourney(world, leg, start_, end_); !fits.ok()) {
        return Error{fits.error()};
      }
    } else if (leg.type() == pb::JOURNEY_TYPE_WALKING) {
      if (before != nullptr && before->type() != pb::JOURNEY_TYPE_BY_BUS) {
        return Error{"a walking journey can only follow a bus journey"};
      }
      if (after != nullptr && after->type() != pb::JOURNEY_TYPE_BY_BUS) {
        return Error{"a walking journey can only be followed by a bus journey"};
      }
      const map::Lane* first_lane = nullptr;
      const map::Lane* last_lane = nullptr;
      for (const pb::WalkingRouteSegment& segment : leg.walking().route()) {
        Result<map::Lane*> lane = world.lanes().GetOrError(segment.lane_id());
        if (!lane.ok()) return Error{fmt::format("no lane {}", segment.lane_id())};
        if (!(*lane)->IsWalkLane()) {
          return Error{fmt::format("lane {} is not a walking lane", segment.lane_id())};
        }
        if (first_lane == nullptr) first_lane = *lane;
        last_lane = *lane;
      }
      if (before != nullptr) {
        const auto& rides = before->by_bus().transfers();
        // Used without a check: the bus journey before was examined in the previous round,
        // including its stations.
        const map::Aoi* station = world.aois().Get(rides[rides.size() - 1].end_station_id());
        if (!WalksFrom(*station, first_lane)) {
          return Error{
              fmt::format("walk after the rides does not start at station {}", station->ID())};
        }
      }
      const map::Aoi* end_aoi = nullptr;
      if (after != nullptr) {
        // This bus journey is examined only in the next round, so its station is looked up with an
        // error path.
        const int32_t station_id = after->by_bus().transfers(0).start_station_id();
        Result<map::Aoi*> station = world.aois().GetOrError(station_id);
        if (!station.ok()) return Error{fmt::format("no station {}", station_id)};
        end_aoi = *station;
      } else if (end_.Lane == nullptr) {
        end_aoi = end_.Aoi;
      }
      // The walk must reach the station of the next ride, or the aoi where the trip ends. With an
      // end on a lane `end_aoi` is null and there is no aoi to compare.
      if (end_aoi != nullptr && !WalksFrom(*end_aoi, last_lane)) {
        return Error{fmt::format("walk does not end at aoi {}", end_aoi->ID())};
      }
    } else {  // by bus
      if (after != nullptr && after->type() != pb::JOURNEY_TYPE_WALKING) {
        return Error{"a bus journey can only be followed by a walking journey"};
      }
      // Stations are checked before the walks next to them look them up.
      if (Result<void> fits = PassengerRoute::CheckJourney(world, leg); !fits.ok()) {
        return Error{fits.error()};
      }
    }
  }
  return true;
}

void MultiModalRoute::ProcessRouting(const pb::GetRouteResponse& response) {
  ok_ = false;
  pb::GetRouteResponse kept;
  for (const pb::Journey& journey : response.journeys()) {
    if (HasBody(journey)) {
      *kept.add_journeys() = journey;
      continue;
    }
    switch (journey.type()) {
      case pb::JOURNEY_TYPE_DRIVING:
      case pb::JOURNEY_TYPE_BY_TAXI:
        RouteLog().Warn(
            "MultiModalRoute: driving journey with empty roadIds, personID={}, routeResponse={}",
            person_id_, response.ShortDebugString());
        break;
      case pb::JOURNEY_TYPE_WALKING:
        RouteLog().Warn(
            "MultiModalRoute: walking journey with empty route, personID={}, routeResponse={}",
            person_id_, response.ShortDebugString());
        break;
      case pb::JOURNEY_TYPE_BY_BUS:
        RouteLog().Warn(
            "MultiModalRoute: bus journey with empty transfers, personID={}, routeResponse={}",
            person_id_, response.ShortDebugString());
        break;
      default:
        RouteLog().Fatal("MultiModalRoute: unsupported journeyType");
    }
  }
  // With nothing to follow `ok_` stays false, which marks the search as failed, and `base_` keeps
  // its old content.
  if (kept.journeys_size() == 0) return;
  base_ = std::move(kept);
  index_journey_ = 0;
  force_end_ = false;
  const pb::Journey& first = base_.journeys(0);
  const bool more = base_.journeys_size() > 1;
  switch (first.type()) {
    case pb::JOURNEY_TYPE_DRIVING:
    case pb::JOURNEY_TYPE_BY_TAXI:
      type_ = first.type() == pb::JOURNEY_TYPE_DRIVING ? MultiModalType::kDrive
                                                       : MultiModalType::kByTaxi;
      if (more) {
        RouteLog().Fatal(
            "MultiModalRoute: length of routes containing driving journey should be 1");
      }
      vehicle_.ProcessInputJourney(first, start_, end_);
      break;
    case pb::JOURNEY_TYPE_WALKING: {
      type_ = MultiModalType::kWalk;
      // A walk that is the only journey leads to the trip's end, otherwise to the station where
      // the first ride starts. For a walk, rides from station 12 to 15 and a walk, this one ends
      // at 12; `NextRoute` later plans the rides to 15 and the last walk from there to `end_`.
      RoutePosition walk_end = end_;
      if (more) {
        const pb::Journey& second = base_.journeys(1);
        if (second.type() != pb::JOURNEY_TYPE_BY_BUS) {
          RouteLog().Fatal(
              "MultiModalRoute: In routes containing multiple journeys, a walking journey can only "
              "be followed by a bus journey");
        }
        walk_end =
            RoutePositionInAoi(Station(*world_, second.by_bus().transfers(0).start_station_id()));
      }
      pedestrian_.ProcessInputJourney(first, start_, walk_end);
      break;
    }
    default: {  // by bus
      type_ = MultiModalType::kByBus;
      RoutePosition rides_end = end_;
      if (more) {
        if (base_.journeys(1).type() != pb::JOURNEY_TYPE_WALKING) {
          RouteLog().Fatal(
              "MultiModalRoute: In routes containing multiple journeys, a bus journey can only be "
              "followed by a walking journey");
        }
        const auto& rides = first.by_bus().transfers();
        rides_end = RoutePositionInAoi(Station(*world_, rides[rides.size() - 1].end_station_id()));
      }
      passenger_.ProcessInputJourney(first, start_, rides_end);
      break;
    }
  }
  ok_ = true;
}

// Returns true when there is another leg to follow. It tries the smallest step first: a walk
// between two rides, then the next ride of the same journey, then the next journey. False means
// that the route is used up or, with `force_end_` set, that the walk between rides could not be
// found.
bool MultiModalRoute::NextRoute() {
  if (passenger_.NeedWalkingRoute()) {
    // A change of line at another station: the walk there is searched now,
    // in this thread, so that the person can set off in this step.
    type_ = MultiModalType::kTransfer;
    // Cleared at once, or the next call would search the same walk again instead of going on to
    // the ride.
    passenger_.ClearNeedWalkingRoute();
    pb::GetRouteRequest request;
    request.set_type(pb::ROUTE_TYPE_WALKING);
    *request.mutable_start() = ToPbPosition(passenger_.WalkStart());
    *request.mutable_end() = ToPbPosition(passenger_.WalkEnd());
    request.set_time(world_->now());
    pedestrian_.SetEnds(passenger_.WalkStart(), passenger_.WalkEnd());
    pedestrian_.ProcessRouting(world_->router->GetRouteSync(request));
    if (!pedestrian_.Ok()) {
      ok_ = false;
      force_end_ = true;
      return false;
    }
    return true;
  }
  // After a walk between rides the passenger part takes over again. `StepToNextTransfer` returns
  // false while a ride is left; true means the rides are used up and the next journey is due.
  if (type_ == MultiModalType::kByBus || type_ == MultiModalType::kTransfer) {
    type_ = MultiModalType::kByBus;
    if (!passenger_.StepToNextTransfer()) return true;
  }
  // `index_journey_` counts from 0: with 3 journeys the last has index 2, and 2 + 1 >= 3 ends the
  // route. After rides `ok_` is left as it is; after a walk or a drive it becomes false.
  if (index_journey_ + 1 >= base_.journeys_size()) {
    if (type_ != MultiModalType::kByBus) ok_ = false;
    return false;
  }
  // The next journey starts where the finished one ended. A driving type does not get here,
  // because its journey is the only one and the test above has returned.
  RoutePosition start;
  switch (type_) {
    case MultiModalType::kWalk:
      start = pedestrian_.End();
      break;
    case MultiModalType::kByBus:
      start = passenger_.End();
      break;
    default:
      RouteLog().Fatal("MultiModalRoute: invalid journeyType when processing next route");
  }
  const pb::Journey& next = base_.journeys(index_journey_ + 1);
  switch (next.type()) {
    case pb::JOURNEY_TYPE_WALKING:
      if (type_ != MultiModalType::kByBus) {
        RouteLog().Fatal(
            "MultiModalRoute: In routes containing multiple journeys, a walking journey can only "
            "follow a bus journey!");
      }
      // The walk after the rides ends where the trip ends.
      pedestrian_.ProcessInputJourney(next, start, end_);
      type_ = MultiModalType::kWalk;
      break;
    case pb::JOURNEY_TYPE_BY_BUS: {
      const auto& rides = next.by_bus().transfers();
      const RoutePosition rides_end =
          RoutePositionInAoi(Station(*world_, rides[rides.size() - 1].end_station_id()));
      passenger_.ProcessInputJourney(next, start, rides_end);
      type_ = MultiModalType::kByBus;
      break;
    }
    default:
      RouteLog().Fatal("MultiModalRoute: unsupported journeyType");
  }
  ++index_journey_;
  return true;
}

// A walk between rides is done by `pedestrian_`, although it belongs to a bus journey, so
// `kTransfer` is answered like `kWalk`.
RoutePosition MultiModalRoute::GetCurrentStartPosition() const {
  switch (type_) {
    case MultiModalType::kWalk:
    case MultiModalType::kTransfer:
      return pedestrian_.Start();
    case MultiModalType::kDrive:
    case MultiModalType::kByTaxi:
      return vehicle_.Start();
    case MultiModalType::kByBus:
      return passenger_.CurrentStartPosition();
  }
  RouteLog().Fatal("MultiModalRoute: invalid MultiModalType");
}

RoutePosition MultiModalRoute::GetCurrentEndPosition() const {
  switch (type_) {
    case MultiModalType::kWalk:
    case MultiModalType::kTransfer:
      return pedestrian_.End();
    case MultiModalType::kDrive:
    case MultiModalType::kByTaxi:
      return vehicle_.End();
    case MultiModalType::kByBus:
      return passenger_.CurrentEndPosition();
  }
  RouteLog().Fatal("MultiModalRoute: invalid MultiModalType");
}

}  // namespace veloria::person
