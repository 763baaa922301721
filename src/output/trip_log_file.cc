/*
 * Binds the generic CSV log to finished trips: a fixed column table pairs each field with its name
 * and type, and `Open` wraps the opened file so that trips reach it through `person::ITripLog`.
 */
#include "output/trip_log_file.h"

namespace veloria::output {

const std::vector<Column<person::TripLifetime>>& TripLogColumns() {
  using T = person::TripLifetime;
  // Built once, on the first call; static because callers get a reference to it.
  static const std::vector<Column<T>> columns = {
      Field<T, &T::id>("id", SqlType::kInt4),
      Field<T, &T::start_time>("start_time", SqlType::kFloat8),
      Field<T, &T::end_time>("end_time", SqlType::kFloat8),
      Field<T, &T::distance>("distance", SqlType::kFloat8),
      Field<T, &T::mode>("mode", SqlType::kText),
      Field<T, &T::uacc>("uacc", SqlType::kFloat8),
      Field<T, &T::uroll>("uroll", SqlType::kFloat8),
      Field<T, &T::uaero>("uaero", SqlType::kFloat8),
      Field<T, &T::low_cd_distance>("low_cd_distance", SqlType::kFloat8),
  };
  return columns;
}

Result<std::unique_ptr<TripLogFile>> TripLogFile::Open(const std::string& path, LogOpenMode mode) {
  Result<std::unique_ptr<CsvLogFile<person::TripLifetime>>> file =
      CsvLogFile<person::TripLifetime>::Open(path, TripLogColumns(), mode);
  if (!file.ok()) return Error{file.error()};
  // Plain `new`, since `std::make_unique` cannot reach the private constructor.
  return std::unique_ptr<TripLogFile>(new TripLogFile(std::move(file).value()));
}

}  // namespace veloria::output
