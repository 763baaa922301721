#ifndef VELORIA_TOOLS_VELORIA_STEP_PROGRESS_H_
#define VELORIA_TOOLS_VELORIA_STEP_PROGRESS_H_

// The progress line of the stepper, redrawn in place on a terminal:
//   [##########..........]  50%  500/1000 steps  5123 steps/s  Day 0: 00:08:19

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace veloria::step {

std::string ProgressLine(int64_t done, int64_t total, double steps_per_second,
                         const std::optional<std::string>& time);

class ProgressBar {
 public:
  using Clock = std::chrono::steady_clock;

  // Draws only when `enabled` (standard output is a terminal).
  ProgressBar(std::FILE* out, bool enabled) : out_(out), enabled_(enabled) {}

  // Redraws at most every 100 ms, and always for the last step.
  void Update(int64_t done, int64_t total, double steps_per_second,
              const std::optional<std::string>& time);
  // Ends the line so that later output starts on a fresh one.
  void Finish();

 private:
  std::FILE* out_;
  bool enabled_;
  bool drawn_ = false;
  Clock::time_point last_draw_{};
};

}  // namespace veloria::step

#endif  // VELORIA_TOOLS_VELORIA_STEP_PROGRESS_H_
