#include "sim/step_ticker.h"

#include <thread>

#include <gtest/gtest.h>

namespace veloria::sim {
namespace {

using namespace std::chrono_literals;
using Clock = StepTicker::Clock;

TEST(StepTickerTest, KeepsTheRhythmAndDoesNotMakeUpMissedTicks) {
  const auto start = Clock::now();
  StepTicker ticker(50ms, start);

  ticker.Wait();  // first tick at +50 ms
  EXPECT_GE(Clock::now() - start, 50ms);

  // A step that runs over three periods: one tick is waiting, the rest are
  // dropped.
  std::this_thread::sleep_until(start + 210ms);
  const auto before = Clock::now();
  ticker.Wait();
  EXPECT_LT(Clock::now() - before, 20ms);
  ticker.Wait();  // the next one in the rhythm: +250 ms
  EXPECT_GE(Clock::now() - start, 250ms);
  EXPECT_LT(Clock::now() - start, 290ms);
}

}  // namespace
}  // namespace veloria::sim
