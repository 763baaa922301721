#ifndef VELORIA_OUTPUT_ROWS_H_
#define VELORIA_OUTPUT_ROWS_H_

// The row records of the per-step tables and their column descriptions.
// The map's rows come from map/output_rows.h; the person and vehicle rows
// are declared here and filled by the person manager.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "map/output_rows.h"
#include "output/column.h"

namespace veloria::output {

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

// The simple traffic-light row is the map's row with its position; the
// common one uses the same record without it.
struct CommonTrafficLightRow {
  int32_t id = 0;
  int32_t state = 0;
};

// Columns<Row>(): the column descriptions of a row type, in declaration
// order (the step column is added by the table).
template <typename Row>
const std::vector<Column<Row>>& Columns();
template <>
const std::vector<Column<CommonPersonRow>>& Columns<CommonPersonRow>();
template <>
const std::vector<Column<CommonVehicleRow>>& Columns<CommonVehicleRow>();
template <>
const std::vector<Column<SpecialVehicleRow>>& Columns<SpecialVehicleRow>();
template <>
const std::vector<Column<map::CommonRoadRow>>& Columns<map::CommonRoadRow>();
template <>
const std::vector<Column<map::RestrictedRoadsRow>>& Columns<map::RestrictedRoadsRow>();
template <>
const std::vector<Column<CommonTrafficLightRow>>& Columns<CommonTrafficLightRow>();
template <>
const std::vector<Column<map::BadTrafficLightsRow>>& Columns<map::BadTrafficLightsRow>();
template <>
const std::vector<Column<map::CommonAoiRow>>& Columns<map::CommonAoiRow>();
template <>
const std::vector<Column<map::StatRow>>& Columns<map::StatRow>();
template <>
const std::vector<Column<SimplePersonRow>>& Columns<SimplePersonRow>();
template <>
const std::vector<Column<SimpleVehicleRow>>& Columns<SimpleVehicleRow>();
template <>
const std::vector<Column<map::TrafficLightRow>>& Columns<map::TrafficLightRow>();
template <>
const std::vector<Column<map::SimpleRoadRow>>& Columns<map::SimpleRoadRow>();
template <>
const std::vector<Column<map::SimpleAoiRow>>& Columns<map::SimpleAoiRow>();

}  // namespace veloria::output

#endif  // VELORIA_OUTPUT_ROWS_H_
