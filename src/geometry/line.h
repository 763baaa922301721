#ifndef VELORIA_GEOMETRY_LINE_H_
#define VELORIA_GEOMETRY_LINE_H_

#include <cmath>

#include "geometry/point.h"

namespace veloria::geometry {

struct Line {
  Point Start;
  Point End;

  // Signed planar distance of the point's foot from Start along the line,
  // not clamped: negative behind Start, above the length past End.
  double ProjectPointToS(const Point& point) const {
    const double dx = End.X - Start.X;
    const double dy = End.Y - Start.Y;
    return ((point.X - Start.X) * dx + (point.Y - Start.Y) * dy) /
           std::sqrt(dx * dx + dy * dy);
  }
};

inline Line NewLine(const Point& start, const Point& end) { return {start, end}; }

}  // namespace veloria::geometry

#endif  // VELORIA_GEOMETRY_LINE_H_
