/*
 * Answers road state queries from the network, and registers two more methods that only return an
 * unimplemented error. A `GetRoad` request is first resolved to a list of road pointers and only
 * then turned into messages, so a refused request has written no state into its response. Until
 * the network has been built once, it is treated as having no roads.
 */
#include "map/road_service.h"

#include <fmt/format.h>

#include <span>

#include "city/map/v2/road_service.pb.h"
#include "map/id_lookup.h"
#include "map/lane.h"
#include "map/road_manager.h"

namespace veloria::map {
namespace {

namespace pb = ::city::map::v2;
using rpc::Code;

// The reason is derived from the level alone and stays unset for levels other than restricted and
// overload. `exclude_person` matters only when lanes are included, since it is just handed on to
// each lane.
pb::RoadState RoadStateOf(const Road& road, bool exclude_lane, bool exclude_person) {
  pb::RoadState state;
  state.set_id(road.ID());
  const RoadCongestion congestion = road.GetRoadCongestionState();
  state.set_level(congestion.level);
  state.set_avg_v(congestion.avg_v);
  if (congestion.level == pb::ROAD_LEVEL_RESTRICTED) {
    state.set_reason(pb::INTERRUPTION_REASON_RUINED);
  } else if (congestion.level == pb::ROAD_LEVEL_OVERLOAD) {
    state.set_reason(pb::INTERRUPTION_REASON_CONGESTION);
  }
  if (!exclude_lane) {
    for (const Lane* lane : road.Lanes()) *state.add_lanes() = lane->ToStatePb(exclude_person);
  }
  return state;
}

}  // namespace

std::shared_ptr<rpc::Service> MakeRoadService(const RoadNetwork* network) {
  auto service = std::make_shared<rpc::Service>(kRoadServiceName);
  service->Unary<pb::GetRoadRequest, pb::GetRoadResponse>(
      "GetRoad", [network](const pb::GetRoadRequest& request, pb::GetRoadResponse& response,
                           rpc::CallContext&) {
        std::vector<const Road*> roads;
        // No ids means every road. Before the first build this gives a successful empty answer,
        // whereas a request that names ids then fails, because each lookup returns null.
        if (request.road_ids().empty()) {
          if (network->Built()) {
            for (const Road& road : network->roads().Roads()) roads.push_back(&road);
          }
        } else {
          FoundEntities<Road> found = FindAll<Road>(request.road_ids(), [&](int32_t id) -> Road* {
            if (!network->Built()) return nullptr;
            // `GetOrError` is used because `Get` stops the process on an unknown id, which a
            // client's request must not be able to do.
            Result<Road*> road = network->roads().GetOrError(id);
            return road.ok() ? *road : nullptr;
          });
          // One unknown id refuses the whole request, even when other ids were found; the message
          // lists the missing ones.
          if (!found.missing.empty()) {
            return rpc::Error(Code::kInvalidArgument,
                              fmt::format("road {} not found", FormatIdList(found.missing)));
          }
          roads.assign(found.found.begin(), found.found.end());
        }
        // Sizes the list once for all roads; protobuf counts in `int`, hence the cast.
        response.mutable_states()->Reserve(static_cast<int>(roads.size()));
        for (const Road* road : roads) {
          *response.add_states() =
              RoadStateOf(*road, request.exclude_lane(), request.exclude_person());
        }
        return rpc::Status::Ok();
      });
  service->Unary<pb::GetRuinInfoRequest, pb::GetRuinInfoResponse>(
      "GetRuinInfo",
      [](const pb::GetRuinInfoRequest&, pb::GetRuinInfoResponse&, rpc::CallContext&) {
        return rpc::Error(Code::kUnimplemented,
                          "city.map.v2.RoadService.GetRuinInfo is not implemented");
      });
  service->Unary<pb::GetEventsRequest, pb::GetEventsResponse>(
      "GetEvents", [](const pb::GetEventsRequest&, pb::GetEventsResponse&, rpc::CallContext&) {
        return rpc::Error(Code::kUnimplemented,
                          "city.map.v2.RoadService.GetEvents is not implemented");
      });
  return service;
}

}  // namespace veloria::map
