#ifndef VELORIA_GEOMETRY_MATH_UTIL_H_
#define VELORIA_GEOMETRY_MATH_UTIL_H_

#include <concepts>
#include <limits>

namespace veloria::mathutil {

// Tolerance of every sign test on coordinates (metres, or square metres for
// cross and dot products).
inline constexpr double EPS = 1e-4;

// Stands for "no limit" or "no obstacle" throughout the simulator.
inline constexpr double INF = std::numeric_limits<double>::infinity();

template <std::integral T>
constexpr T Abs(T value) {
  return value < 0 ? -value : value;
}

}  // namespace veloria::mathutil

#endif  // VELORIA_GEOMETRY_MATH_UTIL_H_
