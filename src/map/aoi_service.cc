/*
 * Answers GetAoi requests with the residents of the requested AOIs, or of all AOIs when no ids are
 * given. Each call reads the network afresh, so the service can be created before the map is
 * built.
 */
#include "map/aoi_service.h"

#include <fmt/format.h>

#include "city/map/v2/aoi_service.pb.h"
#include "map/aoi_manager.h"
#include "map/id_lookup.h"

namespace veloria::map {
namespace {

namespace pb = ::city::map::v2;

void AddState(const Aoi& aoi, pb::GetAoiResponse& response) {
  pb::AoiState* state = response.add_states();
  state->set_id(aoi.ID());
  // Lists residents, crowd members among them, but not parked vehicles as such.
  for (const IPerson* person : aoi.Persons()) *state->add_persons() = person->ToMotionPb();
}

}  // namespace

std::shared_ptr<rpc::Service> MakeAoiService(const RoadNetwork* network) {
  auto service = std::make_shared<rpc::Service>(kAoiServiceName);
  service->Unary<pb::GetAoiRequest, pb::GetAoiResponse>(
      "GetAoi",
      [network](const pb::GetAoiRequest& request, pb::GetAoiResponse& response, rpc::CallContext&) {
        if (request.aoi_ids().empty()) {
          // Before the network is built, an empty request succeeds with no states.
          if (network->Built()) {
            for (const Aoi& aoi : network->aois().Aois()) AddState(aoi, response);
          }
          return rpc::Status::Ok();
        }
        FoundEntities<Aoi> found = FindAll<Aoi>(request.aoi_ids(), [&](int32_t id) -> Aoi* {
          // Here an unbuilt network makes every requested id missing, so the call fails with an
          // invalid argument.
          if (!network->Built()) return nullptr;
          Result<Aoi*> aoi = network->aois().GetOrError(id);
          return aoi.ok() ? *aoi : nullptr;
        });
        // One unknown id fails the whole request before any state is added.
        if (!found.missing.empty()) {
          return rpc::Error(rpc::Code::kInvalidArgument,
                            fmt::format("aoi {} not found", FormatIdList(found.missing)));
        }
        for (const Aoi* aoi : found.found) AddState(*aoi, response);
        return rpc::Status::Ok();
      });
  return service;
}

}  // namespace veloria::map
