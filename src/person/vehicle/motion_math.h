#ifndef VELORIA_PERSON_VEHICLE_MOTION_MATH_H_
#define VELORIA_PERSON_VEHICLE_MOTION_MATH_H_

// The plain formulas of a vehicle's motion in one step.

#include <algorithm>
#include <cmath>
#include <numbers>

namespace veloria::person {

// Largest angle between a vehicle and its lane during a lane change.
inline constexpr double kMaxLcYaw = std::numbers::pi / 6;

struct SpeedStep {
  double v = 0;   // speed at the end of the step
  double ds = 0;  // distance moved
};

// Constant acceleration `a` from speed `v0` for `dt` seconds; a vehicle that
// would reverse stops where its speed reaches 0 and stays there.
inline SpeedStep IntegrateSpeed(double v0, double a, double dt) {
  const double v = v0 + a * dt;
  if (v < 0) return {0, v0 * v0 / (2 * -a)};
  return {v, dt * (v0 + a * dt / 2)};
}

// The yaw bound of a lane change on a lane of width `w` for a vehicle of
// length `length`: min(pi/6, asin(w / length)), pi/6 when w >= length.
inline double YawBound(double w, double length) {
  if (w >= length) return kMaxLcYaw;
  return std::min(kMaxLcYaw, std::asin(w / length));
}

// The yaw after moving `ds` with steering angle `phi`, at most `bound`.
// Keeping the old yaw instead when the step would pass the bound would
// freeze a change started at 0: with one-second steps every car faster
// than about 3 m/s would never move sideways and would hold both lanes
// until the lane's end.
inline double NextYaw(double old_yaw, double ds, double phi, double length, double bound) {
  const double yaw = old_yaw + ds * std::tan(phi) / (length / 2);
  return std::min(yaw, bound);
}

}  // namespace veloria::person

#endif  // VELORIA_PERSON_VEHICLE_MOTION_MATH_H_
