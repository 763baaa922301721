/*
 * Gives the geometry tests a readable printout of points and a matcher that compares them within a
 * tolerance.
 */
#ifndef VELORIA_TESTS_GEOMETRY_POINT_MATCHERS_H_
#define VELORIA_TESTS_GEOMETRY_POINT_MATCHERS_H_

#include <cmath>
#include <ostream>

#include <gmock/gmock.h>

#include "geometry/point.h"

namespace veloria::geometry {

// Lets failure messages show coordinates instead of raw bytes.
inline void PrintTo(const Point& p, std::ostream* os) {
  *os << "(" << p.X << ", " << p.Y << ", " << p.Z << ")";
}

// The tolerance applies to each axis by itself and includes its bound; a NaN coordinate does not
// match.
MATCHER_P2(PointNear, expected, tolerance,
           ::testing::PrintToString(expected)) {
  return std::fabs(arg.X - expected.X) <= tolerance &&
         std::fabs(arg.Y - expected.Y) <= tolerance &&
         std::fabs(arg.Z - expected.Z) <= tolerance;
}

}  // namespace veloria::geometry

#endif  // VELORIA_TESTS_GEOMETRY_POINT_MATCHERS_H_
