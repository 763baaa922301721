#ifndef VELORIA_PERSON_PEDESTRIAN_WALKING_AGENTS_H_
#define VELORIA_PERSON_PEDESTRIAN_WALKING_AGENTS_H_

// What a person brings to the collision avoidance of a step: a walker is
// one disc that steers toward a point a few metres ahead on its side of the
// lane (back to where it came from when it cannot cross before the light
// changes, slowly near its lane's end, partly back to the lane when it
// strayed); a vehicle is a chain of discs along its body that stands still.

#include <vector>

#include "geometry/point.h"
#include "person/pedestrian/orca_agent.h"

namespace veloria::person {

class Person;

// Top speed and radius of the discs of a vehicle, m/s and metres.
inline constexpr double kVehicleDiscSpeed = 25.0 / 18;

// The walker's disc for this step, from its published state. Draws four
// numbers from the person's engine.
OrcaAgent BeforeOrcaUpdatePedestrian(Person& person);

// A walker's disc steering toward `target` at up to `max_v`: at its
// position, the target jittered by up to 0.25 m (four draws from its
// engine), its radius `WalkingRadius`, its velocity of the last step.
OrcaAgent NewOrcaAgentByPedestrian(Person& person, const geometry::Point& target, double max_v);

// Appends the discs of a driving person's vehicle (from its published
// state): one at the centre of its body, pairs every width along it, and a
// pair at its ends when the last pair falls short of them by less than half
// a width. Radius √2 × width / 2, half as large again above 25/18 m/s.
void NewOrcaAgentsByVehicle(const Person& person, std::vector<OrcaAgent>& out);

// The radius of the walker's disc for the trip under way: the option
// "orca.ped_radius", or "orca.2ped_radius" for a walking model that holds a
// "+" (two walking together); a person's label of the same name holding a
// number replaces it (one that does not is reported and ignored).
double WalkingRadius(const Person& person);

}  // namespace veloria::person

#endif  // VELORIA_PERSON_PEDESTRIAN_WALKING_AGENTS_H_
