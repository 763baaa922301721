/*
 * Filters log messages by a process-wide rank, formats the rest into single lines and writes them
 * to the current sinks. Logger::Log checks the rank, then passes through FormatLogLine to
 * WriteLine; FatalLine and PanicLine skip the check, write and end the process. The rank is an
 * atomic read without a lock, while the sinks are guarded by a mutex.
 */
#include "base/log.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace veloria {
namespace {

// A level passes when its number is at most this rank: at kInfo (4), kWarning (3) is written and
// kDebug (5) is dropped.
std::atomic<int> g_rank{static_cast<int>(LogLevel::kInfo)};

struct Sinks {
  std::mutex mutex;
  bool to_stdout = false;
  std::FILE* file = nullptr;
};

Sinks& GetSinks() {
  static Sinks sinks;
  return sinks;
}

void ReplaceFirst(std::string& line, std::string_view key, std::string_view value) {
  auto pos = line.find(key);
  if (pos != std::string::npos) line.replace(pos, key.size(), value);
}

// Local time with the fraction of the second cut (not rounded) to 4 digits.
std::string NowText() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto since_epoch = now.time_since_epoch();
  const auto secs = duration_cast<seconds>(since_epoch);
  // Microseconds divided by 100 leave 0 to 9999: 123456 becomes 1234.
  const auto frac = duration_cast<microseconds>(since_epoch - secs).count() / 100;
  std::time_t t = secs.count();
  std::tm local{};
  localtime_r(&t, &local);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:04}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     frac);
}

void WriteLine(const std::string& line) {
  Sinks& sinks = GetSinks();
  // Held across both writes, so lines keep the same order in both outputs and the sinks cannot
  // change within a line.
  std::lock_guard lock(sinks.mutex);
  if (sinks.to_stdout) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    if (sinks.file != nullptr) {
      std::fwrite(line.data(), 1, line.size(), sinks.file);
      std::fflush(sinks.file);
    }
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kPanic: return "PANIC";
    case LogLevel::kFatal: return "FATAL";
    case LogLevel::kError: return "ERROR";
    case LogLevel::kWarning: return "WARNING";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kTrace: return "TRACE";
  }
  return "UNKNOWN";
}

std::optional<LogLevel> ParseLogLevel(std::string_view value) {
  // Case matters. "off" is rank 0, at which Log passes only kPanic.
  static constexpr std::pair<std::string_view, LogLevel> kNames[] = {
      {"trace", LogLevel::kTrace}, {"debug", LogLevel::kDebug},       {"info", LogLevel::kInfo},
      {"warn", LogLevel::kWarning}, {"error", LogLevel::kError},      {"critical", LogLevel::kFatal},
      {"off", LogLevel::kPanic},
  };
  for (const auto& [name, level] : kNames) {
    if (name == value) return level;
  }
  return std::nullopt;
}

void SetLogLevel(LogLevel level) { g_rank.store(static_cast<int>(level)); }
LogLevel GetLogLevel() { return static_cast<LogLevel>(g_rank.load(std::memory_order_relaxed)); }

void SetLogSinks(bool to_stdout, std::FILE* file) {
  Sinks& sinks = GetSinks();
  // Once this returns, no line is still being written to the previous file, so its owner may close
  // it; nothing here closes it.
  std::lock_guard lock(sinks.mutex);
  sinks.to_stdout = to_stdout;
  sinks.file = file;
}

std::string FormatLogLine(std::string_view module, LogLevel level, std::string_view message) {
  // The module, time and level stand left of the message, so a "%lvl%" inside the message is not
  // the first match and stays as written.
  std::string line = "[%module%] [%time%] [%lvl%] %msg%\n";
  ReplaceFirst(line, "%time%", NowText());
  ReplaceFirst(line, "%msg%", message);
  ReplaceFirst(line, "%lvl%", LogLevelName(level));
  if (!module.empty()) ReplaceFirst(line, "%module%", module);
  return line;
}

void Logger::Log(LogLevel level, std::string_view message) const {
  if (!Enabled(level)) return;
  WriteLine(FormatLogLine(module_, level, message));
}

void Logger::FatalLine(std::string_view message) const {
  WriteLine(FormatLogLine(module_, LogLevel::kFatal, message));
  std::exit(1);
}

void Logger::PanicLine(std::string_view message) const {
  WriteLine(FormatLogLine(module_, LogLevel::kPanic, message));
  std::abort();
}

}  // namespace veloria
