#include "geometry/polygon.h"

#include <cmath>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "point_matchers.h"

namespace veloria::geometry {
namespace {

struct InsideCase {
  Point p;
  bool inside;
};

void ExpectInside(const std::vector<Point>& ring,
                  std::initializer_list<InsideCase> cases) {
  for (const InsideCase& c : cases) {
    EXPECT_EQ(c.p.InPolygon2D(ring), c.inside) << ::testing::PrintToString(c.p);
  }
}

TEST(InPolygon2DTest, BoundaryAndNearBoundaryAreOutside) {
  const std::vector<Point> square{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                  {0, 0, 0}};
  ExpectInside(square, {
                           {{0.5, 0.5, 0}, true},
                           {{0.5, 0.5, 30}, true},  // height is not tested
                           {{0.99, 0.5, 0}, true},
                           {{1, 0.5, 0}, false},        // on an edge
                           {{0, 0, 0}, false},          // on a vertex
                           {{1.00005, 0.5, 0}, false},  // within EPS outside
                           {{0.99995, 0.5, 0}, false},  // within EPS inside
                           {{2, 0.5, 0}, false},
                           {{-1, 0.5, 0}, false},
                           {{0.5, 1.5, 0}, false},
                       });
  // Winding the other way changes nothing.
  const std::vector<Point> clockwise(square.rbegin(), square.rend());
  ExpectInside(clockwise, {{{0.5, 0.5, 0}, true}, {{2, 0.5, 0}, false}});
}

TEST(InPolygon2DTest, CrossingsWithinEpsOfThePointDoNotCount) {
  // Along a 100 m edge a point 0.05 mm away is no longer collinear within
  // EPS, so the crossing rule decides: a crossing counts only when it lies
  // more than EPS to the right of the point.
  const std::vector<Point> square{{0, 0, 0}, {100, 0, 0}, {100, 100, 0},
                                  {0, 100, 0}, {0, 0, 0}};
  ExpectInside(square, {
                           {{99.99995, 50, 0}, false},
                           {{0.00005, 50, 0}, true},
                           {{99.9998, 50, 0}, true},
                       });
}

TEST(InPolygon2DTest, RaysThroughVerticesAndConcaveNotches) {
  // A diamond: the horizontal through its middle runs through two vertices,
  // which must not count as two crossings each.
  const std::vector<Point> diamond{{1, 0, 0}, {2, 1, 0}, {1, 2, 0}, {0, 1, 0},
                                   {1, 0, 0}};
  ExpectInside(diamond, {
                            {{0.5, 1, 0}, true},
                            {{1.5, 1, 0}, true},
                            {{-0.5, 1, 0}, false},
                            {{2.5, 1, 0}, false},
                        });
  // A U shape: the notch between the arms is outside.
  const std::vector<Point> u{{0, 0, 0}, {3, 0, 0}, {3, 3, 0}, {2, 3, 0},
                             {2, 1, 0}, {1, 1, 0}, {1, 3, 0}, {0, 3, 0},
                             {0, 0, 0}};
  ExpectInside(u, {
                      {{0.5, 2, 0}, true},
                      {{2.5, 2, 0}, true},
                      {{1.5, 0.5, 0}, true},
                      {{1.5, 2, 0}, false},
                      {{1.5, 1, 0}, false},  // on the notch's floor
                  });
}

TEST(InPolygon2DTest, LastPointIsTakenAsTheClosingDuplicate) {
  // Without the repeated first point the ring loses its last vertex: this
  // square reads as the triangle (0,0), (1,0), (1,1).
  const std::vector<Point> open_square{{0, 0, 0}, {1, 0, 0}, {1, 1, 0},
                                       {0, 1, 0}};
  ExpectInside(open_square, {{{0.75, 0.25, 0}, true}, {{0.25, 0.75, 0}, false}});
}

TEST(InPolygon2DTest, DegenerateRingsContainNothing) {
  EXPECT_FALSE((Point{0, 0, 0}).InPolygon2D({}));
  const std::vector<Point> one{{0, 0, 0}};
  EXPECT_FALSE((Point{0, 0, 0}).InPolygon2D(one));
  const std::vector<Point> two{{0, 0, 0}, {0, 0, 0}};
  EXPECT_FALSE((Point{0, 0, 0}).InPolygon2D(two));
}

TEST(PolygonCentroidTest, AreaCentroid) {
  EXPECT_EQ(GetPolygonCentroid2D(std::vector<Point>{{4, 5, 6}}),
            (Point{4, 5, 6}));

  const std::vector<Point> open{{0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
  std::vector<Point> closed = open;
  closed.push_back(open.front());
  EXPECT_THAT(GetPolygonCentroid2D(open), PointNear(Point{0.5, 0.5, 0}, 1e-12));
  EXPECT_THAT(GetPolygonCentroid2D(closed),
              PointNear(Point{0.5, 0.5, 0}, 1e-12));

  const std::vector<Point> triangle{{0, 0, 0}, {6, 0, 0}, {0, 3, 0}, {0, 0, 0}};
  EXPECT_THAT(GetPolygonCentroid2D(triangle), PointNear(Point{2, 1, 0}, 1e-12));
  const std::vector<Point> l_shape{{0, 0, 0}, {2, 0, 0}, {2, 1, 0},
                                   {1, 1, 0}, {1, 3, 0}, {0, 3, 0}};
  // Area 4: a 2x1 block centred (1, 0.5) and a 1x2 block centred (0.5, 2);
  // the mean of the vertices, (1, 4/3), would be wrong.
  EXPECT_THAT(GetPolygonCentroid2D(l_shape),
              PointNear(Point{0.75, 1.25, 0}, 1e-12));
  const std::vector<Point> reversed(l_shape.rbegin(), l_shape.rend());
  EXPECT_THAT(GetPolygonCentroid2D(reversed),
              PointNear(Point{0.75, 1.25, 0}, 1e-12));
}

TEST(PolygonCentroidTest, ZeroAreaIsNotFinite) {
  const std::vector<Point> segment{{0, 0, 0}, {2, 2, 0}};
  const Point c = GetPolygonCentroid2D(segment);
  EXPECT_FALSE(std::isfinite(c.X));
  EXPECT_FALSE(std::isfinite(c.Y));
}

TEST(PolygonCentroidDeathTest, EmptyPolygonStopsTheProcess) {
  EXPECT_DEATH(GetPolygonCentroid2D({}), "GetPolygonCentroid2D.*no points");
}

}  // namespace
}  // namespace veloria::geometry
