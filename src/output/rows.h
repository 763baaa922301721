#ifndef VELORIA_OUTPUT_ROWS_H_
#define VELORIA_OUTPUT_ROWS_H_

// The row records of the per-step tables and their column descriptions.
// The map's rows come from map/output_rows.h, the person and vehicle rows
// from person/output_rows.h.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "map/output_rows.h"
#include "output/column.h"
#include "person/output_rows.h"

namespace veloria::output {

// The person and vehicle rows are the persons' own records.
using person::CommonPersonRow;
using person::CommonVehicleRow;
using person::SimplePersonRow;
using person::SimpleVehicleRow;
using person::SpecialVehicleRow;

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
