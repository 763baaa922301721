#ifndef VELORIA_TOOLS_CITYGEN_POPULATION_H_
#define VELORIA_TOOLS_CITYGEN_POPULATION_H_

// The population of a generated city: residents with a home and a workplace
// (AOIs chosen by land use) and a day of trips (to work, home again, now and
// then an errand in the evening) by car, on foot, by bus, by subway or by
// taxi, departing at times spread over the day; and the fleets that carry
// them, which are persons too: a taxi fleet, the buses of every bus subline
// (driving laps with a stop at each station, their routes given) and one
// train per subway subline (which runs its subline's timetable by itself).
//
// Every person draws from its own stream of the seed, so the persons can be
// made in parallel and a seed always gives the same population.

#include <cstdint>

#include "city/map/v2/map.pb.h"
#include "city/person/v2/person.pb.h"
#include "tools/citygen/transit.h"

namespace veloria::citygen {

struct PopulationOptions {
  int64_t residents = 1000;
  uint64_t seed = 1;
  double day_start = 0;   // s: the day the trips are spread over
  double day_length = 86400;
  // Shares of the commuting modes; a mode the city lacks (no bus lines, no
  // subway) passes its share to driving.
  double walk_share = 0.15;
  double bus_share = 0.15;
  double subway_share = 0.1;
  double taxi_share = 0.05;  // the rest drive

  // Everybody drives their own car.
  void DriveOnly() { walk_share = bus_share = subway_share = taxi_share = 0; }
  double taxi_riders_per_taxi = 10;
};

// The residents get ids from 1 on, then the taxis, the buses and the trains.
// `map` holds the AOIs (with `urban_land_use` "R" for homes) and the
// sublines of `transit`.
city::person::v2::Persons MakePopulation(const PopulationOptions& options,
                                         const city::map::v2::Map& map,
                                         const TransitPlan& transit);

}  // namespace veloria::citygen

#endif  // VELORIA_TOOLS_CITYGEN_POPULATION_H_
