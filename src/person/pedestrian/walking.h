#ifndef VELORIA_PERSON_PEDESTRIAN_WALKING_H_
#define VELORIA_PERSON_PEDESTRIAN_WALKING_H_

// The walk of a person in one step, lane after lane along its pedestrian
// route (each segment walked forward or backward), until the route's end.
//
// Two motion models. Without collision avoidance a walker advances along
// the lane's center line at its own speed (twice that on a crossing whose
// light is not green), waits at the end of its lane while the crossing
// ahead is closed, carries the excess of a step over lane ends, and is
// drawn at fixed offsets from the line. With collision avoidance the
// velocity was chosen for it before the update (collision_avoidance.h):
// the walker moves with it, passes to its next segment near the lane's
// end, is pulled back onto a road's walking lane when it strayed, and in a
// junction reports itself to every driving lane whose path it stands on,
// so that vehicles stop for it.
//
// List entries follow the walker (buffered by the lanes, applied at their
// next prepare); the end of a leg writes the trip log's "walk" row.

#include "geometry/point.h"

namespace veloria::map {
class Lane;
}  // namespace veloria::map

namespace veloria::person {

class Person;

// One step of a person in STATUS_WALKING; true when the walking leg ended
// in it: the person is then off the walking lanes, on the route's end lane
// at its end s.
bool UpdatePedestrian(Person& person, double dt);

// Puts a walker starting a leg on `runtime.Lane` at `runtime.S`.
void EnterWalkingLane(Person& person);
// Takes a walker off its lane (a leg cut short); nothing when not listed.
void LeaveWalkingLane(Person& person);

// `point` moved by the walker's offsets for drawing: `HorizontalOffset`
// metres along `heading`, then to the right of it by the share
// `VerticalOffsetRate` of half of `width`, at least 0.25 m and at most half
// of `width`.
geometry::Point AddPedestrianXYZOffset(const Person& person, const geometry::Point& point,
                                       double heading, double width);

// Where the walker will be drawn after `ds` more metres along its current
// lane, from its published state (s clamped to the lane).
geometry::Point PredictPedestrianXYZInCurLane(const Person& person, double ds);

// How close to its lane's end a walker counts as having reached it: a
// share of the next lane's width, at least a fixed length.
double PedestrianEndThreshold(const Person& person);

}  // namespace veloria::person

#endif  // VELORIA_PERSON_PEDESTRIAN_WALKING_H_
