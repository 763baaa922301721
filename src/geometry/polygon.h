#ifndef VELORIA_GEOMETRY_POLYGON_H_
#define VELORIA_GEOMETRY_POLYGON_H_

// Polygons are rings of points whose last point repeats the first, as map
// boundaries are stored. The inside test is `Point::InPolygon2D`.

#include <span>

#include "geometry/point.h"

namespace veloria::geometry {

// Area centroid in the plane, at height 0; a single point comes back as it
// is, Z included. Open and closed rings give the same result; a ring of zero
// area gives a non-finite one. Stops the process on an empty ring.
Point GetPolygonCentroid2D(std::span<const Point> polygon);

}  // namespace veloria::geometry

#endif  // VELORIA_GEOMETRY_POLYGON_H_
