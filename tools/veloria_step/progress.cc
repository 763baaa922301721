/*
 * Formats progress as one text line and redraws it in place; drawn_ tells Finish whether a line is
 * still open.
 */
#include "progress.h"

#include <algorithm>

#include <fmt/format.h>

namespace veloria::step {

std::string ProgressLine(int64_t done, int64_t total, double steps_per_second,
                         const std::optional<std::string>& time) {
  constexpr int kWidth = 20;
  // The clamp keeps both repeat counts below from going negative, even if done exceeds total; a
  // total of zero shows as complete.
  const double fraction = total > 0 ? std::clamp(double(done) / double(total), 0.0, 1.0) : 1.0;
  // Truncates: 999 of 1000 fills 19 of 20 cells and shows 99%.
  const int filled = static_cast<int>(fraction * kWidth);
  std::string line = fmt::format("[{}{}] {:3}%  {}/{} steps  {:.0f} steps/s",
                                 std::string(filled, '#'), std::string(kWidth - filled, '.'),
                                 static_cast<int>(fraction * 100), done, total, steps_per_second);
  if (time) line += "  " + *time;
  return line;
}

void ProgressBar::Update(int64_t done, int64_t total, double steps_per_second,
                         const std::optional<std::string>& time) {
  if (!enabled_) return;
  const auto now = Clock::now();
  // A skipped call leaves last_draw_ alone, so the 100 ms run from the last line drawn.
  if (drawn_ && done < total && now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_draw_ = now;
  drawn_ = true;
  // "\r" returns to the start of the line, "\x1b[K" clears what is left of
  // a longer previous line.
  fmt::print(out_, "\r{}\x1b[K", ProgressLine(done, total, steps_per_second, time));
  std::fflush(out_);
}

void ProgressBar::Finish() {
  if (!enabled_ || !drawn_) return;
  std::fputc('\n', out_);
  std::fflush(out_);
  // Makes a repeated Finish do nothing and lets the next Update draw at once.
  drawn_ = false;
}

}  // namespace veloria::step
