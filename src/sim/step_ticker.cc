#include "sim/step_ticker.h"

#include <thread>

namespace veloria::sim {

void StepTicker::Wait() { std::this_thread::sleep_until(Take(Clock::now())); }

StepTicker::Clock::time_point StepTicker::Take(Clock::time_point now) {
  const int64_t passed = (now - start_) / period_;
  if (passed > taken_) {
    // The newest tick that passed is the one kept; older ones were dropped.
    taken_ = passed;
    return now;
  }
  ++taken_;
  return start_ + taken_ * period_;
}

}  // namespace veloria::sim
