#ifndef VELORIA_BASE_PROC_STATS_H_
#define VELORIA_BASE_PROC_STATS_H_

// The process's own CPU and memory use, read from /proc for the heartbeat
// line. A value that cannot be read at all is NaN.

#include <chrono>

namespace veloria {

struct CpuAndMem {
  // CPU time used per wall time over the window, in percent of one
  // processor (so above 100 when several processors work).
  double cpu_percent;
  // Resident memory now.
  double mem_bytes;
};

class ProcStatsReader {
 public:
  // Starts the first measuring window.
  ProcStatsReader();

  // CPU use over the window since the previous call (or construction) and
  // memory use now; starts the next window. Not for concurrent use.
  CpuAndMem GetCPUAndMem();

 private:
  double last_cpu_seconds_;
  std::chrono::steady_clock::time_point last_wall_;
};

// CPU time (user + system) this process has used, in seconds; NaN when it
// cannot be read.
double ProcessCpuSeconds();
// Resident memory of this process in bytes; NaN when it cannot be read.
double ProcessResidentBytes();

}  // namespace veloria

#endif  // VELORIA_BASE_PROC_STATS_H_
