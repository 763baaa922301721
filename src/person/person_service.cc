/*
 * Answers remote calls about the population by translating each into reads of, or requests to, one
 * `PersonManager`. `MakePersonService` binds the handlers to that manager's pointer, and they keep
 * no state of their own between calls. Queries look up one person or scan the manager's array and
 * fill the response message. Changes are checked here first and then handed to the manager, which
 * queues schedules and position resets, so a success answer means accepted, not yet applied. The
 * calls for controlled vehicles go through the manager's `RemoteControl`, and setting the ids also
 * updates the manager itself.
 */
#include "person/person_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <ranges>
#include <unordered_set>
#include <vector>

#include "base/parallel.h"
#include "city/person/v2/person_service.pb.h"
#include "map/aoi_manager.h"
#include "map/lane.h"
#include "map/lane_manager.h"
#include "person/person.h"
#include "person/person_manager.h"
#include "person/remote_control.h"

namespace veloria::person {
namespace {

namespace pb = ::city::person::v2;
using rpc::Code;

rpc::Status InvalidArgument(std::string message) {
  return rpc::Error(Code::kInvalidArgument, std::move(message));
}

// Which persons a listing keeps: not in an excluded status (a handful of
// values, so a plain scan).
class StatusFilter {
 public:
  explicit StatusFilter(const google::protobuf::RepeatedField<int>& excluded)
      : excluded_(excluded.begin(), excluded.end()) {}
  bool Keeps(const Person& person) const {
    return std::find(excluded_.begin(), excluded_.end(), person.Status()) == excluded_.end();
  }

