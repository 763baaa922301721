#ifndef VELORIA_SIM_STEP_TICKER_H_
#define VELORIA_SIM_STEP_TICKER_H_

// Paces the step loop: ticks come at start + k * period, and `Wait` returns
// at the next tick not yet taken. Ticks that passed while a step ran long
// are not made up: at most one is kept, so a late step is followed by one
// immediate return and then the regular rhythm again.

#include <chrono>
#include <cstdint>

namespace veloria::sim {

class StepTicker {
 public:
  using Clock = std::chrono::steady_clock;

  explicit StepTicker(Clock::duration period, Clock::time_point start = Clock::now())
      : period_(period > Clock::duration::zero() ? period : Clock::duration(1)), start_(start) {}

  // Sleeps until `Take(now)`.
  void Wait();
  // Takes the next tick as seen at `now` and returns when it comes: `now`
  // itself when a tick passed that was not taken yet.
  Clock::time_point Take(Clock::time_point now);

 private:
  Clock::duration period_;
  Clock::time_point start_;
  int64_t taken_ = 0;  // index of the last tick taken
};

}  // namespace veloria::sim

#endif  // VELORIA_SIM_STEP_TICKER_H_
