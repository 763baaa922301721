/*
 * Samples the kernel's running totals for this process and turns the CPU total into a rate by
 * differencing two samples. The reader keeps the previous CPU and wall readings, so a call
 * measures from the one before it, while memory is read afresh. Failures travel as NaN through the
 * arithmetic, not as error codes.
 */
#include "base/proc_stats.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>

namespace veloria {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// utime + stime from /proc/self/stat. The command name (field 2) may hold
// blanks and parentheses, so fields are counted after its closing ")".
double CpuSecondsFromProc() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Searching from the end matters: "12 (a) b) R 1" must be cut after "b)", not after "(a)".
  const auto close = text.rfind(')');
  if (close == std::string::npos) return kNaN;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  // After ")": state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i < 14; ++i) {
    if (!(fields >> field)) return kNaN;
  }
  unsigned long long utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return kNaN;
  // Both counts are in clock ticks: 250 ticks at 100 per second give 2.5 seconds.
  const long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return kNaN;
  return static_cast<double>(utime + stime) / static_cast<double>(ticks);
}

double CpuSecondsFromRusage() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return kNaN;
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

double ProcessCpuSeconds() {
  const double from_proc = CpuSecondsFromProc();
  return std::isnan(from_proc) ? CpuSecondsFromRusage() : from_proc;
}

double ProcessResidentBytes() {
  std::ifstream in("/proc/self/statm");
  unsigned long long size = 0, resident = 0;
  if (!(in >> size >> resident)) return kNaN;
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return kNaN;
  return static_cast<double>(resident) * static_cast<double>(page);
}

ProcStatsReader::ProcStatsReader()
    : last_cpu_seconds_(ProcessCpuSeconds()), last_wall_(std::chrono::steady_clock::now()) {}

CpuAndMem ProcStatsReader::GetCPUAndMem() {
  const double cpu = ProcessCpuSeconds();
  const auto wall = std::chrono::steady_clock::now();
  const double elapsed = std::chrono::duration<double>(wall - last_wall_).count();
  double percent = kNaN;
  // 3 CPU seconds over 2 wall seconds give 150. If either end is NaN the result stays NaN; a
  // failed reading is stored too, so the following call also gives NaN.
  if (!std::isnan(cpu) && !std::isnan(last_cpu_seconds_)) {
    percent = elapsed > 0 ? (cpu - last_cpu_seconds_) / elapsed * 100.0 : 0.0;
  }
  last_cpu_seconds_ = cpu;
  last_wall_ = wall;
  return CpuAndMem{percent, ProcessResidentBytes()};
}

}  // namespace veloria
