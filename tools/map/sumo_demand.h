#ifndef VELORIA_TOOLS_MAP_SUMO_DEMAND_H_
#define VELORIA_TOOLS_MAP_SUMO_DEMAND_H_

// SUMO demand (.rou.xml with vehicles and routes, .trips.xml with trips) as
// persons of an imported network: one person per vehicle or trip with one
// driving trip at its departure time, starting on the first edge's
// rightmost driving lane and ending at the end of the last edge's. A
// vehicle's route is kept as the trip's given route (roads in order), so
// that both simulators drive the same paths; a trip without a route is left
// to the router. The vehicle type's length, speed, acceleration, braking,
// gap and headway become the vehicle's attributes; the SUMO id is kept in
// the label "sumo_id".

#include <string>
#include <vector>

#include "base/result.h"
#include "city/person/v2/person.pb.h"
#include "tools/map/sumo_net.h"

namespace veloria::maptool {

// `path` names the file in the errors; persons get ids from 1 in file order.
// What is left out (flows, SUMO's own persons) is said in `warnings`.
Result<city::person::v2::Persons> ImportSumoDemand(const std::string& path,
                                                   const SumoNetwork& network,
                                                   std::vector<std::string>* warnings = nullptr);

}  // namespace veloria::maptool

#endif  // VELORIA_TOOLS_MAP_SUMO_DEMAND_H_
