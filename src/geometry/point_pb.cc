/*
 * Copies wire records field by field into plain geometry values, so code using the results needs
 * no access to the messages.
 */
#include "geometry/point_pb.h"

namespace veloria::geometry {

Point NewPointFromPb(const city::geo::v2::XYPosition& xy) {
  return {xy.x(), xy.y(), xy.has_z() ? xy.z() : 0.0};
}

BBox NewBBoxFromLongLatPb(const city::geo::v2::LongLatBBox& bbox) {
  return {Point{bbox.min_longitude(), bbox.min_latitude(), 0},
          Point{bbox.max_longitude(), bbox.max_latitude(), 0}};
}

}  // namespace veloria::geometry
