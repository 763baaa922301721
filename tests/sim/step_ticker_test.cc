#include "sim/step_ticker.h"

#include <gtest/gtest.h>

namespace veloria::sim {
namespace {

using namespace std::chrono_literals;
using Clock = StepTicker::Clock;

TEST(StepTickerTest, KeepsTheRhythmAndDoesNotMakeUpMissedTicks) {
  const Clock::time_point start{};
  StepTicker ticker(50ms, start);

  EXPECT_EQ(ticker.Take(start + 5ms), start + 50ms);
  EXPECT_EQ(ticker.Take(start + 60ms), start + 100ms);
  // A step that ran over three periods: the newest passed tick is taken at
  // once, the older ones are dropped...
  EXPECT_EQ(ticker.Take(start + 210ms), start + 210ms);
  // ...and the rhythm goes on from there.
  EXPECT_EQ(ticker.Take(start + 215ms), start + 250ms);
  EXPECT_EQ(ticker.Take(start + 250ms), start + 300ms);
}

TEST(StepTickerTest, WaitSleepsUntilTheTick) {
  const auto start = Clock::now();
  StepTicker ticker(30ms, start);
  ticker.Wait();
  ticker.Wait();
  EXPECT_GE(Clock::now() - start, 60ms);
}

}  // namespace
}  // namespace veloria::sim
