/*
 * Tests the geometry types against values worked out by hand: points and their vector arithmetic,
 * bounding boxes, conversion from protobuf records, projection onto a line and containment in a
 * circle. Whole-number arithmetic is compared exactly, while results that pass through
 * trigonometry get a tolerance. Several tests contrast planar operations, which ignore Z, with
 * spatial ones that use it.
 */
#include "geometry/point.h"

#include <cmath>
#include <numbers>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "city/geo/v2/geo.pb.h"
#include "geometry/circle.h"
#include "geometry/line.h"
#include "geometry/math_util.h"
#include "geometry/point_pb.h"
#include "point_matchers.h"

namespace veloria::geometry {
namespace {

constexpr double kPi = std::numbers::pi;

TEST(MathUtilTest, ConstantsAndAbs) {
  EXPECT_EQ(mathutil::EPS, 1e-4);
  EXPECT_TRUE(std::isinf(mathutil::INF) && mathutil::INF > 0);
  EXPECT_EQ(mathutil::Abs(-7), 7);
  EXPECT_EQ(mathutil::Abs(7), 7);
  // This value needs more than 32 bits, so it would come out wrong if Abs went through a 32-bit
  // int.
  EXPECT_EQ(mathutil::Abs(int64_t{-5'000'000'000}), 5'000'000'000);
}

TEST(PointTest, ArithmeticKeepsEachComponentApart) {
  const Point a{1, 2, 3};
  const Point b{4, -5, 6};
  EXPECT_EQ(a.Add(b), (Point{5, -3, 9}));
  EXPECT_EQ(a.Sub(b), (Point{-3, 7, -3}));
  EXPECT_EQ(a.Scale(-2), (Point{-2, -4, -6}));
  EXPECT_EQ(a.Dot(b), 4 - 10 + 18);
  EXPECT_EQ(a.Dot3D(b), a.Dot(b));
  EXPECT_EQ(Dot(a, b), a.Dot(b));
  EXPECT_EQ(a.Dot2D(b), 4 - 10);
  // Cross products are anti-commutative; a swapped operand flips the sign.
  EXPECT_EQ(a.Cross2D(b), 1 * -5 - 4 * 2);
  EXPECT_EQ(Cross2D(b, a), -a.Cross2D(b));
  // The components come to 27, 6 and -13; the last one equals Cross2D of the same operands.
  EXPECT_EQ(a.Cross(b), (Point{2 * 6 - 3 * -5, 3 * 4 - 1 * 6, 1 * -5 - 2 * 4}));
  EXPECT_EQ(a.Cross3D(b), a.Cross(b));
  EXPECT_EQ((Point{1, 0, 0}).Cross(Point{0, 1, 0}), (Point{0, 0, 1}));
}

// In space 9 + 16 + 144 = 169 gives a length of 13, and in the plane 9 + 16 = 25 gives 5.
TEST(PointTest, LengthsAndDistancesSeparatePlanarFromSpatial) {
  const Point p{3, 4, 12};
  EXPECT_EQ(p.SquareLength(), 169);
  EXPECT_EQ(p.Length(), 13);
  EXPECT_EQ(p.SquareLength2D(), 25);
  EXPECT_EQ(p.Length2D(), 5);
  const Point origin{};
  EXPECT_EQ(SquareDistance(origin, p), 169);
  EXPECT_EQ(Distance(p, origin), 13);
  EXPECT_EQ(SquareDistance2D(origin, p), 25);
  EXPECT_EQ(Distance2D(p, origin), 5);
}

TEST(PointTest, AnglesAndRotationAreCounterClockwise) {
  EXPECT_DOUBLE_EQ((Point{0, 1, 0}).Angle2D(), kPi / 2);
  EXPECT_DOUBLE_EQ((Point{-1, 0, 0}).Angle2D(), kPi);
  EXPECT_DOUBLE_EQ((Point{1, -1, 0}).Angle2D(), -kPi / 4);
  // Pitch is measured against the planar length: (3, 4) has length 5 and the height is 5, hence a
  // quarter of pi.
  EXPECT_DOUBLE_EQ((Point{3, 4, 5}).Pitch(), kPi / 4);
  EXPECT_DOUBLE_EQ((Point{0, 0, -2}).Pitch(), -kPi / 2);

  EXPECT_THAT((Point{1, 0, 5}).Rotate(kPi / 2), PointNear(Point{0, 1, 5}, 1e-12));
  EXPECT_THAT((Point{1, 2, 0}).Rotate(-kPi / 2), PointNear(Point{2, -1, 0}, 1e-12));
}

TEST(PointTest, UnitOfZeroStaysZero) {
  EXPECT_EQ((Point{0, 0, 0}).Unit(), (Point{0, 0, 0}));
  EXPECT_THAT((Point{3, 4, 0}).Unit(), PointNear(Point{0.6, 0.8, 0}, 1e-15));
  EXPECT_THAT((Point{0, 0, -2}).Unit(), PointNear(Point{0, 0, -1}, 1e-15));
  // Only an exactly zero length is special, not one below the tolerance.
  EXPECT_THAT((Point{1e-9, 0, 0}).Unit(), PointNear(Point{1, 0, 0}, 1e-15));
}

TEST(PointTest, MovesChangeThePointInPlace) {
  Point p{1, 1, 7};
  p.MoveDirection2D(kPi / 2, 3);
  EXPECT_THAT(p, PointNear(Point{1, 4, 7}, 1e-12));
  // Adds half the vector: (1, 4, 7) + (0.5, -0.5, 1).
  p.MoveVector(Point{1, -1, 2}, 0.5);
  EXPECT_THAT(p, PointNear(Point{1.5, 3.5, 8}, 1e-12));
}

TEST(PointTest, DimensionsViewThePointAsPlanarVector) {
  const Point p{3, 4, 5};
  EXPECT_EQ(Point::Dimensions(), 2);
  EXPECT_EQ(p.Dimension(0), 3);
  EXPECT_EQ(p.Dimension(1), 4);
  // Index 2 gives Y again rather than Z.
  EXPECT_EQ(p.Dimension(2), 4);
}

// Points with x at 0 or 10, or with y at 0 or 5, lie on an edge of the box and count as outside.
TEST(PointTest, InBBox2DIsStrict) {
  const BBox box{Point{0, 0, 0}, Point{10, 5, 0}};
  struct Case {
    Point p;
    bool inside;
  };
  const Case cases[] = {
      {{5, 2.5, 100}, true},  // height does not matter
      {{0, 2.5, 0}, false},   {{10, 2.5, 0}, false}, {{5, 0, 0}, false},
      {{5, 5, 0}, false},     {{0, 0, 0}, false},    {{-1, 2, 0}, false},
      {{5, 6, 0}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.p.InBBox2D(box), c.inside) << ::testing::PrintToString(c.p);
  }
}

TEST(PointTest, BlendInterpolatesAndExtrapolates) {
  const Point a{0, 10, 2};
  const Point b{10, 0, 4};
  EXPECT_EQ(Blend(a, b, 0), a);
  EXPECT_EQ(Blend(a, b, 1), b);
  // A quarter of the way from a to b: 0 + 10 * 0.25, 10 - 10 * 0.25 and 2 + 2 * 0.25.
  EXPECT_THAT(Blend(a, b, 0.25), PointNear(Point{2.5, 7.5, 2.5}, 1e-12));
  EXPECT_THAT(Blend(a, b, 1.5), PointNear(Point{15, -5, 5}, 1e-12));
  EXPECT_THAT(Blend(a, b, -1), PointNear(Point{-10, 20, 0}, 1e-12));
}

TEST(PointTest, FromWireRecords) {
  city::geo::v2::XYPosition xy;
  xy.set_x(1.5);
  xy.set_y(-2);
  // An unset z reads as 0.
  EXPECT_EQ(NewPointFromPb(xy), (Point{1.5, -2, 0}));
  xy.set_z(3);
  EXPECT_EQ(NewPointFromPb(xy), (Point{1.5, -2, 3}));

  city::geo::v2::LongLatBBox ll;
  ll.set_min_longitude(116.1);
  ll.set_min_latitude(39.8);
  ll.set_max_longitude(116.5);
  ll.set_max_latitude(40.1);
  const BBox box = NewBBoxFromLongLatPb(ll);
  // Longitude becomes X and latitude Y; the minimum corner comes first.
  EXPECT_EQ(box[0], (Point{116.1, 39.8, 0}));
  EXPECT_EQ(box[1], (Point{116.5, 40.1, 0}));
}

TEST(LineTest, ProjectPointToSIsSignedAndUnclamped) {
  // The direction is (3, 4) / 5. For (7, 9) the offset (6, 8) gives (18 + 32) / 5 = 10, and for
  // (5, -2) the offset (4, -3) gives (12 - 12) / 5 = 0.
  const Line line = NewLine(Point{1, 1, 0}, Point{4, 5, 0});  // length 5
  struct Case {
    Point p;
    double s;
  };
  const Case cases[] = {
      {{1, 1, 0}, 0},
      {{4, 5, 0}, 5},
      {{-2, -3, 0}, -5},   // behind the start
      {{7, 9, 0}, 10},     // past the end
      {{5, -2, 0}, 0},     // straight across from the start
      {{4, 5, 99}, 5},     // height ignored
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(line.ProjectPointToS(c.p), c.s, 1e-12)
        << ::testing::PrintToString(c.p);
  }
}

TEST(CircleTest, ContainsPointIsStrictAndSpatial) {
  const Circle circle{Point{0, 0, 0}, 5};
  // The squared distance 9 + 15.21 = 24.21 is below 25, while (3, 4) gives exactly 25 and is out.
  EXPECT_TRUE(circle.ContainsPoint(Point{3, 3.9, 0}));
  EXPECT_FALSE(circle.ContainsPoint(Point{3, 4, 0}));  // on the rim
  EXPECT_FALSE(circle.ContainsPoint(Point{0, 0, 5}));  // height counts
  EXPECT_TRUE(circle.ContainsPoint(Point{0, 0, 4.9}));
}

}  // namespace
}  // namespace veloria::geometry
