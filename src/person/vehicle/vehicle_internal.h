#ifndef VELORIA_PERSON_VEHICLE_VEHICLE_INTERNAL_H_
#define VELORIA_PERSON_VEHICLE_VEHICLE_INTERNAL_H_

// Helpers shared by the controller, the lane changing and the motion.

#include "base/log.h"
#include "map/entity.h"
#include "person/person.h"

namespace veloria::person::vehicle_internal {

// The module "person": driving is part of a person's step.
const Logger& Log();

// Every vehicle list holds persons; this is the person behind a node.
inline const Person& PersonOf(const map::VehicleNode* node) {
  return *static_cast<const Person*>(node->Value);
}

// A route position on a lane.
inline RoutePosition AtLane(map::Lane* lane, double s) {
  RoutePosition position;
  position.Lane = lane;
  position.S = s;
  return position;
}

// The lane-change yaw turns the heading towards the target lane.
// Sets `direction` and `pitch` for a vehicle on `lane` at `s`, changing
// lanes by `lc` (heading rule of the person's state).
void ComputeDirection(const map::Lane* lane, double s, const LcRuntime& lc, double& direction,
                      double& pitch);

// Moves the vehicle's list nodes from the snapshot's lanes to the runtime's
// (buffered by the lanes).
void UpdateLaneVehicleNodes(Person& person);

}  // namespace veloria::person::vehicle_internal

#endif  // VELORIA_PERSON_VEHICLE_VEHICLE_INTERNAL_H_
