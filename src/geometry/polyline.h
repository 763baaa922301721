#ifndef VELORIA_GEOMETRY_POLYLINE_H_
#define VELORIA_GEOMETRY_POLYLINE_H_

// A polyline is a sequence of points; segment i runs from point i to point
// i + 1. Lengths and projections are planar so that a lane's length is its
// length on the map, whatever its slope.

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "geometry/point.h"

namespace veloria::geometry {

// Heading and climb of one polyline segment.
struct PolylineDirection {
  double Direction = 0;  // atan2(dy, dx), in (-pi, pi]
  double Pitch = 0;      // atan2(dz, planar length)
};

// Planar distance along the segment of the point's foot, clamped to the
// segment. A zero-length segment has only one point to offer, at 0.
inline double GetClosestLineSToPoint2D(const Point& line_start,
                                       const Point& line_end,
                                       const Point& point) {
  const double dx = line_end.X - line_start.X;
  const double dy = line_end.Y - line_start.Y;
  const double length = std::sqrt(dx * dx + dy * dy);
  if (length == 0) {
    return 0;
  }
  const double s =
      ((point.X - line_start.X) * dx + (point.Y - line_start.Y) * dy) / length;
  return std::clamp(s, 0.0, length);
}

// Planar distance from the point to the nearest point of the segment. A
// zero-length segment gives NaN (std::clamp passes NaN through), which no
// "closer than" comparison ever picks.
inline double GetDistanceToLine2D(const Point& line_start,
                                  const Point& line_end, const Point& point) {
  const double dx = line_end.X - line_start.X;
  const double dy = line_end.Y - line_start.Y;
  const double px = point.X - line_start.X;
  const double py = point.Y - line_start.Y;
  const double ratio =
      std::clamp((px * dx + py * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  const double ex = px - dx * ratio;
  const double ey = py - dy * ratio;
  return std::sqrt(ex * ex + ey * ey);
}

// Cumulative planar lengths, one per point, starting at 0.
// Stops the process on an empty polyline.
std::vector<double> GetPolylineLengths2D(std::span<const Point> line);

// One entry per segment (none for a single point).
// Stops the process on an empty polyline.
std::vector<PolylineDirection> GetPolylineDirections(
    std::span<const Point> line);

// Arc length (planar) of the point of `line` closest to `point`; of equally
// close segments the earlier wins. `line_lengths` must be
// GetPolylineLengths2D(line). Stops the process on fewer than two points or
// when the two lists differ in size.
double GetClosestPolylineSToPoint2D(std::span<const Point> line,
                                    std::span<const double> line_lengths,
                                    const Point& point);

}  // namespace veloria::geometry

#endif  // VELORIA_GEOMETRY_POLYLINE_H_
