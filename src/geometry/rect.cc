#include "geometry/rect.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace veloria::geometry {
namespace {

struct Interval {
  double min;
  double max;
};

// The shadow of the corners on the axis; no corners give the empty interval
// [+inf, -inf], which every separation check rejects.
Interval ProjectToVector(std::span<const Point> corners, const Point& axis) {
  const Point unit = axis.Unit();
  Interval shadow{std::numeric_limits<double>::infinity(),
                  -std::numeric_limits<double>::infinity()};
  for (const Point& corner : corners) {
    const double d = corner.Dot(unit);
    shadow.min = std::min(shadow.min, d);
    shadow.max = std::max(shadow.max, d);
  }
  return shadow;
}

// Nearest point of segment [a, b] to p in 3-D. A degenerate segment gives
// NaN, which no circle contains; its end points are tested as corners anyway.
Point NearestOnSegment(const Point& a, const Point& b, const Point& p) {
  const Point d = b.Sub(a);
  const double t = std::clamp(p.Sub(a).Dot(d) / d.Dot(d), 0.0, 1.0);
  return a.Add(d.Scale(t));
}

}  // namespace

bool Rect::OverlapWithCircle(const Circle& c) const {
  if (ContainsPoint(c.Center)) {
    return true;
  }
  const std::span<const Point> corners = Corners();
  for (const Point& corner : corners) {
    if (c.ContainsPoint(corner)) {
      return true;
    }
  }
  for (size_t i = 0; i < corners.size(); ++i) {
    const Point& next = corners[(i + 1) % corners.size()];
    if (c.ContainsPoint(NearestOnSegment(corners[i], next, c.Center))) {
      return true;
    }
  }
  return false;
}

bool Rect::OverlapWithRect(const Rect& other) const {
  const double a = Yaw + std::numbers::pi / 2;
  const double b = other.Yaw + std::numbers::pi / 2;
  const std::array<Point, 4> axes = {
      Point{std::cos(Yaw), std::sin(Yaw), 0}, Point{std::cos(a), std::sin(a), 0},
      Point{std::cos(other.Yaw), std::sin(other.Yaw), 0},
      Point{std::cos(b), std::sin(b), 0}};
  for (const Point& axis : axes) {
    const Interval mine = ProjectToVector(Corners(), axis);
    const Interval theirs = ProjectToVector(other.Corners(), axis);
    if (mine.max < theirs.min || mine.min > theirs.max) {
      return false;
    }
  }
  return true;
}

Rect NewRectByHead(const Point& head, double length, double width, double yaw) {
  Rect rect({head.X - length / 2 * std::cos(yaw),
             head.Y - length / 2 * std::sin(yaw), 0},
            length, width, yaw);
  rect.ComputeCorners();
  return rect;
}

}  // namespace veloria::geometry
