#ifndef VELORIA_GEOMETRY_CIRCLE_H_
#define VELORIA_GEOMETRY_CIRCLE_H_

#include "geometry/point.h"

namespace veloria::geometry {

struct Circle {
  Point Center;
  double Radius = 0;  // metres

  // Open disc (ball, since Z counts): a point on the rim is outside.
  bool ContainsPoint(const Point& p) const {
    return SquareDistance(Center, p) < Radius * Radius;
  }
};

}  // namespace veloria::geometry

#endif  // VELORIA_GEOMETRY_CIRCLE_H_
