#ifndef VELORIA_CORE_RUN_DIRECTORY_H_
#define VELORIA_CORE_RUN_DIRECTORY_H_

// The run directory: where every file output of one run lands. Its path is
// process-wide (`FSLogDir`), set once at start-up; empty means file output
// is off.

#include <ctime>
#include <string>
#include <string_view>

namespace veloria::core {

// `output` joined with "<yyyymmdd>-<hhmmss>-<job>" (local time of `start`),
// without duplicate or trailing separators.
std::string RunDirectoryPath(std::string_view output, std::time_t start, std::string_view job);

const std::string& FSLogDir();
// Called once by the entry point before any other thread reads.
void SetFSLogDir(std::string path);

// Message for a feature that needs file output while it is off.
inline constexpr char kFSLogDirEmptyMessage[] =
    "config.FSLogDir is empty, please set -log option in cmd";

}  // namespace veloria::core

#endif  // VELORIA_CORE_RUN_DIRECTORY_H_
