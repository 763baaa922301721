#ifndef VELORIA_PERSON_OUTPUT_ROWS_H_
#define VELORIA_PERSON_OUTPUT_ROWS_H_

// The rows the persons give to the per-step tables, and what the outputs
// read of the persons (`PersonRowsSource`, implemented by the person
// manager). Without persons the person and vehicle tables receive empty
// batches and the statistics row keeps zeros in the person fields.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "map/output_rows.h"

namespace veloria::person {

// Common tables.
struct CommonPersonRow {
  int32_t id = 0;
  int32_t parent_id = 0;
  double direction = 0;
  double lng = 0;
  double lat = 0;
  std::optional<std::string> activity;
};

struct CommonVehicleRow {
  int32_t id = 0;
  int32_t parent_id = 0;
  double direction = 0;
  double lng = 0;
  double lat = 0;
  std::optional<std::string> activity;
  bool is_stuck = false;
};

// A vehicle row with its kind (bus, taxi, ...).
struct SpecialVehicleRow : CommonVehicleRow {
  std::string type;
};

// Simple tables.
struct SimplePersonRow {
  int32_t id = 0;
  int32_t parent_id = 0;
  double direction = 0;
  double lng = 0;
  double lat = 0;
  double z = 0;
  double v = 0;
  std::string model;
};

struct SimpleVehicleRow {
  int32_t id = 0;
  int32_t parent_id = 0;
  double direction = 0;
  double lng = 0;
  double lat = 0;
  std::string model;
  double z = 0;
  double pitch = 0;
  double v = 0;
  int32_t num_passengers = 0;
};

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

}  // namespace veloria::person

#endif  // VELORIA_PERSON_OUTPUT_ROWS_H_
