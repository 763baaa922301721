#ifndef VELORIA_TESTS_MAP_AOI_FIXTURE_H_
#define VELORIA_TESTS_MAP_AOI_FIXTURE_H_

// Worlds for the AOI and subline tests, written as map records in the test:
// lanes, POIs, AOIs and roads built by their managers the way a day starts,
// and persons whose addresses stay put.

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <optional>
#include <utility>

#include "city/map/v2/map.pb.h"
#include "map/aoi.h"
#include "map/aoi_manager.h"
#include "map/lane_manager.h"
#include "map/poi_manager.h"
#include "map/road_manager.h"
#include "map/subline_manager.h"
#include "map_builder.h"
#include "test_context.h"
#include "test_person.h"

namespace veloria::map::testing {

inline void SetXY(city::geo::v2::XYPosition* xy, double x, double y) {
  xy->set_x(x);
  xy->set_y(y);
}

// A polygon AOI when `area` is given, else a point-like one. The ring is
// closed here: the first point is repeated at the end.
inline city::map::v2::Aoi* AddAoi(city::map::v2::Map& map, int32_t id,
                                  std::initializer_list<std::pair<double, double>> ring,
                                  std::optional<double> area) {
  city::map::v2::Aoi* aoi = map.add_aois();
  aoi->set_id(id);
  aoi->set_name("aoi " + std::to_string(id));
  for (auto [x, y] : ring) SetXY(aoi->add_positions(), x, y);
  if (ring.size() > 1) SetXY(aoi->add_positions(), ring.begin()->first, ring.begin()->second);
  if (area) aoi->set_area(*area);
  return aoi;
}

// A square with its lower left corner at (x, y), traversed clockwise
// (up the left edge first) or counter-clockwise.
inline city::map::v2::Aoi* AddSquareAoi(city::map::v2::Map& map, int32_t id, double x, double y,
                                        double size, bool clockwise) {
  if (clockwise) {
    return AddAoi(map, id, {{x, y}, {x, y + size}, {x + size, y + size}, {x + size, y}},
                  size * size);
  }
  return AddAoi(map, id, {{x, y}, {x + size, y}, {x + size, y + size}, {x, y + size}},
                size * size);
}

inline void AddDrivingPosition(city::map::v2::Aoi* aoi, int32_t lane_id, double s) {
  city::geo::v2::LanePosition* position = aoi->add_driving_positions();
  position->set_lane_id(lane_id);
  position->set_s(s);
}
inline void AddWalkingPosition(city::map::v2::Aoi* aoi, int32_t lane_id, double s) {
  city::geo::v2::LanePosition* position = aoi->add_walking_positions();
  position->set_lane_id(lane_id);
  position->set_s(s);
}

inline city::map::v2::Poi* AddPoi(city::map::v2::Map& map, int32_t id, city::map::v2::Aoi* aoi,
                                  double x, double y) {
  city::map::v2::Poi* poi = map.add_pois();
  poi->set_id(id);
  poi->set_aoi_id(aoi->id());
  SetXY(poi->mutable_position(), x, y);
  aoi->add_poi_ids(id);
  return poi;
}

// A road whose lanes know it as their parent (the road checks that).
inline city::map::v2::Road* AddParentRoad(city::map::v2::Map& map, int32_t id,
                                          std::initializer_list<int32_t> lane_ids) {
  for (int32_t lane_id : lane_ids) FindLane(map, lane_id)->set_parent_id(id);
  return AddRoad(map, id, lane_ids);
}

inline city::map::v2::PublicTransportSubline* AddSubline(
    city::map::v2::Map& map, int32_t id, std::initializer_list<int32_t> aoi_ids,
    std::initializer_list<std::initializer_list<int32_t>> road_lists) {
  city::map::v2::PublicTransportSubline* subline = map.add_sublines();
  subline->set_id(id);
  subline->set_type(city::map::v2::SUBLINE_TYPE_BUS);
  for (int32_t aoi_id : aoi_ids) subline->add_aoi_ids(aoi_id);
  for (auto roads : road_lists) {
    city::map::v2::RoadIds* list = subline->add_station_connection_road_ids();
    for (int32_t road_id : roads) list->add_road_ids(road_id);
  }
  return subline;
}

// Builds the managers in start-up order from `map`.
struct AoiWorld {
  TestContext ctx;
  city::map::v2::Map map;
  LaneManager lanes{&ctx};
  PoiManager pois{&ctx};
  AoiManager aois{&ctx};
  RoadManager roads{&ctx};
  SublineManager sublines{&ctx};
  std::deque<TestPerson> persons;

  void Init() {
    lanes.Init(map.lanes());
    pois.Init(map.pois());
    aois.Init(map.aois(), pois, lanes);
    roads.Init(map.roads(), lanes);
    sublines.Init(map.sublines(), roads, aois);
  }
  Aoi& operator[](int32_t id) const { return *aois.Get(id); }
  TestPerson& NewPerson(int32_t id) { return persons.emplace_back(id); }
};

// A straight road 10 along +x (driving lane 1 at y = 0, walking lane 2 at
// y = -3) and, beside it, a 20 m square AOI 7 drawn clockwise at x 40..60,
// y 10..30 with crowds enabled: its driving position at s 50 of lane 1 has
// the gate (50, 10), its walking position at s 45 of lane 2 the gate
// (45, 10), and POI 70 stands at (50, 20).
struct GatedAoiWorld : AoiWorld {
  static constexpr int32_t kAoi = 7;
  static constexpr int32_t kPoi = 70;
  static constexpr int32_t kDrivingLane = 1;
  static constexpr int32_t kWalkingLane = 2;
  static constexpr int32_t kRoad = 10;

  GatedAoiWorld() {
    ctx.mutable_runtime_config().C.enable_indoor = true;
    AddLane(map, kDrivingLane, city::map::v2::LANE_TYPE_DRIVING, {{0, 0}, {100, 0}});
    AddLane(map, kWalkingLane, city::map::v2::LANE_TYPE_WALKING, {{0, -3}, {100, -3}});
    AddParentRoad(map, kRoad, {kDrivingLane, kWalkingLane});
    aoi = AddSquareAoi(map, kAoi, 40, 10, 20, /*clockwise=*/true);
    AddDrivingPosition(aoi, kDrivingLane, 50);
    SetXY(aoi->add_driving_gates(), 50, 10);
    AddWalkingPosition(aoi, kWalkingLane, 45);
    SetXY(aoi->add_walking_gates(), 45, 10);
    AddPoi(map, kPoi, aoi, 50, 20);
  }

  city::map::v2::Aoi* aoi;  // the record, to change before Init
};

}  // namespace veloria::map::testing

#endif  // VELORIA_TESTS_MAP_AOI_FIXTURE_H_
