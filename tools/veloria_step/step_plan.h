#ifndef VELORIA_TOOLS_VELORIA_STEP_STEP_PLAN_H_
#define VELORIA_TOOLS_VELORIA_STEP_STEP_PLAN_H_

// How many barrier steps a run takes and what simulated time each reaches.

#include <cstdint>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/config.h"

namespace veloria::step {

class StepPlan {
 public:
  // A bare count: no simulated time is known.
  explicit StepPlan(int64_t total) : total_(total) {}
  // The run of `control`: one step before the first day, then one after
  // each processed step.
  explicit StepPlan(const core::ControlConfig& control);

  int64_t total() const { return total_; }
  void set_total(int64_t total) { total_ = total; }

  // "Day 0: 00:00:09" for the clock of the step the simulator has finished
  // when `done` barrier steps are complete; nothing without a configuration.
  std::optional<std::string> TimeAfter(int64_t done) const;

 private:
  int64_t total_;
  std::optional<core::Clock> clock_;
};

}  // namespace veloria::step

#endif  // VELORIA_TOOLS_VELORIA_STEP_STEP_PLAN_H_
