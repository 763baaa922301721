#include "geometry/polygon.h"

#include <cmath>

#include "base/panic.h"
#include "geometry/math_util.h"

namespace veloria::geometry {
namespace {

// Sign with tolerance: values within EPS of zero count as zero.
int Dcmp(double x) {
  if (std::fabs(x) < mathutil::EPS) {
    return 0;
  }
  return x < 0 ? -1 : 1;
}

}  // namespace

// Crossing-number test. Points on (or within EPS of) the boundary are
// outside. The closing duplicate ring[n-1] is never read: edge 0 pairs
// ring[0] with ring[n-2], and edge i > 0 pairs ring[i] with ring[i-1].
bool Point::InPolygon2D(std::span<const Point> ring) const {
  const size_t n = ring.size();
  if (n < 2) {
    return false;
  }
  bool inside = false;
  for (size_t i = 0; i + 1 < n; ++i) {
    const size_t j = i == 0 ? n - 2 : i - 1;
    const Point a = ring[i].Sub(*this);
    const Point b = ring[j].Sub(*this);
    if (Dcmp(a.Cross2D(b)) == 0 && Dcmp(a.Dot(b)) <= 0) {
      return false;
    }
    if ((Dcmp(a.Y) > 0) != (Dcmp(b.Y) > 0)) {
      const double x = X - ring[i].X - (Y - ring[i].Y) *
                                           (ring[i].X - ring[j].X) /
                                           (ring[i].Y - ring[j].Y);
      if (Dcmp(x) < 0) {
        inside = !inside;
      }
    }
  }
  return inside;
}

Point GetPolygonCentroid2D(std::span<const Point> polygon) {
  const size_t n = polygon.size();
  if (n == 0) {
    Panic("GetPolygonCentroid2D: the polygon has no points");
  }
  if (n == 1) {
    return polygon[0];
  }
  double area = 0;
  double rx = 0;
  double ry = 0;
  auto accumulate = [&](const Point& p, const Point& q) {
    const double c = p.X * q.Y - p.Y * q.X;
    area += c;
    rx += c * (p.X + q.X);
    ry += c * (p.Y + q.Y);
  };
  for (size_t i = 0; i + 1 < n; ++i) {
    accumulate(polygon[i], polygon[i + 1]);
  }
  accumulate(polygon[n - 1], polygon[0]);
  return {rx / (3 * area), ry / (3 * area), 0};
}

}  // namespace veloria::geometry
