#ifndef VELORIA_PERSON_VEHICLE_VEHICLE_INTERNAL_H_
#define VELORIA_PERSON_VEHICLE_VEHICLE_INTERNAL_H_

// Helpers shared by the controller, the lane changing and the motion.

#include "base/log.h"
#include "map/entity.h"
#include "map/lane.h"
#include "person/person.h"

namespace veloria::person::vehicle_internal {

// The module "person": driving is part of a person's step.
const Logger& Log();

// Every vehicle slot holds a person; this is the person behind a slot.
inline const Person& PersonOf(const map::VehicleSlot* node) {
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

// Lists the vehicle on the runtime's lanes with the runtime's positions as
// keys (buffered by the lanes): entries on lanes it keeps take the new key,
// the others leave, new lanes get new entries. `start_lane` is the lane the
// step started on: a move to another road or junction counts as leaving
// and entering.
void UpdateLaneListings(Person& person, const map::Lane* start_lane);

// Adds the vehicle to `lane` with `key` (counted as entering when `count`)
// and returns the entry; withdraws or removes an entry (counted as leaving).
LaneListing List(Person& person, map::Lane* lane, double key, bool count);
void Unlist(Person& person, const LaneListing& listing, bool count);

// The key that names `listing`'s entry in its lane now, and whether the
// entry is still only an addition waiting for the lane's prepare.
inline bool Applied(const LaneListing& listing) {
  return listing.Lane->Vehicles().Generation() != listing.Generation;
}
inline double PublishedKey(const LaneListing& listing) {
  return Applied(listing) ? listing.NextKey : listing.Key;
}
inline bool Pending(const LaneListing& listing) { return listing.Added && !Applied(listing); }

}  // namespace veloria::person::vehicle_internal

#endif  // VELORIA_PERSON_VEHICLE_VEHICLE_INTERNAL_H_
