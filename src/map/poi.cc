/*
 * Converts the record's position once and keeps a pointer to the record.
 */
#include "map/poi.h"

#include "geometry/point_pb.h"

namespace veloria::map {

Poi::Poi(const city::map::v2::Poi& record)
    : base_(&record), id_(record.id()), xy_(geometry::NewPointFromPb(record.position())) {}

}  // namespace veloria::map
