#include "sim/step_ticker.h"

#include <thread>

namespace veloria::sim {

void StepTicker::Wait() {
  const int64_t passed = (Clock::now() - start_) / period_;
  if (passed > taken_) {
    // The newest tick that passed is the one kept; older ones were dropped.
    taken_ = passed;
    return;
  }
  ++taken_;
  std::this_thread::sleep_until(start_ + taken_ * period_);
}

}  // namespace veloria::sim
