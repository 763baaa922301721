#include "core/clock.h"

#include <gtest/gtest.h>

namespace veloria::core {
namespace {

StepConfig Step(int32_t start, int32_t total, double interval, std::optional<int32_t> subloop) {
  StepConfig step;
  step.start = start;
  step.total = total;
  step.interval = interval;
  step.subloop = subloop;
  return step;
}

TEST(ClockTest, CountsInternalStepsOfSubloops) {
  Clock clock = Clock::FromStep(Step(100, 10, 1, 5));
  EXPECT_EQ(clock.Day, -1);
  EXPECT_DOUBLE_EQ(clock.DT, 0.2);
  EXPECT_EQ(clock.SUBLOOP, 5);
  EXPECT_EQ(clock.START_STEP, 500);
  EXPECT_EQ(clock.END_STEP, 550);
  EXPECT_EQ(clock.InternalStep, 500);
  EXPECT_DOUBLE_EQ(clock.T, 100);
  EXPECT_EQ(clock.ExternalStartStep(), 100);

  clock.InternalStep = 504;
  EXPECT_EQ(clock.ExternalStep(), 100);
  EXPECT_FALSE(clock.NoInSubloop());
  clock.InternalStep = 505;
  EXPECT_EQ(clock.ExternalStep(), 101);
  EXPECT_TRUE(clock.NoInSubloop());

  Clock plain = Clock::FromStep(Step(0, 10, 1, std::nullopt));
  EXPECT_EQ(plain.SUBLOOP, 1);
  EXPECT_EQ(plain.END_STEP, 10);
}

TEST(ClockTest, TextShowsDayAndWholeTimeOfDay) {
  Clock clock;
  clock.Day = 2;
  clock.T = 3725.9;
  EXPECT_EQ(clock.String(), "Day 2: 01:02:05");
  clock.T = 90061;  // past one day of seconds: hours keep counting
  EXPECT_EQ(clock.String(), "Day 2: 25:01:01");
}

TEST(ClockTest, BarrierStepsOfARun) {
  const struct {
    std::optional<int32_t> days;
    StepConfig step;
    int64_t per_day;
    int64_t barrier_steps;
  } kCases[] = {
      {std::nullopt, Step(0, 10, 1, 1), 9, 10},  // steps 1..9, close at the 10th barrier step
      {1, Step(100, 10, 1, 5), 49, 50},          // internal steps 501..549
      {1, Step(0, 0, 1, 1), 1, 2},               // a day processes at least one step
      {1, Step(0, 1, 1, 1), 1, 2},
      {3, Step(0, 3, 1, 1), 2, 7},               // the first step comes once per run
      {0, Step(0, 10, 1, 1), 9, 0},              // no day runs
      {-1, Step(0, 10, 1, 1), 9, 0},
  };
  for (const auto& c : kCases) {
    ControlConfig control;
    control.day = c.days;
    control.step = c.step;
    EXPECT_EQ(StepsPerDay(Clock::FromStep(c.step)), c.per_day);
    EXPECT_EQ(BarrierStepsOfRun(control), c.barrier_steps)
        << "days " << c.days.value_or(1) << " total " << c.step.total;
  }
}

}  // namespace
}  // namespace veloria::core
