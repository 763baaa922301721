#ifndef VELORIA_PERSON_VEHICLE_DRIVING_H_
#define VELORIA_PERSON_VEHICLE_DRIVING_H_

// The motion of a driving person in one step: the controller's action is
// integrated into speed and position, lane ends are crossed along the
// route's junction lanes, lane changes move laterally by a yaw model, trip
// stops are served, the end of the drive is detected, and the vehicle's
// entries in the lanes' arrays are kept up to date with its position
// (buffered by the lanes, applied at their next prepare).

#include "base/result.h"
#include "map/lane_manager.h"
#include "person/vehicle/vehicle.h"

namespace veloria::person {

class Person;

// One step of a person in STATUS_DRIVING; true when the drive (leg) ended
// in this step. The drivers are null unless the vehicle is remotely
// controlled this step.
bool UpdateVehicle(Person& person, IRemoteDriver* action_driver, IRemoteDriver* route_driver,
                   double dt);

// Puts the vehicle on `runtime.Lane` at `runtime.S` (counted as entering)
// when it starts to drive. A vehicle still listed somewhere (a drive
// interrupted by a new schedule) only has its entries moved to the new lane.
void EnterLanes(Person& person);

// Takes the vehicle off the road network: it leaves its lane (counted as
// leaving) and the shadow lane of a lane change.
void LeaveLanes(Person& person);

// Writes the trip's row to the trip log (when there is one) with mode "drive".
void WriteDriveTripLifetime(const Person& person);

// Parks a taxi at the roadside: possible only on a road lane and not while
// changing lanes; the vehicle leaves its lanes and its trip row is written.
bool VehicleParkAside(Person& person);

// A remote controller's action as the vehicle takes it; an unknown target
// lane id is an error naming the lane.
Result<DriveAction> NewActionFromPb(const city::person::v2::VehicleAction& record,
                                    const map::LaneManager& lanes);

}  // namespace veloria::person

#endif  // VELORIA_PERSON_VEHICLE_DRIVING_H_
