/*
 * Checks planar polyline helpers: cumulative lengths, heading and pitch per segment, and the
 * projection of a point onto a segment or a whole line. GetClosestPolylineSToPoint2D takes the
 * lengths GetPolylineLengths2D returned for the same points, and a length count that differs from
 * the point count ends the process. Height matters only for the pitch, while lengths, distances
 * and s values ignore it.
 */
#include "geometry/polyline.h"

#include <cmath>
#include <numbers>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "point_matchers.h"

namespace veloria::geometry {
namespace {

using ::testing::ElementsAre;
using ::testing::DoubleEq;

constexpr double kPi = std::numbers::pi;

TEST(PolylineTest, LengthsArePlanarAndCumulative) {
  const std::vector<Point> line{{0, 0, 0}, {3, 4, 100}, {3, 10, 0}};
  EXPECT_THAT(GetPolylineLengths2D(line), ElementsAre(0, 5, 11));
  EXPECT_THAT(GetPolylineLengths2D(std::vector<Point>{{7, 7, 7}}),
              ElementsAre(0));
}

TEST(PolylineTest, DirectionsPerSegment) {
  const std::vector<Point> line{
      {0, 0, 0}, {10, 0, 0}, {10, 5, 5}, {0, 5, 5}, {0, 5, 8}};
  const std::vector<PolylineDirection> dirs = GetPolylineDirections(line);
  // An assertion, because the loop below indexes `expected` by the size of `dirs` and a fifth
  // entry would read past its end.
  ASSERT_EQ(dirs.size(), 4u);
  const double expected[][2] = {
      {0, 0}, {kPi / 2, kPi / 4}, {kPi, 0}, {0, kPi / 2}};  // last: straight up
  for (size_t i = 0; i < dirs.size(); ++i) {
    EXPECT_DOUBLE_EQ(dirs[i].Direction, expected[i][0]) << "segment " << i;
    EXPECT_DOUBLE_EQ(dirs[i].Pitch, expected[i][1]) << "segment " << i;
  }
  EXPECT_TRUE(GetPolylineDirections(std::vector<Point>{{1, 2, 3}}).empty());
}

TEST(PolylineTest, ClosestSClampsToTheLine) {
  const std::vector<Point> line{{0, 0, 0}, {10, 0, 0}, {10, 10, 0}};
  const std::vector<double> lengths = GetPolylineLengths2D(line);
  struct Case {
    Point p;
    double s;
  };
  // s counts from the start of the whole line. (12, 5) projects onto the second segment, giving 10
  // + 5 = 15. (11, 1) is 1 m from the second segment but about 1.41 m from the first, giving 10 +
  // 1 = 11. Points beyond either end clamp to 0 or 20.
  const Case cases[] = {
      {{12, 5, 0}, 15},   {{-3, 1, 0}, 0},   {{20, 20, 0}, 20},
      {{4, -2, 0}, 4},    {{4, 3, 50}, 4},   {{11, 1, 0}, 11},
      {{10, 0, 0}, 10},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(GetClosestPolylineSToPoint2D(line, lengths, c.p), c.s)
        << ::testing::PrintToString(c.p);
  }
}

TEST(PolylineTest, ClosestSPrefersTheEarlierSegmentOnTies) {
  // The line doubles back over itself: both segments are 1 m from the point.
  const std::vector<Point> line{{0, 0, 0}, {10, 0, 0}, {0, 0, 0}};
  const std::vector<double> lengths = GetPolylineLengths2D(line);
  // On the way back the same spot lies at s = 10 + 7 = 17, so the result 3 shows that an equal
  // distance does not replace the first match.
  EXPECT_DOUBLE_EQ(GetClosestPolylineSToPoint2D(line, lengths, {3, 1, 0}), 3);
}

TEST(PolylineTest, ZeroLengthSegmentsAreNeverClosest) {
  // The distance to a segment without length is NaN. Comparisons with NaN are false, so a search
  // for a smaller distance passes over it.
  EXPECT_TRUE(std::isnan(GetDistanceToLine2D({2, 2, 0}, {2, 2, 0}, {5, 6, 0})));
  EXPECT_EQ(GetClosestLineSToPoint2D({2, 2, 0}, {2, 2, 0}, {5, 6, 0}), 0);

  const std::vector<Point> line{{0, 0, 0}, {0, 0, 0}, {10, 0, 0}, {10, 0, 0}};
  const std::vector<double> lengths = GetPolylineLengths2D(line);
  EXPECT_DOUBLE_EQ(GetClosestPolylineSToPoint2D(line, lengths, {-4, 0, 0}), 0);
  EXPECT_DOUBLE_EQ(GetClosestPolylineSToPoint2D(line, lengths, {6, 2, 0}), 6);
  EXPECT_DOUBLE_EQ(GetClosestPolylineSToPoint2D(line, lengths, {14, 0, 0}), 10);

  // A line collapsed to one place still gives a finite answer.
  const std::vector<Point> dot{{3, 3, 0}, {3, 3, 0}};
  EXPECT_EQ(GetClosestPolylineSToPoint2D(dot, GetPolylineLengths2D(dot),
                                         {9, 9, 0}),
            0);
}

TEST(PolylineTest, SegmentHelpers) {
  const Point a{0, 0, 0};
  const Point b{4, 0, 0};
  EXPECT_DOUBLE_EQ(GetClosestLineSToPoint2D(a, b, {1, 3, 0}), 1);
  EXPECT_DOUBLE_EQ(GetClosestLineSToPoint2D(a, b, {-1, 3, 0}), 0);
  EXPECT_DOUBLE_EQ(GetClosestLineSToPoint2D(a, b, {9, 3, 0}), 4);
  EXPECT_DOUBLE_EQ(GetDistanceToLine2D(a, b, {1, 3, 7}), 3);
  // Beyond an end the distance runs to that end point: 3 m along and 4 m across give 5.
  EXPECT_DOUBLE_EQ(GetDistanceToLine2D(a, b, {-3, 4, 0}), 5);
  EXPECT_DOUBLE_EQ(GetDistanceToLine2D(a, b, {7, -4, 0}), 5);
}

TEST(PolylineDeathTest, BrokenPreconditionsStopTheProcess) {
  const std::vector<Point> empty;
  EXPECT_DEATH(GetPolylineLengths2D(empty), "GetPolylineLengths2D.*no points");
  EXPECT_DEATH(GetPolylineDirections(empty), "GetPolylineDirections.*no points");
  const std::vector<Point> one{{1, 1, 0}};
  // One length for one point agrees, so only the point count is at fault here; with two points
  // below, it is the length count.
  const std::vector<double> one_length{0};
  EXPECT_DEATH(GetClosestPolylineSToPoint2D(one, one_length, {}),
               "has 1 points, at least 2");
  const std::vector<Point> two{{0, 0, 0}, {1, 0, 0}};
  EXPECT_DEATH(GetClosestPolylineSToPoint2D(two, one_length, {}),
               "1 lengths for a polyline of 2 points");
}

}  // namespace
}  // namespace veloria::geometry
