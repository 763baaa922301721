/*
 * Serves lane reads and changes over RPC from the current road network. Handlers keep only the
 * network pointer and look lanes up afresh on every call, so the service can be made before the
 * network is built. Both setters share one check that the lane exists and belongs to a road, and
 * refusals return an invalid-argument status before anything is changed or added to the response.
 */
#include "map/lane_service.h"

#include <fmt/format.h>

#include <cmath>
#include <span>

#include "city/map/v2/lane_service.pb.h"
#include "map/id_lookup.h"
#include "map/lane_manager.h"

namespace veloria::map {
namespace {

namespace pb = ::city::map::v2;
using rpc::Code;

// An unbuilt network gives an empty span, so reading all lanes or a box then succeeds with no
// states.
std::span<Lane> AllLanes(const RoadNetwork& network) {
  return network.Built() ? network.lanes().Lanes() : std::span<Lane>();
}

// Goes through GetOrError because Get stops the process on an unknown id, while a client's bad id
// should fail only its own call. Null covers both an unknown id and an unbuilt network.
Lane* FindLane(const RoadNetwork& network, int32_t id) {
  if (!network.Built()) return nullptr;
  Result<Lane*> lane = network.lanes().GetOrError(id);
  return lane.ok() ? *lane : nullptr;
}

// The lane a setter may change: a known lane of a road.
Result<Lane*> SettableLane(const RoadNetwork& network, int32_t id) {
  Lane* lane = FindLane(network, id);
  if (lane == nullptr) return Error{"lane id does not exist"};
  if (!lane->InRoad()) return Error{"lane is not in road"};
  return lane;
}

}  // namespace

std::shared_ptr<rpc::Service> MakeLaneService(const RoadNetwork* network) {
  auto service = std::make_shared<rpc::Service>(kLaneServiceName);
  // Sets limit and closure together: a max_v of 0 is below 1e-4 and closes the lane, while 13.9
  // calls SetRestriction(false) and so also overrides a closure requested through
  // SetLaneRestriction.
  service->Unary<pb::SetLaneMaxVRequest, pb::SetLaneMaxVResponse>(
      "SetLaneMaxV", [network](const pb::SetLaneMaxVRequest& request, pb::SetLaneMaxVResponse&,
                               rpc::CallContext&) {
        Result<Lane*> lane = SettableLane(*network, request.lane_id());
        if (!lane.ok()) return rpc::Error(Code::kInvalidArgument, lane.error());
        // A speed limit that is not a number, infinite or negative would
        // spread into every vehicle's motion on the lane.
        if (!std::isfinite(request.max_v()) || request.max_v() < 0) {
          return rpc::Error(Code::kInvalidArgument,
                            fmt::format("invalid max_v {}", request.max_v()));
        }
        (*lane)->SetMaxV(request.max_v());
        (*lane)->SetRestriction(request.max_v() < 1e-4);
        return rpc::Status::Ok();
      });
  service->Unary<pb::SetLaneRestrictionRequest, pb::SetLaneRestrictionResponse>(
      "SetLaneRestriction", [network](const pb::SetLaneRestrictionRequest& request,
                                      pb::SetLaneRestrictionResponse&, rpc::CallContext&) {
        Result<Lane*> lane = SettableLane(*network, request.lane_id());
        if (!lane.ok()) return rpc::Error(Code::kInvalidArgument, lane.error());
        (*lane)->SetRestriction(request.restriction());
        return rpc::Status::Ok();
      });
  service->Unary<pb::GetLaneRequest, pb::GetLaneResponse>(
      "GetLane", [network](const pb::GetLaneRequest& request, pb::GetLaneResponse& response,
                           rpc::CallContext&) {
        // No ids means every lane, not none.
        if (request.lane_ids().empty()) {
          std::span<Lane> lanes = AllLanes(*network);
          response.mutable_states()->Reserve(static_cast<int>(lanes.size()));
          for (const Lane& lane : lanes) {
            *response.add_states() = lane.ToStatePb(request.exclude_person());
          }
          return rpc::Status::Ok();
        }
        FoundEntities<Lane> lanes =
            FindAll<Lane>(request.lane_ids(), [&](int32_t id) { return FindLane(*network, id); });
        // One unknown id fails the whole request, before any state is added, so the client never
        // gets a partial answer.
        if (!lanes.missing.empty()) {
          return rpc::Error(Code::kInvalidArgument,
                            fmt::format("lane {} not found", FormatIdList(lanes.missing)));
        }
        for (const Lane* lane : lanes.found) {
          *response.add_states() = lane->ToStatePb(request.exclude_person());
        }
        return rpc::Status::Ok();
      });
  service->Unary<pb::GetLaneByLongLatBBoxRequest, pb::GetLaneByLongLatBBoxResponse>(
      "GetLaneByLongLatBBox",
      [network](const pb::GetLaneByLongLatBBoxRequest& request,
                pb::GetLaneByLongLatBBoxResponse& response, rpc::CallContext&) {
        const city::geo::v2::LongLatBBox& box = request.bbox();
        for (const Lane& lane : AllLanes(*network)) {
          const geometry::Point& c = lane.CenterLngLat();
          // The bounds are exclusive: a lane centred exactly on an edge is left out, and a box
          // from 179 to -179 degrees longitude matches nothing.
          if (box.min_longitude() < c.X && c.X < box.max_longitude() && box.min_latitude() < c.Y &&
              c.Y < box.max_latitude()) {
            *response.add_states() = lane.ToStatePb(request.exclude_person());
          }
        }
        return rpc::Status::Ok();
      });
  return service;
}

}  // namespace veloria::map
