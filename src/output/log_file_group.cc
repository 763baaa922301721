/*
 * Ties the day's record logs together: `New` prepares the directory and opens the logs the
 * settings turn on, `Next` switches the carbon log to another file, and `Close` ends both. A log
 * that is turned off stays a null pointer, which the later calls test before touching it. Failures
 * travel up as errors from `New`, while `MustNewAndStart` and `Next` turn them into a panic line.
 */
#include "output/log_file_group.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "core/run_directory.h"

namespace veloria::output {

// Times that round to the same tenth share a name: 28800.01 and 28800.04 both give
// "carbon_28800.0.avro".
std::string CarbonFileName(double t) { return fmt::format("carbon_{:.1f}.avro", t); }

Result<std::unique_ptr<LogFileGroup>> LogFileGroup::New(const core::StatConfig& stat,
                                                        const std::string& run_dir, double t,
                                                        LogOpenMode mode) {
  // Checked first, because an empty path joined with "logfile" would name a directory under the
  // current one.
  if (run_dir.empty()) return Error{core::kFSLogDirEmptyMessage};
  std::unique_ptr<LogFileGroup> group(new LogFileGroup());
  const std::filesystem::path dir = std::filesystem::path(run_dir) / kLogFileDirName;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error{fmt::format("cannot create {}: {}", dir.string(), ec.message())};
  group->dir_ = dir.string();
  if (stat.enable_trip_life_time) {
    Result<std::unique_ptr<TripLogFile>> trips =
        TripLogFile::Open((dir / kTripLogFileName).string(), mode);
    if (!trips.ok()) return Error{trips.error()};
    group->trip_log_ = std::move(trips).value();
  }
  if (stat.enable_carbon_footprint) {
    Result<std::unique_ptr<AvroLogFile>> carbon =
        AvroLogFile::Open((dir / CarbonFileName(t)).string(), mode);
    // Returning here destroys `group`, whose destructor closes a trip log opened just above.
    if (!carbon.ok()) return Error{carbon.error()};
    group->carbon_log_ = std::move(carbon).value();
  }
  return group;
}

std::unique_ptr<LogFileGroup> LogFileGroup::MustNewAndStart(
    const std::optional<core::StatConfig>& stat, const std::string& run_dir, double t,
    LogOpenMode mode) {
  if (!stat) return nullptr;
  Result<std::unique_ptr<LogFileGroup>> group = New(*stat, run_dir, t, mode);
  if (!group.ok()) LogFileLogger().PanicLine(group.error());
  return std::move(group).value();
}

LogFileGroup::~LogFileGroup() { Close(); }

void LogFileGroup::Next(double t) {
  if (carbon_log_ == nullptr) return;
  const std::string path = (std::filesystem::path(dir_) / CarbonFileName(t)).string();
  if (Result<void> moved = carbon_log_->NextFile(path); !moved.ok()) {
    LogFileLogger().PanicLine(moved.error());
  }
}

void LogFileGroup::Close() {
  if (trip_log_ != nullptr) trip_log_->Close();
  if (carbon_log_ != nullptr) carbon_log_->Close();
}

}  // namespace veloria::output
