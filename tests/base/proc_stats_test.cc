#include "base/proc_stats.h"

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace veloria {
namespace {

// CPU seconds from getrusage: a second source to check /proc against.
double RusageCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

TEST(ProcStatsTest, MeasuresBusyCpuAndResidentMemory) {
  const auto start = std::chrono::steady_clock::now();
  const double start_cpu = RusageCpuSeconds();
  ProcStatsReader reader;
  // Burn CPU for a while, touching memory so that it is resident.
  std::vector<char> block(64 << 20, 1);
  volatile double sink = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 10000; ++i) sink = sink + std::sqrt(i);
  }
  const CpuAndMem busy = reader.GetCPUAndMem();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double expected = (RusageCpuSeconds() - start_cpu) / wall * 100;
  ASSERT_FALSE(std::isnan(busy.cpu_percent));
  // The share this thread got depends on the machine's load, so compare with
  // the kernel's other account of the same window (/proc counts 10 ms ticks).
  EXPECT_GT(expected, 10);
  EXPECT_NEAR(busy.cpu_percent, expected, 15);
  EXPECT_GT(busy.mem_bytes, double(64 << 20));

  // The next window starts where the last ended: idle now.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LT(reader.GetCPUAndMem().cpu_percent, 30);
  block[0] = static_cast<char>(sink);
}

}  // namespace
}  // namespace veloria
