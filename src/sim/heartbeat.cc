/*
 * Formats one progress line, splitting the simulated time into clock fields and the memory bytes
 * into MB.
 */
#include "sim/heartbeat.h"

#include <cmath>

#include <fmt/format.h>

namespace veloria::sim {
namespace {

std::string TwoDecimals(double value) {
  // Handled apart because fmt would print a lower-case "nan".
  if (std::isnan(value)) return "NaN";
  return fmt::format("{:.2f}", value);
}

}  // namespace

std::string HeartbeatLine(int32_t day, int32_t step, double t, std::string_view persons,
                          std::string_view lanes, const CpuAndMem& usage) {
  // For t = 3725.5 this gives h = 1, m = 2 and s = 5.5, printed as 1:2:5.50.
  const int64_t seconds = static_cast<int64_t>(t);
  const int64_t h = seconds / 3600;
  const int64_t m = (seconds - 3600 * h) / 60;
  const double s = t - static_cast<double>(3600 * h + 60 * m);
  return fmt::format("DAY {} STEP: {}({}:{}:{:.2f}) {} {} CPU: {} MEM: {}MB", day, step, h, m, s,
                     persons, lanes, TwoDecimals(usage.cpu_percent),
                     TwoDecimals(usage.mem_bytes / 1024 / 1024));
}

}  // namespace veloria::sim
