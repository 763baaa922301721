#ifndef VELORIA_TESTS_PERSON_DRIVING_TOWN_H_
#define VELORIA_TESTS_PERSON_DRIVING_TOWN_H_

#include "tools/citygen/city.h"

namespace veloria::person::testing {

// A generated town of side x side junctions whose residents all drive,
// leaving within the first `day_length` seconds.
inline citygen::City DrivingTown(int side, double block, int residents, double day_length) {
  citygen::CityOptions options;
  options.grid.rows = side;
  options.grid.cols = side;
  options.grid.block = block;
  options.transit.bus_line_spacing = 0;
  options.transit.subway = false;
  options.population.residents = residents;
  options.population.DriveOnly();
  options.population.day_start = 0;
  options.population.day_length = day_length;
  return citygen::MakeCity(options);
}

}  // namespace veloria::person::testing

#endif  // VELORIA_TESTS_PERSON_DRIVING_TOWN_H_
