/*
 * Lets clients read and change the signals of junctions. The handlers look up the junction, then
 * its controller, which can be null, and pass changes on to that controller. Since the controller
 * buffers a change until its own `Update` or `Prepare`, a read straight after a successful write
 * can still return the earlier state. Requests refused here get an invalid-argument status.
 */
#include "map/traffic_light_service.h"

#include <fmt/format.h>

#include "city/map/v2/traffic_light_service.pb.h"
#include "map/junction_manager.h"

namespace veloria::map {
namespace {

namespace pb = ::city::map::v2;
using rpc::Code;

constexpr char kNoJunction[] = "junction id does not exist";
constexpr char kDisabled[] = "traffic light is disabled for the junction";
constexpr char kBadRemainingTime[] = "invalid remaining time";

// Returns null both for an unknown id and before the first build, so callers report the two alike.
// `GetOrError` keeps a bad id from a client an ordinary error.
Junction* FindJunction(const RoadNetwork& network, int32_t id) {
  if (!network.Built()) return nullptr;
  Result<Junction*> junction = network.junctions().GetOrError(id);
  return junction.ok() ? *junction : nullptr;
}

rpc::Status Invalid(std::string message) {
  return rpc::Error(Code::kInvalidArgument, std::move(message));
}

// Replaces or stops the program of the junction named inside the program itself. The checks made
// here come before the first call that buffers anything, so a request that fails one of them
// leaves the controller as it was.
rpc::Status SetTrafficLight(const RoadNetwork& network, const pb::SetTrafficLightRequest& request) {
  // Without a program there is no junction to name; answering as for an
  // unknown junction would be a guess about junction 0.
  if (!request.has_traffic_light()) return Invalid("traffic_light is required");
  const pb::TrafficLight& program = request.traffic_light();
  Junction* junction = FindJunction(network, program.junction_id());
  if (junction == nullptr) return Invalid(kNoJunction);
  TrafficLight* controller = junction->GetTrafficLight();
  // A program without phases is the request to stop the running one; the phase index and remaining
  // time are not looked at in this case.
  if (program.phases_size() == 0) {
    if (controller == nullptr) return Invalid(kDisabled);
    controller->Unset();
    return rpc::Status::Ok();
  }
  // Not negative; a NaN is no time either.
  if (!(request.time_remaining() >= 0)) return Invalid(kBadRemainingTime);
  if (controller == nullptr) return Invalid(kDisabled);
  // Checked before `Set`, which queues the program: a phase refused only
  // afterwards would leave the new program queued with its default phase.
  if (request.phase_index() < 0 || request.phase_index() >= program.phases_size()) {
    // With three phases the indices 0 to 2 pass, and 3 is refused as "phase index 3 out of range
    // [0, 3)".
    return Invalid(fmt::format("phase index {} out of range [0, {})", request.phase_index(),
                               program.phases_size()));
  }
  // `Set` comes first because the index was checked against this new program, not the one still
  // running. If `Set` refuses, the phase jump is not attempted.
  if (Result<void> set = controller->Set(program); !set.ok()) return Invalid(set.error());
  if (Result<void> phase = controller->SetPhase(request.phase_index(), request.time_remaining());
      !phase.ok()) {
    return Invalid(phase.error());
  }
  return rpc::Status::Ok();
}

}  // namespace

// The handlers keep the bare `network` pointer and ask it anew on each call, so the service can be
// created before the first day is built.
std::shared_ptr<rpc::Service> MakeTrafficLightService(const RoadNetwork* network) {
  auto service = std::make_shared<rpc::Service>(kTrafficLightServiceName);
  service->Unary<pb::GetTrafficLightRequest, pb::GetTrafficLightResponse>(
      "GetTrafficLight", [network](const pb::GetTrafficLightRequest& request,
                                   pb::GetTrafficLightResponse& response, rpc::CallContext&) {
        Junction* junction = FindJunction(*network, request.junction_id());
        if (junction == nullptr) return Invalid(kNoJunction);
        const TrafficLight* controller = junction->GetTrafficLight();
        // A junction without a controller, or one whose controller has no published program, is
        // not an error: the answer is OK with `traffic_light` unset, which is how a client tells
        // the case apart.
        if (controller == nullptr) return rpc::Status::Ok();
        const pb::TrafficLight* program = controller->Get();
        if (program == nullptr) return rpc::Status::Ok();
        *response.mutable_traffic_light() = *program;
        // Can be -1, when no program phase applies.
        response.set_phase_index(controller->Step());
        response.set_time_remaining(controller->RemainingTime());
        return rpc::Status::Ok();
      });
  service->Unary<pb::SetTrafficLightRequest, pb::SetTrafficLightResponse>(
      "SetTrafficLight",
      [network](const pb::SetTrafficLightRequest& request, pb::SetTrafficLightResponse&,
                rpc::CallContext&) { return SetTrafficLight(*network, request); });
  service->Unary<pb::SetTrafficLightPhaseRequest, pb::SetTrafficLightPhaseResponse>(
      "SetTrafficLightPhase", [network](const pb::SetTrafficLightPhaseRequest& request,
                                        pb::SetTrafficLightPhaseResponse&, rpc::CallContext&) {
        Junction* junction = FindJunction(*network, request.junction_id());
        if (junction == nullptr) return Invalid(kNoJunction);
        // The negated comparison also refuses NaN, for which `>=` is false. The phase index is
        // left to the controller, as the request carries no program to check it against.
        if (!(request.time_remaining() >= 0)) return Invalid(kBadRemainingTime);
        TrafficLight* controller = junction->GetTrafficLight();
        // Without a controller the call succeeds and changes nothing, unlike the other two
        // setters, which answer that the light is disabled.
        if (controller == nullptr) return rpc::Status::Ok();
        if (Result<void> phase =
                controller->SetPhase(request.phase_index(), request.time_remaining());
            !phase.ok()) {
          return Invalid(phase.error());
        }
        return rpc::Status::Ok();
      });
  service->Unary<pb::SetTrafficLightStatusRequest, pb::SetTrafficLightStatusResponse>(
      "SetTrafficLightStatus", [network](const pb::SetTrafficLightStatusRequest& request,
                                         pb::SetTrafficLightStatusResponse&, rpc::CallContext&) {
        Junction* junction = FindJunction(*network, request.junction_id());
        if (junction == nullptr) return Invalid(kNoJunction);
        TrafficLight* controller = junction->GetTrafficLight();
        if (controller == nullptr) return Invalid(kDisabled);
        // Only buffered here; the next `Prepare` applies it. With false, the controller then shows
        // green everywhere and stands still.
        controller->SetOk(request.ok());
        return rpc::Status::Ok();
      });
  return service;
}

}  // namespace veloria::map
