#ifndef VELORIA_OUTPUT_LOG_FILE_GROUP_H_
#define VELORIA_OUTPUT_LOG_FILE_GROUP_H_

// The record logs of one day, under "logfile" in the run directory: the
// trip log "trip.csv" and the carbon files "carbon_<t>.avro" (the clock
// time with one decimal, a new file every internal step), each present as
// the `control.stat` settings say.
//
// The driver creates the group at the start of each day, calls `Next` in
// the prepare phase of every internal step and `Close` at the end of the
// day; records are written from the update phase. Later days of a run
// continue the earlier days' files instead of starting them afresh.

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "core/config.h"
#include "output/avro_log_file.h"
#include "output/log_file_open.h"
#include "output/trip_log_file.h"
#include "person/trip_record.h"

namespace veloria::output {

inline constexpr char kLogFileDirName[] = "logfile";

// "carbon_28800.5.avro".
std::string CarbonFileName(double t);

class LogFileGroup {
 public:
  // The day's group, with its files open and their writers started; `t` is
  // the clock time at the start of the day, `mode` kTruncate on the run's
  // first day and kAppend on later days. The error says what failed.
  static Result<std::unique_ptr<LogFileGroup>> New(const core::StatConfig& stat,
                                                   const std::string& run_dir, double t,
                                                   LogOpenMode mode);
  // As `New`; null without settings. A failure stops the process with a
  // panic-rank line (an empty run directory: "config.FSLogDir is empty,
  // please set -log option in cmd").
  static std::unique_ptr<LogFileGroup> MustNewAndStart(const std::optional<core::StatConfig>& stat,
                                                       const std::string& run_dir, double t,
                                                       LogOpenMode mode);
  ~LogFileGroup();
  LogFileGroup(const LogFileGroup&) = delete;
  LogFileGroup& operator=(const LogFileGroup&) = delete;

  // Null when off.
  person::ITripLog* trip_log() { return trip_log_.get(); }
  AvroLogFile* carbon_log() { return carbon_log_.get(); }
  const std::string& dir() const { return dir_; }

  // Moves the carbon log to the file of clock time `t`; a failure stops the
  // process. Called while no record is written.
  void Next(double t);

  // The trip log first, then the carbon log; everything queued is written.
  // Idempotent.
  void Close();

 private:
  LogFileGroup() = default;

  std::string dir_;
  std::unique_ptr<TripLogFile> trip_log_;
  std::unique_ptr<AvroLogFile> carbon_log_;
};

}  // namespace veloria::output

#endif  // VELORIA_OUTPUT_LOG_FILE_GROUP_H_
