#ifndef VELORIA_TOOLS_CITYGEN_CITY_H_
#define VELORIA_TOOLS_CITYGEN_CITY_H_

// A whole synthetic city from a seed: the grid of MakeGridCity, land use and
// POIs on its AOIs, the bus and subway lines (transit.h) and the population
// with its fleets (population.h). The same options give the same records.

#include <cstdint>

#include "city/map/v2/map.pb.h"
#include "city/person/v2/person.pb.h"
#include "tools/citygen/grid_city.h"
#include "tools/citygen/population.h"
#include "tools/citygen/transit.h"

namespace veloria::citygen {

struct CityOptions {
  GridCityOptions grid;
  TransitOptions transit;
  PopulationOptions population;
  uint64_t seed = 1;
  double pois_per_aoi = 1;  // mean number of POIs in an ordinary AOI
};

struct City {
  city::map::v2::Map map;
  city::person::v2::Persons persons;
};

// The seed of `options` overrides the population's.
City MakeCity(const CityOptions& options);

}  // namespace veloria::citygen

#endif  // VELORIA_TOOLS_CITYGEN_CITY_H_
