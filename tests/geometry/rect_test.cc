/*
 * Checks an oriented rectangle: where its corners lie, which points it contains, and when it
 * overlaps a circle or another rectangle. The constructor leaves the corner list empty until
 * ComputeCorners runs, whereas NewRectByHead returns a rectangle with corners in place.
 * Containment needs only centre, size and heading, but overlap between rectangles and with a
 * circle's edge relies on the corners, so they must be computed first and again after a change.
 */
#include "geometry/rect.h"

#include <cmath>
#include <numbers>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "point_matchers.h"

namespace veloria::geometry {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr double kPi = std::numbers::pi;

TEST(RectTest, NewRectByHeadPlacesTheFrontEdgeOnTheHead) {
  const Rect rect = NewRectByHead({10, 0, 7}, 4, 2, 0);
  // The centre lies half a length behind the head, at 10 - 4 / 2 = 8, and the head's height of 7
  // is dropped.
  EXPECT_EQ(rect.Center, (Point{8, 0, 0}));
  EXPECT_EQ(rect.Length, 4);
  EXPECT_EQ(rect.Width, 2);
  // The order is front-left, front-right, rear-right, rear-left, seen along the heading.
  EXPECT_THAT(rect.Corners(), ElementsAre(PointNear(Point{10, 1, 0}, 1e-12),
                                          PointNear(Point{10, -1, 0}, 1e-12),
                                          PointNear(Point{6, -1, 0}, 1e-12),
                                          PointNear(Point{6, 1, 0}, 1e-12)));
  EXPECT_THAT(rect.Head(), PointNear(Point{10, 0, 0}, 1e-12));
  EXPECT_THAT(rect.Tail(), PointNear(Point{6, 0, 0}, 1e-12));
}

TEST(RectTest, CornersFollowTheHeading) {
  // Facing +Y, front-left is towards -X.
  Rect rect({0, 8, 3}, 4, 2, kPi / 2);
  EXPECT_THAT(rect.Corners(), IsEmpty());
  rect.ComputeCorners();
  // Half the length moves the front edge to y = 8 + 2 = 10, half the width gives x = -1 and 1, and
  // the centre's height carries over to each corner.
  EXPECT_THAT(rect.Corners(), ElementsAre(PointNear(Point{-1, 10, 3}, 1e-12),
                                          PointNear(Point{1, 10, 3}, 1e-12),
                                          PointNear(Point{1, 6, 3}, 1e-12),
                                          PointNear(Point{-1, 6, 3}, 1e-12)));
  EXPECT_THAT(rect.Head(), PointNear(Point{0, 10, 3}, 1e-12));

  // Corners are a cache: they move only when recomputed.
  rect.Center = {0, 0, 0};
  EXPECT_THAT(rect.Corners()[0], PointNear(Point{-1, 10, 3}, 1e-12));
  rect.ComputeCorners();
  EXPECT_THAT(rect.Corners()[0], PointNear(Point{-1, 2, 0}, 1e-12));
}

TEST(RectTest, ContainsPointIsInclusiveInTheRectangleFrame) {
  const Rect rect({0, 0, 0}, 4, 2, kPi / 4);
  // Unit vectors of the rectangle's own frame, so the factors below are metres to compare with the
  // half length 2 and the half width 1.
  const Point along{std::cos(kPi / 4), std::sin(kPi / 4), 0};
  const Point across{-std::sin(kPi / 4), std::cos(kPi / 4), 0};
  struct Case {
    Point p;
    bool inside;
  };
  // (1.9, 0) is about 1.34 m along and 1.34 m across in the turned frame, which exceeds the half
  // width of 1.
  const Case cases[] = {
      {along.Scale(1.9), true},
      {along.Scale(2).Add(across.Scale(0.99)), true},
      {along.Scale(-1.9).Add(across.Scale(-0.9)), true},
      {along.Scale(2.01), false},
      {across.Scale(1.01), false},
      {{1.9, 0, 0}, false},  // inside the unrotated box only
      {{0, 0, 50}, true},    // planar test
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rect.ContainsPoint(c.p), c.inside)
        << ::testing::PrintToString(c.p);
  }
  // Exactly on the edges and corners of an axis-aligned rectangle.
  const Rect aligned({0, 0, 0}, 4, 2, 0);
  EXPECT_TRUE(aligned.ContainsPoint({2, 1, 0}));
  EXPECT_TRUE(aligned.ContainsPoint({-2, 0, 0}));
}

