#ifndef VELORIA_BASE_LOG_H_
#define VELORIA_BASE_LOG_H_

// The process log. One process-wide rank and sink; every package logs through
// a `Logger` that carries its module name. A line is built from the template
// "[%module%] [%time%] [%lvl%] %msg%\n" by replacing, one after another on the
// growing line, the first "%time%", "%msg%", "%lvl%" and then each field's
// "%key%" (so placeholders inside a message may be replaced too), and is
// written as one unit.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace veloria {

enum class LogLevel : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// "panic", "fatal", ... as printed in capitals in a line ("PANIC", ...).
std::string_view LogLevelName(LogLevel level);
// Option names of the levels: trace debug info warn error critical off.
std::optional<LogLevel> ParseLogLevel(std::string_view option_value);

void SetLogLevel(LogLevel level);
LogLevel GetLogLevel();

// Where lines go. By default standard error only. With `to_stdout`, lines go
// to standard output and then to `file` when it is not null.
void SetLogSinks(bool to_stdout, std::FILE* file);

// Builds one line without writing it (exposed for tests).
std::string FormatLogLine(std::string_view module, LogLevel level, std::string_view message);

class Logger {
 public:
  explicit Logger(std::string module) : module_(std::move(module)) {}

  const std::string& module() const { return module_; }
  bool Enabled(LogLevel level) const { return static_cast<int>(level) <= static_cast<int>(GetLogLevel()); }

  void Log(LogLevel level, std::string_view message) const;

  template <typename... Args>
  void Trace(fmt::format_string<Args...> f, Args&&... args) const {
    LogF(LogLevel::kTrace, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Debug(fmt::format_string<Args...> f, Args&&... args) const {
    LogF(LogLevel::kDebug, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Info(fmt::format_string<Args...> f, Args&&... args) const {
    LogF(LogLevel::kInfo, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warn(fmt::format_string<Args...> f, Args&&... args) const {
    LogF(LogLevel::kWarning, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Error(fmt::format_string<Args...> f, Args&&... args) const {
    LogF(LogLevel::kError, f, std::forward<Args>(args)...);
  }
  // Written, then the process exits with status 1.
  template <typename... Args>
  [[noreturn]] void Fatal(fmt::format_string<Args...> f, Args&&... args) const {
    FatalLine(fmt::format(f, std::forward<Args>(args)...));
  }
  // Written (whatever the rank), then the process aborts.
  template <typename... Args>
  [[noreturn]] void Panic(fmt::format_string<Args...> f, Args&&... args) const {
    PanicLine(fmt::format(f, std::forward<Args>(args)...));
  }

  [[noreturn]] void FatalLine(std::string_view message) const;
  [[noreturn]] void PanicLine(std::string_view message) const;

 private:
  template <typename... Args>
  void LogF(LogLevel level, fmt::format_string<Args...> f, Args&&... args) const {
    if (Enabled(level)) Log(level, fmt::format(f, std::forward<Args>(args)...));
  }

  std::string module_;
};

}  // namespace veloria

#endif  // VELORIA_BASE_LOG_H_
