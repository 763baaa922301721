#ifndef VELORIA_GEOMETRY_RECT_H_
#define VELORIA_GEOMETRY_RECT_H_

// `Rect` is an oriented rectangle such as a vehicle's footprint. Its corners
// are cached by `ComputeCorners` and not refreshed when the fields change:
// the overlap tests read the cache, and a rectangle whose corners were never
// computed overlaps nothing.

#include <array>
#include <cmath>
#include <numbers>
#include <span>

#include "geometry/circle.h"
#include "geometry/point.h"

namespace veloria::geometry {

class Rect {
 public:
  Rect() = default;
  // Leaves the corners uncomputed.
  Rect(const Point& center, double length, double width, double yaw)
      : Center(center), Length(length), Width(width), Yaw(yaw) {}

  // Centres of the front and rear edges, at the centre's height.
  Point Head() const { return Center.Add(HalfLengthVector()); }
  Point Tail() const { return Center.Sub(HalfLengthVector()); }

  // Fills the corners front-left, front-right, rear-right, rear-left (seen
  // facing along Yaw), at the centre's height, replacing earlier ones.
  void ComputeCorners() {
    const Point half_length = HalfLengthVector();
    const double across = Yaw + std::numbers::pi / 2;
    const Point half_width{Width / 2 * std::cos(across),
                           Width / 2 * std::sin(across), 0};
    const Point front = Center.Add(half_length);
    const Point rear = Center.Sub(half_length);
    corners_ = {front.Add(half_width), front.Sub(half_width),
                rear.Sub(half_width), rear.Add(half_width)};
    has_corners_ = true;
  }

  // Empty until `ComputeCorners` has run.
  std::span<const Point> Corners() const {
    return {corners_.data(), has_corners_ ? corners_.size() : 0};
  }

  // Planar and inclusive: a point on the edge is contained.
  bool ContainsPoint(const Point& p) const {
    const Point local = p.Sub(Center).Rotate(-Yaw);
    return -Length / 2 <= local.X && local.X <= Length / 2 &&
           -Width / 2 <= local.Y && local.Y <= Width / 2;
  }

  bool OverlapWithCircle(const Circle& c) const;

  // Separating-axis test on the axes of both rectangles; touching counts as
  // overlapping.
  bool OverlapWithRect(const Rect& other) const;

  Point Center;
  double Length = 0;  // along the heading
  double Width = 0;   // across the heading
  double Yaw = 0;     // heading, radians

 private:
  Point HalfLengthVector() const {
    return {Length / 2 * std::cos(Yaw), Length / 2 * std::sin(Yaw), 0};
  }

  std::array<Point, 4> corners_{};
  bool has_corners_ = false;
};

// The rectangle whose front edge is centred on `head`, on the ground (Z = 0),
// with its corners computed.
Rect NewRectByHead(const Point& head, double length, double width, double yaw);

}  // namespace veloria::geometry

#endif  // VELORIA_GEOMETRY_RECT_H_
