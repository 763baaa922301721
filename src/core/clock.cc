/*
 * Turns the configured external steps into internal ones and counts the steps of a day and of a
 * run.
 */
#include "core/clock.h"

#include <algorithm>

#include <fmt/format.h>

namespace veloria::core {

// Start 10, total 100, interval 1 and subloop 2 give DT 0.5, steps 20 to 220 and T 10.
Clock Clock::FromStep(const StepConfig& step) {
  Clock clock;
  const int32_t s = step.Subloop();
  clock.SUBLOOP = s;
  clock.DT = step.interval / s;
  clock.START_STEP = s * step.start;
  clock.END_STEP = s * (step.start + step.total);
  clock.InternalStep = clock.START_STEP;
  clock.T = clock.START_STEP * clock.DT;
  return clock;
}

std::string Clock::String() const {
  const int64_t seconds = static_cast<int64_t>(T);
  const int64_t hours = seconds / 3600;
  const int64_t minutes = (seconds - hours * 3600) / 60;
  return fmt::format("Day {}: {:02}:{:02}:{:02}", Day, hours, minutes,
                     seconds - hours * 3600 - minutes * 60);
}

int64_t StepsPerDay(const Clock& clock) {
  // Widened before subtracting, so the difference cannot overflow; 20 to 220 gives 199.
  return std::max<int64_t>(1, int64_t{clock.END_STEP} - clock.START_STEP - 1);
}

int64_t BarrierStepsOfRun(const ControlConfig& control) {
  const int64_t days = control.day.value_or(1);
  if (days <= 0) return 0;
  // Two days of 199 steps give 399.
  return 1 + days * StepsPerDay(Clock::FromStep(control.step));
}

}  // namespace veloria::core
