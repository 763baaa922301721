#ifndef VELORIA_OUTPUT_LOG_FILE_OPEN_H_
#define VELORIA_OUTPUT_LOG_FILE_OPEN_H_

// How the record logs of a run (the trip log, the carbon files) open their
// files, and the logger they report through.
//
// The first day of a run starts its files afresh; later days of the same
// run continue the files the earlier days wrote, so that a multi-day run
// keeps every day's records.

#include <cstddef>
#include <cstdio>
#include <string>

#include "base/log.h"
#include "base/result.h"

namespace veloria::output {

// Records a `Write` may queue before it waits for the writer.
inline constexpr size_t kLogQueueCapacity = 10;

// Module "logfile".
const Logger& LogFileLogger();

enum class LogOpenMode {
  kTruncate,  // created, or emptied when present
  kAppend,    // created, or continued at its end when present
};

struct OpenedLogFile {
  std::FILE* file = nullptr;
  // Whether the file held anything before (only in append mode).
  bool had_content = false;
};

// Opens `path` for writing (permissions 0666 before the process mask); the
// error names the file.
Result<OpenedLogFile> OpenLogFile(const std::string& path, LogOpenMode mode);

}  // namespace veloria::output

#endif  // VELORIA_OUTPUT_LOG_FILE_OPEN_H_
