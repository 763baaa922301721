#ifndef VELORIA_TOOLS_MAP_PERSONS_CHECK_H_
#define VELORIA_TOOLS_MAP_PERSONS_CHECK_H_

// Validation of a population against its map: the input loader's position
// checks (every trip's end, and the home for the first trip, must be a place
// of the map that fits the trip's mode), the vehicle parameters a person
// cannot be created without, unique ids, and the public-transport vehicles'
// sublines and given routes.

#include "city/map/v2/map.pb.h"
#include "city/person/v2/person.pb.h"
#include "tools/map/map_check.h"

namespace veloria::maptool {

CheckReport CheckPersons(const city::map::v2::Map& map, const city::person::v2::Persons& persons);

}  // namespace veloria::maptool

#endif  // VELORIA_TOOLS_MAP_PERSONS_CHECK_H_
