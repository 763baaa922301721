/*
 * Pins the run directory path: the output path with repeated slashes and dot segments resolved,
 * then the start as local date and time, then the job name.
 */
#include "core/run_directory.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace veloria::core {
namespace {

TEST(RunDirectoryTest, NamesTheDirectoryAfterLocalStartTimeAndJob) {
  // 2024-05-01 07:03:09 in the process's local time zone.
  std::tm local{};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 4;
  local.tm_mday = 1;
  local.tm_hour = 7;
  local.tm_min = 3;
  local.tm_sec = 9;
  // With -1, mktime itself works out whether daylight saving applies, so 7 stays the local hour in
  // the zone at hand.
  local.tm_isdst = -1;
  const std::time_t start = std::mktime(&local);

  const struct {
    const char* output;
    const char* path;
  } kCases[] = {
      {"log/", "log/20240501-070309-job0"},
      {"log", "log/20240501-070309-job0"},
      {"out//runs///", "out/runs/20240501-070309-job0"},
      {"./a/../log", "log/20240501-070309-job0"},
      {"/tmp/x/", "/tmp/x/20240501-070309-job0"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(RunDirectoryPath(c.output, start, "job0"), c.path) << c.output;
  }
}

}  // namespace
}  // namespace veloria::core
