#ifndef VELORIA_OUTPUT_TRIP_LOG_FILE_H_
#define VELORIA_OUTPUT_TRIP_LOG_FILE_H_

// The trip log "trip.csv": one line per finished trip, handed over by the
// persons through `person::ITripLog`.

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "output/column.h"
#include "output/csv_log_file.h"
#include "person/trip_record.h"

namespace veloria::output {

inline constexpr char kTripLogFileName[] = "trip.csv";

// id, start_time, end_time, distance, mode, uacc, uroll, uaero,
// low_cd_distance.
const std::vector<Column<person::TripLifetime>>& TripLogColumns();

class TripLogFile final : public person::ITripLog {
 public:
  static Result<std::unique_ptr<TripLogFile>> Open(const std::string& path, LogOpenMode mode);

  void Write(const person::TripLifetime& trip) override { file_->Write(trip); }
  void Close() { file_->Close(); }

 private:
  explicit TripLogFile(std::unique_ptr<CsvLogFile<person::TripLifetime>> file)
      : file_(std::move(file)) {}

  std::unique_ptr<CsvLogFile<person::TripLifetime>> file_;
};

}  // namespace veloria::output

#endif  // VELORIA_OUTPUT_TRIP_LOG_FILE_H_
