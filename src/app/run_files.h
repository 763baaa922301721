#ifndef VELORIA_APP_RUN_FILES_H_
#define VELORIA_APP_RUN_FILES_H_

// Small file helpers of the entry point.

#include <string>
#include <string_view>

#include "base/result.h"

namespace veloria::app {

// The whole file; the error reads like "open <path>: <reason>".
Result<std::string> ReadWholeFile(const std::string& path);

// Creates or truncates `path` (mode 0644 before the process mask) and
// writes `bytes`.
Result<void> WriteRunFile(const std::string& path, std::string_view bytes);

// Every argument including the program path, joined by single blanks.
std::string JoinCommandLine(int argc, char** argv);

}  // namespace veloria::app

#endif  // VELORIA_APP_RUN_FILES_H_
