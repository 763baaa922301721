#include "step_plan.h"

namespace veloria::step {

StepPlan::StepPlan(const core::ControlConfig& control)
    : total_(core::BarrierStepsOfRun(control)), clock_(core::Clock::FromStep(control.step)) {}

std::optional<std::string> StepPlan::TimeAfter(int64_t done) const {
  if (!clock_) return std::nullopt;
  core::Clock clock = *clock_;
  clock.Day = 0;
  // The first barrier step comes before any step is processed; the n-th
  // (n >= 2) follows the (n - 1)-th processed step of the run.
  if (done >= 2) {
    const int64_t per_day = core::StepsPerDay(clock);
    const int64_t processed = done - 1;
    clock.Day = static_cast<int32_t>((processed - 1) / per_day);
    clock.InternalStep = clock.START_STEP + static_cast<int32_t>((processed - 1) % per_day + 1);
  }
  clock.T = clock.InternalStep * clock.DT;
  return clock.String();
}

}  // namespace veloria::step
