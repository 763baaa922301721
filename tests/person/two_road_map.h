#ifndef VELORIA_TESTS_PERSON_TWO_ROAD_MAP_H_
#define VELORIA_TESTS_PERSON_TWO_ROAD_MAP_H_

// Two straight roads joined by a junction, driving along +x: road 1 from
// x = 0 to its length, the junction's lanes, then road 2. Every lane of
// road 1 goes straight into the same lane of road 2. Lane i of road r
// (0 leftmost) has id RoadLane(r, i); the junction's lane from it has id
// JunctionLane(i). The junction shows green for ever (a one-phase fixed
// program; the fixture prefers fixed programs).

#include <cstdint>

#include "../map/map_builder.h"
#include "city/map/v2/map.pb.h"

namespace veloria::person::testing {

struct TwoRoadOptions {
  int lanes = 2;
  double first_length = 500;
  double junction_length = 20;
  double second_length = 300;
  double max_speed = 15;
  double lane_width = 3.5;
};

inline constexpr int32_t kTwoRoadJunctionId = 300000000;
inline int32_t RoadLane(int32_t road, int lane) { return road * 100 + lane; }
inline int32_t JunctionLane(int lane) { return 5000 + lane; }

inline city::map::v2::Map TwoRoadMap(const TwoRoadOptions& o = {}) {
  using map::testing::AddLane;
  using map::testing::AddRoad;
  using map::testing::Connect;
  city::map::v2::Map map;
  map.mutable_header()->set_name("two roads");
  map.mutable_header()->set_projection("+proj=tmerc +lat_0=0 +lon_0=0");
  const double x1 = o.first_length;
  const double x2 = x1 + o.junction_length;
  const double x3 = x2 + o.second_length;
  map.mutable_header()->set_west(-10);
  map.mutable_header()->set_east(x3 + 10);
  map.mutable_header()->set_south(-10 - o.lanes * o.lane_width);
  map.mutable_header()->set_north(10);
  city::map::v2::Junction* junction = map.add_junctions();
  junction->set_id(kTwoRoadJunctionId);
  city::map::v2::JunctionLaneGroup* group = junction->add_driving_lane_groups();
  group->set_in_road_id(1);
  group->set_out_road_id(2);
  group->set_turn(city::map::v2::LANE_TURN_STRAIGHT);
  for (int i = 0; i < o.lanes; ++i) {
    const double y = -(i + 0.5) * o.lane_width;
    AddLane(map, RoadLane(1, i), city::map::v2::LANE_TYPE_DRIVING, {{0, y}, {x1, y}}, o.max_speed,
            o.lane_width)
        ->set_parent_id(1);
    AddLane(map, JunctionLane(i), city::map::v2::LANE_TYPE_DRIVING, {{x1, y}, {x2, y}}, o.max_speed,
            o.lane_width)
        ->set_parent_id(kTwoRoadJunctionId);
    AddLane(map, RoadLane(2, i), city::map::v2::LANE_TYPE_DRIVING, {{x2, y}, {x3, y}}, o.max_speed,
            o.lane_width)
        ->set_parent_id(2);
    Connect(map, RoadLane(1, i), JunctionLane(i));
    Connect(map, JunctionLane(i), RoadLane(2, i));
    junction->add_lane_ids(JunctionLane(i));
    group->add_lane_ids(JunctionLane(i));
  }
  AddRoad(map, 1, {});
  AddRoad(map, 2, {});
  for (int r : {1, 2}) {
    city::map::v2::Road* road = map.mutable_roads(r - 1);
    for (int i = 0; i < o.lanes; ++i) road->add_lane_ids(RoadLane(r, i));
    for (int i = 0; i < o.lanes; ++i) {
      city::map::v2::Lane* lane = map::testing::FindLane(map, RoadLane(r, i));
      for (int j = i - 1; j >= 0; --j) lane->add_left_lane_ids(RoadLane(r, j));
      for (int j = i + 1; j < o.lanes; ++j) lane->add_right_lane_ids(RoadLane(r, j));
    }
  }
  city::map::v2::TrafficLight* program = junction->mutable_fixed_program();
  program->set_junction_id(kTwoRoadJunctionId);
  city::map::v2::Phase* phase = program->add_phases();
  phase->set_duration(1e6);
  for (int i = 0; i < o.lanes; ++i) phase->add_states(city::map::v2::LIGHT_STATE_GREEN);
  return map;
}

}  // namespace veloria::person::testing

#endif  // VELORIA_TESTS_PERSON_TWO_ROAD_MAP_H_
