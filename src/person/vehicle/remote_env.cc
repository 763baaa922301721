// What a remotely controlled vehicle publishes to its outside driver: its
// runtime, its remaining route, the vehicles it sees and the lanes ahead.
// Built only for vehicles under remote control.

#include <algorithm>
#include <vector>

#include "map/lane.h"
#include "person/person.h"
#include "person/route/vehicle_route.h"
#include "person/vehicle/vehicle.h"
#include "person/vehicle/vehicle_internal.h"

namespace veloria::person {

namespace {

using city::person::v2::VehicleRelation;

// Both tables are indexed by an environment's `type` cast to int, so their order must follow the
// values of `EnvType`: own lane, shadow, left, right. A reordered enum would publish wrong
// relations without any error.
constexpr VehicleRelation kAheadRelation[4] = {
    city::person::v2::VEHICLE_RELATION_AHEAD, city::person::v2::VEHICLE_RELATION_SHADOW_AHEAD,
    city::person::v2::VEHICLE_RELATION_LEFT_AHEAD, city::person::v2::VEHICLE_RELATION_RIGHT_AHEAD};
constexpr VehicleRelation kBehindRelation[4] = {city::person::v2::VEHICLE_RELATION_BEHIND,
                                                city::person::v2::VEHICLE_RELATION_SHADOW_BEHIND,
                                                city::person::v2::VEHICLE_RELATION_LEFT_BEHIND,
                                                city::person::v2::VEHICLE_RELATION_RIGHT_BEHIND};

}  // namespace

// Completes the side observations that a step may have left undone, then copies everything into
// the record. The controller stays unchanged, but `envs` is filled in for the caller as well.
city::person::v2::VehicleEnv VehicleController::BuildRemoteEnv(Envs& envs) const {
  KnowSides(envs);
  // `has_side` can be read only after `KnowSides`, and `CompleteSide` must not be asked for a side
  // that does not exist.
  for (int side : {map::LEFT, map::RIGHT}) {
    if (envs.has_side[side]) CompleteSide(envs, side);
  }
  city::person::v2::VehicleEnv record;
  record.set_id(self->ID());
  if (std::optional<city::person::v2::VehicleRuntime> runtime = self->ToVehicleRuntimePb()) {
    *record.mutable_runtime() = std::move(*runtime);
  }
  *record.mutable_journey() = route_->ToPb();

  // The order decides who wins: a vehicle found through several environments is published once,
  // with the relation and distance of the first. One that is ahead both in the own lane and in the
  // shadow lane is thus reported as plainly ahead.
  const Env* in_order[4] = {&envs.cur, envs.has_shadow ? &envs.shadow : nullptr, envs.Side(0),
                            envs.Side(1)};
  std::vector<int32_t> vehicle_ids;
  std::vector<int32_t> lane_ids;
  for (const Env* env : in_order) {
    if (env == nullptr) continue;
    const int type = static_cast<int>(env->type);
    const EnvVehicle* seen[2] = {&env->ahead, &env->behind};
    for (int k = 0; k < 2; ++k) {
      const EnvVehicle& vehicle = *seen[k];
      if (!vehicle.exists || vehicle.node == nullptr) continue;
      const int32_t id = vehicle.node->Value->ID();
      // A linear search is enough, since four environments with two neighbours each give at most
      // eight ids.
      if (std::find(vehicle_ids.begin(), vehicle_ids.end(), id) != vehicle_ids.end()) continue;
      vehicle_ids.push_back(id);
      city::person::v2::ObservedVehicle* observed = record.add_observed_vehicles();
      observed->set_id(id);
      *observed->mutable_motion() = vehicle.node->Value->ToMotionPb();
      observed->set_relative_distance(vehicle.distance);
      observed->set_relation(k == 0 ? kAheadRelation[type] : kBehindRelation[type]);
    }
  }
  for (const Env* env : in_order) {
    if (env == nullptr) continue;
    for (const EnvLane& ahead : env->AheadLanes()) {
      const int32_t id = ahead.lane->ID();
      if (std::find(lane_ids.begin(), lane_ids.end(), id) != lane_ids.end()) continue;
      lane_ids.push_back(id);
      *record.add_observed_lanes() = ahead.lane->ToObservedLanePb();
    }
  }
  return record;
}

}  // namespace veloria::person
