#ifndef VELORIA_PERSON_VEHICLE_COLLISION_H_
#define VELORIA_PERSON_VEHICLE_COLLISION_H_

// The collision test of a vehicle's move, with collision avoidance on: the
// vehicle, at the place its step would take it, looks for the walkers and
// vehicles indexed by this step's collision-avoidance pass around it
// (persons on its own new lane aside: the car following handles those).
// It collides with a walker whose disc its front square overlaps (vehicles
// shorter than 10 m only), and with a vehicle whose body its front square
// overlaps, unless it is slow: below 5 km/h of two vehicles that touch only
// one yields, the one that is not ahead along their common direction, did
// not start its drive earlier and has the larger id.

#include "person/pedestrian/collision_avoidance.h"

namespace veloria::person {

class Person;

// Vehicle speed below which two touching vehicles sort out who yields.
inline constexpr double kSlowCollisionSpeed = 1.3888888888888888;

// Whether the vehicle, whose runtime holds the state its step would commit
// and whose speed at the step's start was `v0`, collides there.
bool VehicleWillCollide(const Person& person, const CollisionAvoidance& index, double v0);

}  // namespace veloria::person

#endif  // VELORIA_PERSON_VEHICLE_COLLISION_H_
