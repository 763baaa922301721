#ifndef VELORIA_GEOMETRY_POINT_PB_H_
#define VELORIA_GEOMETRY_POINT_PB_H_

// Points and boxes from the wire records; kept apart from point.h so that the
// hot geometry headers do not pull in the protobuf runtime.

#include "city/geo/v2/geo.pb.h"
#include "geometry/point.h"

namespace veloria::geometry {

// A record without z lies at height 0.
Point NewPointFromPb(const city::geo::v2::XYPosition& xy);

// Longitude goes to X and latitude to Y, both corners at height 0.
BBox NewBBoxFromLongLatPb(const city::geo::v2::LongLatBBox& bbox);

}  // namespace veloria::geometry

#endif  // VELORIA_GEOMETRY_POINT_PB_H_
