/*
 * Registers three unary handlers that turn protobuf requests into Router calls, and Router results
 * into responses and RPC statuses. GetRoute passes through AnswerRoute, and ToRpc maps its
 * SearchStatus. The two cost handlers work on the Router directly and choose their error codes
 * themselves. SetDrivingCosts gathers a checked list before its single write, while
 * GetDrivingCosts reads road by road. The handlers share the router through captured shared_ptr
 * copies, which keep it alive as long as they exist.
 */
#include "routing/routing_service.h"

#include <fmt/format.h>

#include <cmath>

#include "base/log.h"
#include "city/routing/v2/routing_service.pb.h"
#include "routing/route_request.h"

namespace veloria::routing {
namespace {

namespace pb = ::city::routing::v2;

// kNoPath maps to Ok because a missing route is a valid answer; kNotFound and kInvalid carry the
// search's message to the client.
rpc::Status ToRpc(const SearchStatus& status) {
  switch (status.code) {
    case SearchCode::kOk:
    case SearchCode::kNoPath:
      return rpc::Status::Ok();
    case SearchCode::kNotFound:
      return rpc::Error(rpc::Code::kNotFound, status.message);
    case SearchCode::kInvalid:
      return rpc::Error(rpc::Code::kInvalidArgument, status.message);
  }
  // Reached only by a value outside the enum, since each enumerator returns above.
  return rpc::Error(rpc::Code::kInternal, status.message);
}

}  // namespace

std::shared_ptr<rpc::Service> MakeRoutingService(std::shared_ptr<Router> router) {
  auto service = std::make_shared<rpc::Service>(kRoutingServiceName);
  service->Unary<pb::GetRouteRequest, pb::GetRouteResponse>(
      "GetRoute", [router](const pb::GetRouteRequest& request, pb::GetRouteResponse& response,
                           rpc::CallContext&) {
        static const Logger logger("routing");
        const SearchStatus status = AnswerRoute(*router, request, &response);
        if (status.code == SearchCode::kNoPath) {
          logger.Debug("no route for {}: {}", request.ShortDebugString(), status.message);
        }
        return ToRpc(status);
      });
  service->Unary<pb::SetDrivingCostsRequest, pb::SetDrivingCostsResponse>(
      "SetDrivingCosts", [router](const pb::SetDrivingCostsRequest& request,
                                  pb::SetDrivingCostsResponse&, rpc::CallContext&) {
        std::vector<Router::RoadCost> costs;
        costs.reserve(request.costs_size());
        for (const pb::Cost& cost : request.costs()) {
          // The cost read here is thrown away. The call tests that the road exists, so an unknown
          // id gives kNotFound rather than the kInvalidArgument of a failed SetRoadCosts.
          if (Result<double> known = router->GetRoadCost(cost.id(), std::nullopt); !known.ok()) {
            return rpc::Error(rpc::Code::kNotFound, known.error());
          }
          // Written as a negated >= so that NaN, which compares false, is refused along with
          // negatives.
          if (!(cost.cost() >= 0)) {  // +inf closes the road
            return rpc::Error(rpc::Code::kInvalidArgument,
                              fmt::format("road(id={}) cost {} is not a non-negative number of "
                                          "seconds",
                                          cost.id(), cost.cost()));
          }
          costs.push_back({cost.id(), cost.cost(),
                           cost.has_time() ? std::optional(cost.time()) : std::nullopt});
        }
        // One write: searches see all of the request's costs or none.
        if (Result<void> set = router->SetRoadCosts(costs); !set.ok()) {
          return rpc::Error(rpc::Code::kInvalidArgument, set.error());
        }
        return rpc::Status::Ok();
      });
  service->Unary<pb::GetDrivingCostsRequest, pb::GetDrivingCostsResponse>(
      "GetDrivingCosts", [router](const pb::GetDrivingCostsRequest& request,
                                  pb::GetDrivingCostsResponse& response, rpc::CallContext&) {
        for (const pb::Cost& asked : request.costs()) {
          // Without a time this reads slice 0, whereas setting without one writes every slice.
          const std::optional<double> time =
              asked.has_time() ? std::optional(asked.time()) : std::nullopt;
          Result<double> cost = router->GetRoadCost(asked.id(), time);
          if (!cost.ok()) return rpc::Error(rpc::Code::kNotFound, cost.error());
          // Copying the question first echoes its id and time; only the cost is then overwritten.
          pb::Cost* answer = response.add_costs();
          *answer = asked;
          answer->set_cost(*cost);
        }
        return rpc::Status::Ok();
      });
  return service;
}

}  // namespace veloria::routing
