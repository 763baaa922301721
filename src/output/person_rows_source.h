#ifndef VELORIA_OUTPUT_PERSON_ROWS_SOURCE_H_
#define VELORIA_OUTPUT_PERSON_ROWS_SOURCE_H_

// What the per-step outputs read of the persons. The person manager
// implements it; without persons the person and vehicle tables receive
// empty batches and the statistics row keeps zeros in the person fields.

#include <utility>
#include <vector>

#include "map/output_rows.h"
#include "output/rows.h"

namespace veloria::output {

struct CommonVehicleRows {
  std::vector<CommonVehicleRow> vehicles;
  std::vector<SpecialVehicleRow> special;
};

class PersonRowsSource {
 public:
  virtual ~PersonRowsSource() = default;
  // Fill num_person_out_of_aoi and num_person_in_aoi of `stat`.
  virtual std::vector<CommonPersonRow> ToCommonPersonOutput(map::StatRow& stat) const = 0;
  // Fill num_vehicle and vehicle_average_speed of `stat`.
  virtual CommonVehicleRows ToCommonVehicleOutput(map::StatRow& stat) const = 0;
  virtual std::vector<SimplePersonRow> ToSimplePersonOutput() const = 0;
  virtual std::vector<SimpleVehicleRow> ToSimpleVehicleOutput() const = 0;
  virtual std::vector<SimpleVehicleRow> ToSimpleSubwayOutput() const = 0;
};

}  // namespace veloria::output

#endif  // VELORIA_OUTPUT_PERSON_ROWS_SOURCE_H_
