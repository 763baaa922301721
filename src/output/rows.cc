/*
 * Defines, for each row type, the ordered list of columns that links a database column name and
 * SQL type to the code that reads its value. `PgTableWriter` builds its statements from this list
 * and walks the same list to produce the values of each row, with the step put in front. One entry
 * therefore changes both the table and the data, and the order of entries is the order of the
 * values. Each list is built on the first call and then shared by reference.
 */
#include "output/rows.h"

namespace veloria::output {
namespace {

constexpr SqlType kInt4 = SqlType::kInt4;
// Used by `level_cnts` and `num_bad_traffic_light` of `map::StatRow`; the other integer columns
// here use `kInt4`.
constexpr SqlType kInt = SqlType::kInt;
constexpr SqlType kFloat8 = SqlType::kFloat8;
constexpr SqlType kText = SqlType::kText;
constexpr SqlType kBool = SqlType::kBool;

// The vehicle columns of any record that is or embeds a vehicle row.
template <typename T>
std::vector<Column<T>> VehicleColumns() {
  // `T` is a parameter because each getter must accept the full record type: a
  // `Column<CommonVehicleRow>` could not go into the list of `SpecialVehicleRow`. A change here
  // alters the tables of both.
  return {
      Field<T, &T::id>("id", kInt4),
      Field<T, &T::parent_id>("parent_id", kInt4),
      Field<T, &T::direction>("direction", kFloat8),
      Field<T, &T::lng>("lng", kFloat8),
      Field<T, &T::lat>("lat", kFloat8),
      Field<T, &T::activity>("activity", kText),
      Field<T, &T::is_stuck>("is_stuck", kBool),
  };
}

// Placeholder getters ignore the row. The value's type has to agree with the column's: a double
// here for `kFloat8`, an `int32_t` in `ZeroCount` for `kInt4`. Binary COPY does not convert
// between them, so changing a column's SQL type means changing its getter too.
Cell Zero(const map::StatRow&) { return MakeCell(0.0); }
Cell ZeroCount(const map::StatRow&) { return MakeCell(int32_t{0}); }
// A default `Cell` carries no value, unlike the zeros above.
Cell NoList(const map::StatRow&) { return Cell{}; }

}  // namespace

template <>
const std::vector<Column<CommonPersonRow>>& Columns<CommonPersonRow>() {
  using T = CommonPersonRow;
  // A function-local static is initialised once even when several threads make the first call
  // together, and it lives until the process ends. Callers may therefore hold on to the reference,
  // as `CsvLogFile` does with the columns it is given. The names match the first six vehicle
  // columns; `is_stuck` exists for vehicles only.
  static const std::vector<Column<T>> columns = {
      Field<T, &T::id>("id", kInt4),
      Field<T, &T::parent_id>("parent_id", kInt4),
      Field<T, &T::direction>("direction", kFloat8),
      Field<T, &T::lng>("lng", kFloat8),
      Field<T, &T::lat>("lat", kFloat8),
      Field<T, &T::activity>("activity", kText),
  };
  return columns;
}

template <>
const std::vector<Column<CommonVehicleRow>>& Columns<CommonVehicleRow>() {
  static const std::vector<Column<CommonVehicleRow>> columns = VehicleColumns<CommonVehicleRow>();
  return columns;
}

template <>
const std::vector<Column<SpecialVehicleRow>>& Columns<SpecialVehicleRow>() {
  using T = SpecialVehicleRow;
  // The lambda lets the list be extended while it is built and still be const afterwards. `type`
  // is appended last, so it follows the seven shared columns and becomes the ninth value of a
  // stored row once the step is counted.
  static const std::vector<Column<T>> columns = [] {
    std::vector<Column<T>> c = VehicleColumns<T>();
    c.push_back(Field<T, &T::type>("type", kText));
    return c;
  }();
  return columns;
}

template <>
const std::vector<Column<map::CommonRoadRow>>& Columns<map::CommonRoadRow>() {
  using T = map::CommonRoadRow;
  static const std::vector<Column<T>> columns = {
      Field<T, &T::id>("id", kInt4),
      Field<T, &T::level>("level", kInt4),
      Field<T, &T::num_vehicles>("num_vehicles", kInt4),
      Field<T, &T::num_pedestrians>("num_pedestrians", kInt4),
  };
  return columns;
}

template <>
const std::vector<Column<map::RestrictedRoadsRow>>& Columns<map::RestrictedRoadsRow>() {
  using T = map::RestrictedRoadsRow;
  // One column besides the step, so a stored row has two values.
  static const std::vector<Column<T>> columns = {Field<T, &T::road_ids>("road_ids", kInt4)};
  return columns;
}

template <>
const std::vector<Column<CommonTrafficLightRow>>& Columns<CommonTrafficLightRow>() {
  using T = CommonTrafficLightRow;
  static const std::vector<Column<T>> columns = {
      Field<T, &T::id>("id", kInt4),
      Field<T, &T::state>("state", kInt4),
  };
  return columns;
}

template <>
const std::vector<Column<map::BadTrafficLightsRow>>& Columns<map::BadTrafficLightsRow>() {
  using T = map::BadTrafficLightsRow;
  static const std::vector<Column<T>> columns = {Field<T, &T::junction_ids>("junction_ids", kInt4)};
  return columns;
}

template <>
const std::vector<Column<map::CommonAoiRow>>& Columns<map::CommonAoiRow>() {
  using T = map::CommonAoiRow;
  static const std::vector<Column<T>> columns = {
      Field<T, &T::id>("id", kInt4),
      Field<T, &T::num_agent>("num_agent", kInt4),
      Field<T, &T::density>("density", kFloat8),
  };
  return columns;
}

// The road names and the district fields are not measured in this system:
// no list and zeros.
template <>
const std::vector<Column<map::StatRow>>& Columns<map::StatRow>() {
  using T = map::StatRow;
  // Seven entries read the row and thirteen are constants, which makes 21 values with the step.
  // The constants stand between measured columns: `num_bad_traffic_light` comes after the six
  // level columns and before the six person counts. Removing or moving a constant shifts the
  // position of what follows, which matters to a reader that goes by position instead of by name.
  static const std::vector<Column<T>> columns = {
      Field<T, &T::num_vehicle>("num_vehicle", kInt4),
      Field<T, &T::num_person_out_of_aoi>("num_person_out_of_aoi", kInt4),
      Field<T, &T::num_person_in_aoi>("num_person_in_aoi", kInt4),
      Field<T, &T::vehicle_average_speed>("vehicle_average_speed", kFloat8),
      Field<T, &T::mean_level>("mean_level", kFloat8),
      Field<T, &T::level_cnts>("level_cnts", kInt),
      Constant<T>("overload_road_names", kText, true, true, NoList),
      Constant<T>("haidian_level", kFloat8, false, false, Zero),
      Constant<T>("chaoyang_level", kFloat8, false, false, Zero),
      Constant<T>("dongcheng_level", kFloat8, false, false, Zero),
      Constant<T>("xicheng_level", kFloat8, false, false, Zero),
      Constant<T>("fengtai_level", kFloat8, false, false, Zero),
      Constant<T>("shijingshan_level", kFloat8, false, false, Zero),
      Field<T, &T::num_bad_traffic_light>("num_bad_traffic_light", kInt),
      Constant<T>("haidian_person", kInt4, false, false, ZeroCount),
      Constant<T>("chaoyang_person", kInt4, false, false, ZeroCount),
      Constant<T>("dongcheng_person", kInt4, false, false, ZeroCount),
      Constant<T>("xicheng_person", kInt4, false, false, ZeroCount),
      Constant<T>("fengtai_person", kInt4, false, false, ZeroCount),
      Constant<T>("shijingshan_person", kInt4, false, false, ZeroCount),
  };
  return columns;
}

template <>
const std::vector<Column<SimplePersonRow>>& Columns<SimplePersonRow>() {
  using T = SimplePersonRow;
  // The first five columns agree with those of `SimpleVehicleRow`, but the order differs after
  // `lat`: here `model` comes last, there it comes directly after `lat`. The two lists cannot be
  // swapped or merged without changing a table's layout.
  static const std::vector<Column<T>> columns = {
      Field<T, &T::id>("id", kInt4),
      Field<T, &T::parent_id>("parent_id", kInt4),
      Field<T, &T::direction>("direction", kFloat8),
      Field<T, &T::lng>("lng", kFloat8),
      Field<T, &T::lat>("lat", kFloat8),
      Field<T, &T::z>("z", kFloat8),
      Field<T, &T::v>("v", kFloat8),
      Field<T, &T::model>("model", kText),
  };
  return columns;
}

template <>
const std::vector<Column<SimpleVehicleRow>>& Columns<SimpleVehicleRow>() {
  using T = SimpleVehicleRow;
  static const std::vector<Column<T>> columns = {
      Field<T, &T::id>("id", kInt4),
      Field<T, &T::parent_id>("parent_id", kInt4),
      Field<T, &T::direction>("direction", kFloat8),
      Field<T, &T::lng>("lng", kFloat8),
      Field<T, &T::lat>("lat", kFloat8),
      Field<T, &T::model>("model", kText),
      Field<T, &T::z>("z", kFloat8),
      Field<T, &T::pitch>("pitch", kFloat8),
      Field<T, &T::v>("v", kFloat8),
      Field<T, &T::num_passengers>("num_passengers", kInt4),
  };
  return columns;
}

template <>
const std::vector<Column<map::TrafficLightRow>>& Columns<map::TrafficLightRow>() {
  using T = map::TrafficLightRow;
  // Starts with the same `id` and `state` as `CommonTrafficLightRow` and adds the position, so
  // each stored row can be placed without a lookup by `id`.
  static const std::vector<Column<T>> columns = {
      Field<T, &T::id>("id", kInt4),
      Field<T, &T::state>("state", kInt4),
      Field<T, &T::lng>("lng", kFloat8),
      Field<T, &T::lat>("lat", kFloat8),
  };
  return columns;
}

template <>
const std::vector<Column<map::SimpleRoadRow>>& Columns<map::SimpleRoadRow>() {
  using T = map::SimpleRoadRow;
  // Shares only `id` and `level` with `map::CommonRoadRow`; the counts have names of their own, so
  // a query written for one table does not fit the other.
  static const std::vector<Column<T>> columns = {
      Field<T, &T::id>("id", kInt4),
      Field<T, &T::level>("level", kInt4),
      Field<T, &T::v>("v", kFloat8),
      Field<T, &T::in_vehicle_cnt>("in_vehicle_cnt", kInt4),
      Field<T, &T::out_vehicle_cnt>("out_vehicle_cnt", kInt4),
      Field<T, &T::cnt>("cnt", kInt4),
  };
  return columns;
}

template <>
const std::vector<Column<map::SimpleAoiRow>>& Columns<map::SimpleAoiRow>() {
  using T = map::SimpleAoiRow;
  // With the step in front, a stored row has three values: step, `id` and `cnt`.
  static const std::vector<Column<T>> columns = {
      Field<T, &T::id>("id", kInt4),
      Field<T, &T::cnt>("cnt", kInt4),
  };
  return columns;
}

}  // namespace veloria::output
