#ifndef VELORIA_ROUTING_TIME_SLICE_H_
#define VELORIA_ROUTING_TIME_SLICE_H_

// The router prices the day in 288 slices of 300 seconds: driving costs may
// differ from slice to slice, walking and transfers cost the same all day.

#include <algorithm>
#include <cmath>

namespace veloria::routing {

inline constexpr int kTimeSlices = 288;
inline constexpr double kTimeSliceSeconds = 300;

// The slice of a time of day in seconds: the integer part of time / 300,
// clamped to the day (every time from 86100 s on is the last slice, every
// negative time the first). NaN counts as the first slice.
inline int TimeToSlice(double time) {
  const double slice = std::trunc(time / kTimeSliceSeconds);
  if (!(slice > 0)) return 0;
  return slice >= kTimeSlices - 1 ? kTimeSlices - 1 : static_cast<int>(slice);
}

}  // namespace veloria::routing

#endif  // VELORIA_ROUTING_TIME_SLICE_H_
