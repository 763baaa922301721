#ifndef VELORIA_GEOMETRY_POINT_H_
#define VELORIA_GEOMETRY_POINT_H_

// `Point` is the coordinate of everything on the map: X, Y in the projected
// ground plane and Z the height, all in metres. Angles are radians,
// counter-clockwise from +X. Functions named ...2D ignore Z.

#include <array>
#include <cmath>
#include <span>

namespace veloria::geometry {

struct Point;

// Element 0 is the minimum corner, element 1 the maximum; only X and Y count.
using BBox = std::array<Point, 2>;

struct Point {
  double X = 0;
  double Y = 0;
  double Z = 0;

  Point Add(const Point& b) const { return {X + b.X, Y + b.Y, Z + b.Z}; }
  Point Sub(const Point& b) const { return {X - b.X, Y - b.Y, Z - b.Z}; }
  Point Scale(double k) const { return {k * X, k * Y, k * Z}; }

  double SquareLength() const { return X * X + Y * Y + Z * Z; }
  double Length() const { return std::sqrt(SquareLength()); }
  double SquareLength2D() const { return X * X + Y * Y; }
  double Length2D() const { return std::sqrt(SquareLength2D()); }

  double Angle2D() const { return std::atan2(Y, X); }
  // Climb angle of the vector above the ground plane.
  double Pitch() const { return std::atan2(Z, std::hypot(X, Y)); }

  double Dot(const Point& b) const { return X * b.X + Y * b.Y + Z * b.Z; }
  double Dot3D(const Point& b) const { return Dot(b); }
  double Dot2D(const Point& b) const { return X * b.X + Y * b.Y; }
  double Cross2D(const Point& b) const { return X * b.Y - b.X * Y; }
  Point Cross(const Point& b) const {
    return {Y * b.Z - Z * b.Y, Z * b.X - X * b.Z, X * b.Y - Y * b.X};
  }
  Point Cross3D(const Point& b) const { return Cross(b); }

  // Counter-clockwise about the Z axis.
  Point Rotate(double rad) const {
    const double c = std::cos(rad);
    const double s = std::sin(rad);
    return {X * c - Y * s, X * s + Y * c, Z};
  }

  // The zero vector has no direction and stays zero rather than turning NaN.
  Point Unit() const {
    const double length = Length();
    if (length == 0) {
      return {};
    }
    return {X / length, Y / length, Z / length};
  }

  void MoveDirection2D(double rad, double distance) {
    X += distance * std::cos(rad);
    Y += distance * std::sin(rad);
  }
  void MoveVector(const Point& v, double scale) {
    X += v.X * scale;
    Y += v.Y * scale;
    Z += v.Z * scale;
  }

  // The point as a two-dimensional vector, for k-d trees.
  static constexpr int Dimensions() { return 2; }
  double Dimension(int i) const { return i == 0 ? X : Y; }

  // Strictly inside: a point on the box's edge is outside.
  bool InBBox2D(const BBox& bbox) const;
  // Defined in polygon.cc with the other ring functions.
  bool InPolygon2D(std::span<const Point> ring) const;

  friend bool operator==(const Point&, const Point&) = default;
};

inline bool Point::InBBox2D(const BBox& bbox) const {
  return bbox[0].X < X && X < bbox[1].X && bbox[0].Y < Y && Y < bbox[1].Y;
}

inline double SquareDistance(const Point& a, const Point& b) {
  return a.Sub(b).SquareLength();
}
inline double Distance(const Point& a, const Point& b) {
  return std::sqrt(SquareDistance(a, b));
}
inline double SquareDistance2D(const Point& a, const Point& b) {
  const double dx = a.X - b.X;
  const double dy = a.Y - b.Y;
  return dx * dx + dy * dy;
}
inline double Distance2D(const Point& a, const Point& b) {
  return std::sqrt(SquareDistance2D(a, b));
}
inline double Dot(const Point& a, const Point& b) { return a.Dot(b); }
inline double Cross2D(const Point& a, const Point& b) { return a.Cross2D(b); }

// Linear interpolation; k outside [0, 1] extrapolates on purpose.
inline Point Blend(const Point& start, const Point& end, double k) {
  return {start.X * (1 - k) + end.X * k, start.Y * (1 - k) + end.Y * k,
          start.Z * (1 - k) + end.Z * k};
}

}  // namespace veloria::geometry

#endif  // VELORIA_GEOMETRY_POINT_H_
