/*
 * Turns routing requests into journeys and runs them on background tasks. AnswerRoute picks a
 * search of the Router by request type and copies its result into the response, with one converter
 * shared by all walks. Both IRouter implementations send their asynchronous calls through
 * SearchOnTask, which calls back their own GetRouteSync: the local one runs AnswerRoute, the
 * remote one makes an RPC. The tasks hold a bare pointer to their router, so each destructor waits
 * for them.
 */
#include "routing/route_request.h"

#include <array>

#include "base/log.h"

namespace veloria::routing {
namespace {

namespace pb = ::city::routing::v2;
using city::map::v2::SublineType;

const Logger& Log() {
  static const Logger logger("routing");
  return logger;
}

// Appends a journey even for a walk without segments; the public transport branch checks for that
// before calling.
void AddWalk(const WalkingRoute& walk, pb::GetRouteResponse* response) {
  pb::Journey* journey = response->add_journeys();
  journey->set_type(pb::JOURNEY_TYPE_WALKING);
  pb::WalkingJourneyBody* body = journey->mutable_walking();
  for (const WalkingSegment& s : walk.segments) {
    pb::WalkingRouteSegment* segment = body->add_route();
    segment->set_lane_id(s.lane_id);
    segment->set_moving_direction(s.direction);
  }
  body->set_eta(walk.eta);
}

// The returned span views a static array, so it outlives the call. The order of the array matters:
// first(1) must be bus and last(1) subway.
std::span<const SublineType> AdmittedTypes(pb::RouteType type) {
  static constexpr std::array<SublineType, 2> kBoth = {city::map::v2::SUBLINE_TYPE_BUS,
                                                       city::map::v2::SUBLINE_TYPE_SUBWAY};
  switch (type) {
    case pb::ROUTE_TYPE_BUS:
      return std::span(kBoth).first(1);
    case pb::ROUTE_TYPE_SUBWAY:
      return std::span(kBoth).last(1);
    default:
      return kBoth;
  }
}

}  // namespace

SearchStatus AnswerRoute(const Router& router, const pb::GetRouteRequest& request,
                         pb::GetRouteResponse* response) {
  // Journeys are appended below, so a reused response would otherwise keep its old ones; it also
  // leaves the response empty on each failing return.
  response->Clear();
  switch (request.type()) {
    case pb::ROUTE_TYPE_DRIVING:
    case pb::ROUTE_TYPE_TAXI: {
      DrivingRoute route;
      SearchStatus status =
          router.SearchDriving(request.start(), request.end(), request.time(), &route);
      if (!status.ok()) return status;
      pb::Journey* journey = response->add_journeys();
      // Taxi and driving run the same search and differ only in this type.
      journey->set_type(request.type() == pb::ROUTE_TYPE_TAXI ? pb::JOURNEY_TYPE_BY_TAXI
                                                              : pb::JOURNEY_TYPE_DRIVING);
      journey->mutable_driving()->mutable_road_ids()->Add(route.road_ids.begin(),
                                                          route.road_ids.end());
      journey->mutable_driving()->set_eta(route.eta);
      return status;
    }
    case pb::ROUTE_TYPE_WALKING: {
      WalkingRoute route;
      SearchStatus status =
          router.SearchWalking(request.start(), request.end(), request.time(), &route);
      if (status.ok()) AddWalk(route, response);
      return status;
    }
    case pb::ROUTE_TYPE_BUS:
    case pb::ROUTE_TYPE_SUBWAY:
    case pb::ROUTE_TYPE_BUS_SUBWAY: {
      TransitRoute route;
      SearchStatus status = router.SearchBus(request.start(), request.end(), request.time(),
                                             AdmittedTypes(request.type()), &route);
      if (!status.ok()) return status;
      // A walk-only result carries its single walk in start_walk, which must therefore be set
      // whenever walk_only is.
      if (route.walk_only) {
        AddWalk(*route.start_walk, response);
        return status;
      }
      // Journeys are appended in travel order: walk, rides, walk. A missing walk or one without
      // segments adds none, so a trip may yield the rides alone.
      if (route.start_walk && !route.start_walk->segments.empty()) {
        AddWalk(*route.start_walk, response);
      }
      // All rides share one journey with one eta; a trip with one change gives a single journey
      // holding two transfers.
      if (!route.rides.empty()) {
        pb::Journey* journey = response->add_journeys();
        journey->set_type(pb::JOURNEY_TYPE_BY_BUS);
        pb::BusJourneyBody* body = journey->mutable_by_bus();
        for (const Ride& ride : route.rides) {
          pb::TransferSegment* segment = body->add_transfers();
          segment->set_subline_id(ride.subline_id);
          segment->set_start_station_id(ride.start_station_id);
          segment->set_end_station_id(ride.end_station_id);
        }
        body->set_eta(route.ride_cost);
      }
      if (route.end_walk && !route.end_walk->segments.empty()) AddWalk(*route.end_walk, response);
      return status;
    }
    // The number is reported rather than a name, so a value the enum does not know can be shown
    // too.
    default:
      return {SearchCode::kInvalid,
              fmt::format("wrong routing type {}", static_cast<int>(request.type()))};
  }
}

namespace {

// Runs `router`'s search for `request` on `tasks` and hands the answer to
// `done` there; the future is ready once `done` has returned.
std::shared_future<void> SearchOnTask(tbb::task_group& tasks, IRouter* router,
                                      pb::GetRouteRequest request, IRouter::Done done) {
  // The promise is shared because it cannot be copied, and because a non-mutable lambda could not
  // call set_value on a promise it held directly.
  auto finished = std::make_shared<std::promise<void>>();
  std::shared_future<void> signal = finished->get_future().share();
  // The request and callback are moved into the task, since the caller may return before it runs.
  // The router is not owned: it must live until the task ends.
  tasks.run([router, request = std::move(request), done = std::move(done), finished] {
    const pb::GetRouteResponse response = router->GetRouteSync(request);
    // An empty callback is allowed; the future then only signals that the search is over.
    if (done) done(response);
    finished->set_value();
  });
  return signal;
}

}  // namespace

// The wait comes before any member is destroyed, as running tasks still use router_ through this.
// A task_group must also be waited for before its own destruction.
LocalRouter::~LocalRouter() { tasks_->wait(); }

// The status ends here: callers see a failed search only as a response without journeys.
pb::GetRouteResponse LocalRouter::GetRouteSync(const pb::GetRouteRequest& request) {
  pb::GetRouteResponse response;
  const SearchStatus status = AnswerRoute(*router_, request, &response);
  if (!status.ok()) {
    const char* what = request.type() == pb::ROUTE_TYPE_WALKING   ? "walking"
                       : request.type() == pb::ROUTE_TYPE_DRIVING ? "driving"
                       : request.type() == pb::ROUTE_TYPE_TAXI    ? "driving"
                                                                  : "bus";
    Log().Warn("search {} failed from {} to {} at t={:f}: {}", what,
               request.start().ShortDebugString(), request.end().ShortDebugString(), request.time(),
               status.message);
  }
  return response;
}

std::shared_future<void> LocalRouter::GetRoute(pb::GetRouteRequest request, Done done) {
  return SearchOnTask(*tasks_, this, std::move(request), std::move(done));
}

// Running tasks still call through client_, so they must finish before it is destroyed.
RemoteRouter::~RemoteRouter() { tasks_->wait(); }

pb::GetRouteResponse RemoteRouter::GetRouteSync(const pb::GetRouteRequest& request) {
  pb::GetRouteResponse response;
  const rpc::Status status =
      client_.Call("/city.routing.v2.RoutingService/GetRoute", request, &response);
  // Only a failed call panics; a reply without journeys is returned as it came.
  if (!status.ok()) Log().Panic("{}: {}", rpc::CodeName(status.code), status.message);
  return response;
}

std::shared_future<void> RemoteRouter::GetRoute(pb::GetRouteRequest request, Done done) {
  return SearchOnTask(*tasks_, this, std::move(request), std::move(done));
}

// The router is used only when the address is empty, so it may be null otherwise.
std::unique_ptr<IRouter> NewRouter(const std::string& address,
                                   std::shared_ptr<const Router> router) {
  if (!address.empty()) return std::make_unique<RemoteRouter>(address);
  return std::make_unique<LocalRouter>(std::move(router));
}

}  // namespace veloria::routing
