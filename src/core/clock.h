#ifndef VELORIA_CORE_CLOCK_H_
#define VELORIA_CORE_CLOCK_H_

// The simulation clock. A day runs in internal steps of `DT` seconds;
// `SUBLOOP` internal steps make one external step, the unit in which the
// configuration counts (`control.step`) and in which outputs are written.
// Within a day `InternalStep` runs from `START_STEP` (the initial state) up
// to `END_STEP` - 1, and `T` = `InternalStep` * `DT`.

#include <cstdint>
#include <string>

#include "core/config.h"

namespace veloria::core {

struct Clock {
  int32_t Day = -1;  // -1 before the first day
  double DT = 0;
  int32_t SUBLOOP = 1;
  int32_t START_STEP = 0;
  int32_t END_STEP = 0;
  double T = 0;
  int32_t InternalStep = 0;

  // From start a, total n, interval i and subloop s (1 when absent):
  // DT = i / s, START_STEP = s * a, END_STEP = s * (a + n).
  static Clock FromStep(const StepConfig& step);

  int32_t ExternalStep() const { return InternalStep / SUBLOOP; }
  int32_t ExternalStartStep() const { return START_STEP / SUBLOOP; }
  // Whether the current step ends an external step.
  bool NoInSubloop() const { return InternalStep % SUBLOOP == 0; }

  // "Day 0: 01:02:05".
  std::string String() const;
};

// Internal steps one day processes: START_STEP + 1 to END_STEP - 1, and at
// least one.
int64_t StepsPerDay(const Clock& clock);

// Barrier steps a whole run takes with `control`: one before the first day,
// then one after each processed step; none when no day runs. A partner that
// drives the barrier takes exactly this many, closing on the last.
int64_t BarrierStepsOfRun(const ControlConfig& control);

}  // namespace veloria::core

#endif  // VELORIA_CORE_CLOCK_H_