 private:
  std::vector<int> excluded_;
};

rpc::Status GetPerson(const PersonManager& manager, const pb::GetPersonRequest& request,
                      pb::GetPersonResponse& response) {
  // The manager's own error text for an unknown id is passed on unchanged. Unlike the listings
  // below, this call includes the base record without asking the request.
  Result<Person*> person = manager.GetOrError(request.person_id());
  if (!person.ok()) return InvalidArgument(person.error());
  *response.mutable_person() = (*person)->ToPersonRuntimePb(/*return_base=*/true);
  return rpc::Status::Ok();
}

rpc::Status SetSchedule(PersonManager& manager, const pb::SetScheduleRequest& request) {
  Person* person = manager.Get(request.person_id());
  if (person == nullptr) return InvalidArgument("person id does not exist");
  // The lane comes from the snapshot, so the junction test judges where the person was when it was
  // published. A person without a lane, for instance one inside an Aoi, passes the test.
  const map::Lane* lane = person->SnapshotLane();
  if (lane != nullptr && lane->InJunction()) {
    return InvalidArgument("person in a junction dose support schedule setting");
  }
  // The schedules are copied out of the request, because the list has to live on until the manager
  // installs it, after this call has returned.
  manager.RequestSchedules(person, {request.schedules().begin(), request.schedules().end()});
  return rpc::Status::Ok();
}

rpc::Status GetPersons(const PersonManager& manager, const pb::GetPersonsRequest& request,
                       pb::GetPersonsResponse& response) {
  const StatusFilter filter(request.exclude_statuses());
  // An empty id list means no id filter, not an empty answer. Since the loop runs over the
  // population, ids 7, 7 and 99 with 99 unknown return person 7 once and no error, in the order of
  // the manager's array.
  const std::unordered_set<int32_t> wanted(request.person_ids().begin(),
                                           request.person_ids().end());
  for (const Person* person : manager.persons()) {
    if (!wanted.empty() && !wanted.contains(person->ID())) continue;
    if (!filter.Keeps(*person)) continue;
    *response.add_persons() = person->ToPersonRuntimePb(request.return_base());
  }
  return rpc::Status::Ok();
}

rpc::Status GetPersonByLongLatBBox(const PersonManager& manager,
                                   const pb::GetPersonByLongLatBBoxRequest& request,
                                   pb::GetPersonByLongLatBBoxResponse& response) {
  if (!request.has_bbox()) return InvalidArgument("bbox is nil");
  const city::geo::v2::LongLatBBox& box = request.bbox();
  const core::Projector& projector = manager.world().ctx->projector();
  // The corners are projected once, so the scan compares plain map coordinates instead of
  // projecting each person. The order check below works on the projected corners; equal corners
  // pass it and describe a single line or point.
  const auto [min_x, min_y] = projector.LngLat2XY(box.min_longitude(), box.min_latitude());
  const auto [max_x, max_y] = projector.LngLat2XY(box.max_longitude(), box.max_latitude());
  if (max_x < min_x || max_y < min_y) {
    return InvalidArgument(fmt::format("wrong bound: {}", box.ShortDebugString()));
  }
  const StatusFilter filter(request.exclude_statuses());
  for (const Person* person : manager.persons()) {
    const geometry::Point& xy = person->snapshot.XYZ;
    // The borders belong to the box. For x from 100 to 200, a person at exactly 200 is kept and
    // one at 200.5 is skipped; the height plays no part.
    if (xy.X < min_x || xy.X > max_x || xy.Y < min_y || xy.Y > max_y) continue;
    if (!filter.Keeps(*person)) continue;
    *response.add_persons() = person->ToPersonRuntimePb(request.return_base());
  }
  return rpc::Status::Ok();
}

// The drivers are picked in one scan, then each chunk of them fills its own
// pre-made entries of the answer, so the copies and allocations of the
// records run on all workers.
rpc::Status GetAllVehicles(const PersonManager& manager, pb::GetAllVehiclesResponse& response) {
  std::vector<const Person*> drivers;
  drivers.reserve(manager.persons().size());
  for (const Person* person : manager.persons()) {
    if (person->Status() == pb::STATUS_DRIVING) drivers.push_back(person);
  }
  auto* vehicles = response.mutable_vehicles();
  vehicles->Reserve(static_cast<int>(drivers.size()));
  // All entries are made before the parallel loop, because adding to a repeated field from several
  // threads would race on its size and storage. After this, each task touches only the entry of
  // its own index.
  for (size_t i = 0; i < drivers.size(); ++i) vehicles->Add();
  ParallelFor(std::views::iota(size_t{0}, drivers.size()), [&](size_t i) {
    // A driver that yields no runtime leaves its entry at the default values, so the answer still
    // has one entry per driver, in the order of `drivers`.
    std::optional<pb::VehicleRuntime> runtime = drivers[i]->ToVehicleRuntimePb();
    if (runtime) vehicles->Mutable(static_cast<int>(i))->Swap(&*runtime);
  });
  return rpc::Status::Ok();
}

// Checks the request step by step and queues the reset only if all of it passes. Exactly one of
// Aoi and lane position must be given, and the order of the checks decides the message: a request
// with only a longlat position fails with "no position", while one with a lane and a longlat
// position reaches the later refusal.
rpc::Status ResetPersonPosition(PersonManager& manager,
                                const pb::ResetPersonPositionRequest& request) {
  Person* person = manager.Get(request.person_id());
  if (person == nullptr) return InvalidArgument("person id does not exist");
  const city::geo::v2::Position& position = request.position();
  if (position.has_aoi_position() && position.has_lane_position()) {
    return InvalidArgument("both aoi and lane position exist");
  }
  if (!position.has_aoi_position() && !position.has_lane_position()) {
    return InvalidArgument("no position");
  }
  const World& world = manager.world();
  if (position.has_aoi_position()) {
    // The lookup serves only to check that the target exists, so that the caller learns of a wrong
    // id now. The manager receives the position message, not the pointer found here.
    if (Result<map::Aoi*> aoi = world.aois().GetOrError(position.aoi_position().aoi_id());
        !aoi.ok()) {
      return InvalidArgument(aoi.error());
    }
  } else {
    if (Result<map::Lane*> lane = world.lanes().GetOrError(position.lane_position().lane_id());
        !lane.ok()) {
      return InvalidArgument(lane.error());
    }
  }
  if (position.has_longlat_position()) return InvalidArgument("longlat position is not supported");
  if (person->Status() != pb::STATUS_SLEEP) {
    return InvalidArgument("person is not sleeping at aoi or lane, unsupported");
  }
  manager.RequestPositionReset(person, position);
  return rpc::Status::Ok();
}

}  // namespace

// Each handler captures the raw `manager` pointer, which is why the manager has to live as long as
// the returned service, including copies of the shared pointer held elsewhere.
std::shared_ptr<rpc::Service> MakePersonService(PersonManager* manager) {
  auto service = std::make_shared<rpc::Service>(kPersonServiceName);
  service->Unary<pb::GetPersonRequest, pb::GetPersonResponse>(
      "GetPerson", [manager](const pb::GetPersonRequest& request, pb::GetPersonResponse& response,
                             rpc::CallContext&) { return GetPerson(*manager, request, response); });
  service->Unary<pb::AddPersonRequest, pb::AddPersonResponse>(
      "AddPerson", [manager](const pb::AddPersonRequest& request, pb::AddPersonResponse& response,
                             rpc::CallContext&) {
        // The id is returned because the caller may not know it: a record with id 0 is given one
        // by the manager.
        Result<int32_t> id = manager->Add(request.person());
        if (!id.ok()) return InvalidArgument(id.error());
        response.set_person_id(*id);
        return rpc::Status::Ok();
      });
  service->Unary<pb::SetScheduleRequest, pb::SetScheduleResponse>(
      "SetSchedule", [manager](const pb::SetScheduleRequest& request, pb::SetScheduleResponse&,
                               rpc::CallContext&) { return SetSchedule(*manager, request); });
  service->Unary<pb::GetPersonsRequest, pb::GetPersonsResponse>(
      "GetPersons", [manager](const pb::GetPersonsRequest& request,
                              pb::GetPersonsResponse& response, rpc::CallContext&) {
        return GetPersons(*manager, request, response);
      });
  service->Unary<pb::GetPersonByLongLatBBoxRequest, pb::GetPersonByLongLatBBoxResponse>(
      "GetPersonByLongLatBBox",
      [manager](const pb::GetPersonByLongLatBBoxRequest& request,
                pb::GetPersonByLongLatBBoxResponse& response, rpc::CallContext&) {
        return GetPersonByLongLatBBox(*manager, request, response);
      });
  service->Unary<pb::GetAllVehiclesRequest, pb::GetAllVehiclesResponse>(
      "GetAllVehicles", [manager](const pb::GetAllVehiclesRequest&,
                                  pb::GetAllVehiclesResponse& response, rpc::CallContext&) {
        return GetAllVehicles(*manager, response);
      });
  service->Unary<pb::ResetPersonPositionRequest, pb::ResetPersonPositionResponse>(
      "ResetPersonPosition",
      [manager](const pb::ResetPersonPositionRequest& request, pb::ResetPersonPositionResponse&,
                rpc::CallContext&) { return ResetPersonPosition(*manager, request); });
  service->Unary<pb::SetControlledVehicleIDsRequest, pb::SetControlledVehicleIDsResponse>(
      "SetControlledVehicleIDs",
      [manager](const pb::SetControlledVehicleIDsRequest& request,
                pb::SetControlledVehicleIDsResponse&, rpc::CallContext&) {
        std::vector<int32_t> vehicle_ids(request.vehicle_ids().begin(),
                                         request.vehicle_ids().end());
        std::vector<int32_t> route_ids(request.route_vehicle_ids().begin(),
                                       request.route_vehicle_ids().end());
        // The remote control must accept the ids before the manager takes them; on a refusal the
        // manager keeps its former ids. The order also matters for the vectors, which are moved
        // away in the later call and would be empty if used after it.
        if (Result<void> set = manager->remote_control().AcceptControlledIds(vehicle_ids, route_ids);
            !set.ok()) {
          return InvalidArgument(set.error());
        }
        manager->SetControlledVehicleIDs(std::move(vehicle_ids), std::move(route_ids));
        return rpc::Status::Ok();
      });
  service->Unary<pb::FetchControlledVehicleEnvsRequest, pb::FetchControlledVehicleEnvsResponse>(
      "FetchControlledVehicleEnvs",
      [manager](const pb::FetchControlledVehicleEnvsRequest&,
                pb::FetchControlledVehicleEnvsResponse& response, rpc::CallContext&) {
        Result<ControlledEnvs> envs = manager->remote_control().FetchEnvs();
        if (!envs.ok()) return InvalidArgument(envs.error());
        // The loop variable is a non-const reference because `Swap` exchanges the contents with
        // the new response entry. The fetched result is local to this call, so emptying it this
        // way affects nobody else.
        for (pb::VehicleEnv& env : envs->vehicle_envs) {
          response.add_vehicle_envs()->Swap(&env);
        }
        for (pb::VehicleEnv& env : envs->route_vehicle_envs) {
          response.add_route_vehicle_envs()->Swap(&env);
        }
        return rpc::Status::Ok();
      });
  service->Unary<pb::SetControlledVehicleActionsRequest, pb::SetControlledVehicleActionsResponse>(
      "SetControlledVehicleActions",
      [manager](const pb::SetControlledVehicleActionsRequest& request,
                pb::SetControlledVehicleActionsResponse&, rpc::CallContext&) {
        if (Result<void> set = manager->remote_control().SetActions(request); !set.ok()) {
          return InvalidArgument(set.error());
        }
        return rpc::Status::Ok();
      });
  return service;
}

}  // namespace veloria::person
