/*
 * Pins the exact text of the heartbeat line, with measured and with NaN values.
 */
#include "sim/heartbeat.h"

#include <limits>

#include <gtest/gtest.h>

namespace veloria::sim {
namespace {

TEST(HeartbeatTest, SplitsTheTimeOfDayAndPrintsUnmeasuredValuesAsNaN) {
  // 3725.5 s is 1 h + 2 min + 5.5 s.
  EXPECT_EQ(HeartbeatLine(0, 100, 3725.5, "persons", "lanes", {12.345, 3.5 * 1024 * 1024}),
            "DAY 0 STEP: 100(1:2:5.50) persons lanes CPU: 12.35 MEM: 3.50MB");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The seconds are rounded after the split, so 59.999 prints as 60.00.
  EXPECT_EQ(HeartbeatLine(1, 200, 59.999, "", "", {nan, nan}),
            "DAY 1 STEP: 200(0:0:60.00)   CPU: NaN MEM: NaNMB");
}

}  // namespace
}  // namespace veloria::sim
