/*
 * Derives running planar lengths and per-segment angles from a point sequence, and projects points
 * back onto it. The projection needs those lengths: it scans for the nearest segment, then adds
 * the foot's offset to that segment's starting length.
 */
#include "geometry/polyline.h"

#include <cmath>

#include "base/panic.h"

namespace veloria::geometry {

std::vector<double> GetPolylineLengths2D(std::span<const Point> line) {
  if (line.empty()) {
    Panic("GetPolylineLengths2D: the polyline has no points");
  }
  std::vector<double> lengths(line.size());
  lengths[0] = 0;
  for (size_t i = 1; i < line.size(); ++i) {
    lengths[i] = lengths[i - 1] + Distance2D(line[i - 1], line[i]);
  }
  return lengths;
}

std::vector<PolylineDirection> GetPolylineDirections(
    std::span<const Point> line) {
  if (line.empty()) {
    Panic("GetPolylineDirections: the polyline has no points");
  }
  // The empty check must come first: size() - 1 is unsigned and would wrap to a huge count.
  std::vector<PolylineDirection> directions(line.size() - 1);
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    const Point d = line[i + 1].Sub(line[i]);
    directions[i] = {d.Angle2D(), d.Pitch()};
  }
  return directions;
}

double GetClosestPolylineSToPoint2D(std::span<const Point> line,
                                    std::span<const double> line_lengths,
                                    const Point& point) {
  if (line.size() < 2) {
    Panicf(
        "GetClosestPolylineSToPoint2D: the polyline has {} points, at least 2 "
        "are needed",
        line.size());
  }
  if (line_lengths.size() != line.size()) {
    Panicf(
        "GetClosestPolylineSToPoint2D: {} lengths for a polyline of {} points",
        line_lengths.size(), line.size());
  }
  // When all points coincide, every distance is NaN, so index stays 0 and the result is 0.
  double min_distance = 1e99;
  size_t index = 0;
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    const double distance = GetDistanceToLine2D(line[i], line[i + 1], point);
    if (distance < min_distance) {
      min_distance = distance;
      index = i;
    }
  }
  const double s_local =
      GetClosestLineSToPoint2D(line[index], line[index + 1], point);
  // With points (0,0), (3,4), (3,10) and lengths 0, 5, 11, the point (4,7) gives 5 + 3 = 8. The
  // clamp stops rounding from passing the segment's end.
  return std::clamp(line_lengths[index] + s_local, line_lengths[index],
                    line_lengths[index + 1]);
}

}  // namespace veloria::geometry
