#ifndef VELORIA_PERSON_ROUTE_ROUTE_POSITION_H_
#define VELORIA_PERSON_ROUTE_ROUTE_POSITION_H_

// A place a route starts or ends at: a lane and a distance along it, an AOI
// (optionally with an exact point inside it), or both.

#include <optional>
#include <string>

#include "city/geo/v2/geo.pb.h"
#include "geometry/point.h"
#include "person/world.h"

namespace veloria::map {
class Aoi;
class Lane;
}  // namespace veloria::map

namespace veloria::person {

struct RoutePosition {
  map::Lane* Lane = nullptr;
  double S = 0;
  map::Aoi* Aoi = nullptr;
  std::optional<geometry::Point> XY;  // a point inside `Aoi`
};

inline RoutePosition RoutePositionOnLane(map::Lane* lane, double s) {
  RoutePosition position;
  position.Lane = lane;
  position.S = s;
  return position;
}
inline RoutePosition RoutePositionInAoi(map::Aoi* aoi) {
  RoutePosition position;
  position.Aoi = aoi;
  return position;
}

// An AOI position (with its x/y point when the record has one), else a lane
// position. Ids must exist (fatal otherwise, like a position naming nothing:
// "invalid route position: %+v").
RoutePosition NewRoutePosition(const World& world, const city::geo::v2::Position& position);
// The record form: the AOI (and its point) when set, else the lane.
city::geo::v2::Position ToPbPosition(const RoutePosition& position);
std::string ToString(const RoutePosition& position);

}  // namespace veloria::person

#endif  // VELORIA_PERSON_ROUTE_ROUTE_POSITION_H_