TEST(RectTest, OverlapWithCircle) {
  const Rect rect = NewRectByHead({2, 0, 0}, 4, 2, 0);  // x in [-2, 2], y in [-1, 1]
  struct Case {
    Circle circle;
    bool overlap;
    const char* why;
  };
  // The corner (2, 1) is about 0.707 m from (2.5, 1.5), so radius 0.8 reaches it and 0.7 does not.
  // Above the middle of the top edge the corners are over 2 m away, which leaves the decision to
  // the edge test. A circle that just touches does not overlap, and height adds to its distance
  // from an edge.
  const Case cases[] = {
      {{{0.5, 0.5, 0}, 0.01}, true, "centre inside"},
      {{{2.5, 1.5, 0}, 0.8}, true, "contains a corner"},
      {{{0, 1.5, 0}, 0.6}, true, "crosses an edge between corners"},
      {{{-2.5, 0, 0}, 0.6}, true, "crosses the rear edge"},
      {{{0, 1.5, 0}, 0.5}, false, "touches an edge only"},
      {{{2.5, 1.5, 0}, 0.7}, false, "near a corner"},
      {{{0, 1.5, 3}, 0.6}, false, "above the edge"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rect.OverlapWithCircle(c.circle), c.overlap) << c.why;
  }
}

TEST(RectTest, OverlapWithRectTouchingCountsSeparatedDoesNot) {
  const Rect base = NewRectByHead({2, 0, 0}, 4, 2, 0);
  struct Case {
    Point head;
    double yaw;
    bool overlap;
    const char* why;
  };
  // The last two rectangles are centred at (2.5, 2.5) and (2, 2). Along their width axis, the
  // diagonal (1, 1) direction, the corner (2, 1) of `base` is about 1.41 m from the first centre
  // and 0.71 m from the second. With a half width of 1, only the first pair is apart.
  const Case cases[] = {
      {{6, 0, 0}, 0, true, "shares the front edge"},
      {{2, 2, 0}, 0, true, "shares the left edge"},
      {{6.001, 0, 0}, 0, false, "1 mm ahead"},
      {{-2.001, 0, 0}, 0, false, "1 mm behind"},
      {{2, 2.001, 0}, 0, false, "1 mm to the left"},
      {{2, -2.001, 0}, 0, false, "1 mm to the right"},
      {{0, 2, 0}, kPi / 2, true, "crosses it, no corner inside the other"},
      // Turned by -45 degrees beside the front-left corner: only the other
      // rectangle's width axis separates the first pair.
      {{2.5 + std::sqrt(2.0), 2.5 - std::sqrt(2.0), 0}, -kPi / 4, false,
       "diagonal neighbour off the corner"},
      {{2 + std::sqrt(2.0), 2 - std::sqrt(2.0), 0}, -kPi / 4, true,
       "diagonal neighbour over the corner"},
  };
  for (const Case& c : cases) {
    const Rect other = NewRectByHead(c.head, 4, 2, c.yaw);
    EXPECT_EQ(base.OverlapWithRect(other), c.overlap) << c.why;
    // The separating axis may belong to either rectangle, so the answer must not depend on which
    // one is asked.
    EXPECT_EQ(other.OverlapWithRect(base), c.overlap) << c.why << " (swapped)";
  }
}

TEST(RectTest, SeparationAlongRotatedAxes) {
  // Two equal rectangles at 0.7 rad, moved apart along either axis of their
  // own frame by their extent plus 1 mm.
  const double yaw = 0.7;
  const Point along{std::cos(yaw), std::sin(yaw), 0};
  const Point across = along.Rotate(kPi / 2);
  const Rect base = NewRectByHead({0, 0, 0}, 4, 2, yaw);
  // The extents are 4 m along and 2 m across. The shifts leave a 1 mm gap, and 0.99 of them, about
  // 3.96 and 1.98 m, closes it again.
  for (const Point& shift : {along.Scale(4.001), along.Scale(-4.001),
                             across.Scale(2.001), across.Scale(-2.001)}) {
    EXPECT_FALSE(base.OverlapWithRect(NewRectByHead(shift, 4, 2, yaw)))
        << ::testing::PrintToString(shift);
    EXPECT_TRUE(base.OverlapWithRect(NewRectByHead(shift.Scale(0.99), 4, 2, yaw)))
        << ::testing::PrintToString(shift);
  }
}

TEST(RectTest, UncomputedCornersOverlapNothing) {
  const Rect bare({0, 0, 0}, 4, 2, 0);
  const Rect full = NewRectByHead({2, 0, 0}, 4, 2, 0);
  // An empty corner list must give false from both sides, although the two rectangles cover the
  // same area.
  EXPECT_FALSE(bare.OverlapWithRect(full));
  EXPECT_FALSE(full.OverlapWithRect(bare));
  EXPECT_FALSE(bare.OverlapWithRect(bare));
  // The centre test still works without corners; the edge tests need them.
  EXPECT_TRUE(bare.OverlapWithCircle({{0, 0, 0}, 0.1}));
  // Once its corners are computed, a rectangle of this size and place does overlap this circle,
  // because the circle crosses the top edge.
  EXPECT_FALSE(bare.OverlapWithCircle({{0, 1.5, 0}, 0.6}));
}

}  // namespace
}  // namespace veloria::geometry
