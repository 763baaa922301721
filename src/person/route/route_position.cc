/*
 * Converts a route's place between its protobuf record and the struct that points into the loaded
 * map. Reading looks the ids up in the world's managers and writing emits them again; both try the
 * AOI before the lane. A position naming neither is fatal. The AOI-to-lane lookup serves route
 * building, which needs a lane on a given road for an end that names only an AOI.
 */
#include "person/route/route_position.h"

#include <fmt/format.h>

#include "map/aoi.h"
#include "map/aoi_manager.h"
#include "map/lane.h"
#include "map/lane_manager.h"
#include "person/route/route_log.h"

namespace veloria::person {

const Logger& RouteLog() {
  static const Logger* logger = new Logger("person/route");
  return *logger;
}

// Prefers the last driving lane of the road, then the first lane on that road that the AOI's map
// yields. With road lanes 4, 5, 6 and an AOI reaching 4 and 6, the result is 6. Null means the AOI
// has no driving lane there.
map::Lane* AoiDrivingLaneOnRoad(const map::Aoi& aoi, const map::Road& road) {
  if (road.DrivingLanes().empty()) return nullptr;
  map::Lane* rightmost = road.DrivingLanes().back();
  if (aoi.DrivingLanes().Contains(rightmost->ID())) return rightmost;
  for (const auto& [id, lane] : aoi.DrivingLanes()) {
    if (lane->ParentRoad() == &road) return lane;
  }
  return nullptr;
}

RoutePosition NewRoutePosition(const World& world, const city::geo::v2::Position& position) {
  RoutePosition out;
  if (position.has_aoi_position()) {
    Result<map::Aoi*> aoi = world.aois().GetOrError(position.aoi_position().aoi_id());
    if (!aoi.ok()) RouteLog().Fatal("invalid route position: {}", position.ShortDebugString());
    out.Aoi = *aoi;
    if (position.has_xy_position()) {
      const city::geo::v2::XYPosition& xy = position.xy_position();
      out.XY = geometry::Point{xy.x(), xy.y(), xy.has_z() ? xy.z() : 0.0};
    }
    return out;
  }
  if (position.has_lane_position()) {
    Result<map::Lane*> lane = world.lanes().GetOrError(position.lane_position().lane_id());
    if (!lane.ok()) RouteLog().Fatal("invalid route position: {}", position.ShortDebugString());
    out.Lane = *lane;
    out.S = position.lane_position().s();
    return out;
  }
  RouteLog().Fatal("invalid route position: {}", position.ShortDebugString());
}

city::geo::v2::Position ToPbPosition(const RoutePosition& position) {
  city::geo::v2::Position out;
  // Tested before the lane because an accepted route fills in Lane for an AOI end, and such a
  // position still has to go out as the AOI.
  if (position.Aoi != nullptr) {
    out.mutable_aoi_position()->set_aoi_id(position.Aoi->ID());
    if (position.XY) {
      city::geo::v2::XYPosition* xy = out.mutable_xy_position();
      xy->set_x(position.XY->X);
      xy->set_y(position.XY->Y);
      xy->set_z(position.XY->Z);
    }
    return out;
  }
  if (position.Lane != nullptr) {
    out.mutable_lane_position()->set_lane_id(position.Lane->ID());
    out.mutable_lane_position()->set_s(position.S);
    return out;
  }
  RouteLog().Fatal("invalid route position: {}", ToString(position));
}

std::string ToString(const RoutePosition& position) {
  std::string out = "{Lane: ";
  out += position.Lane != nullptr ? std::to_string(position.Lane->ID()) : "none";
  out += fmt::format(", S: {}, Aoi: ", position.S);
  out += position.Aoi != nullptr ? std::to_string(position.Aoi->ID()) : "none";
  if (position.XY)
    out += fmt::format(", XY: ({}, {}, {})", position.XY->X, position.XY->Y, position.XY->Z);
  out += "}";
  return out;
}

}  // namespace veloria::person
