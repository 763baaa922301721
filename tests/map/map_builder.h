/*
 * Builds protobuf map records piece by piece for tests. Lanes come first: the later helpers look
 * lanes up by id in the same map and write links, side lanes and overlaps into the records they
 * find. Nothing here checks the finished map, so a test can also build a broken one on purpose.
 */
#ifndef VELORIA_TESTS_MAP_MAP_BUILDER_H_
#define VELORIA_TESTS_MAP_MAP_BUILDER_H_

// Small helpers that write map records in code, so that each test shows the
// map it runs on.

#include <cstdint>
#include <initializer_list>
#include <utility>

#include "city/map/v2/map.pb.h"

namespace veloria::map::testing {

using city::map::v2::LaneTurn;
using city::map::v2::LaneType;

// Takes the id as given, so a second lane with the same id is added too, and FindLane then finds
// just the first. Returns the record inside `map` for further changes.
inline city::map::v2::Lane* AddLane(city::map::v2::Map& map, int32_t id, LaneType type,
                                    std::initializer_list<std::pair<double, double>> points,
                                    double max_speed = 10, double width = 3.5,
                                    LaneTurn turn = city::map::v2::LANE_TURN_STRAIGHT) {
  city::map::v2::Lane* lane = map.add_lanes();
  lane->set_id(id);
  lane->set_type(type);
  lane->set_turn(turn);
  lane->set_max_speed(max_speed);
  lane->set_width(width);
  for (auto [x, y] : points) {
    city::geo::v2::XYPosition* node = lane->mutable_center_line()->add_nodes();
    node->set_x(x);
    node->set_y(y);
  }
  return lane;
}

// Scans the lanes in record order; null when no lane has the id. The helpers below use the result
// unchecked, so their lanes must exist before the call.
inline city::map::v2::Lane* FindLane(city::map::v2::Map& map, int32_t id) {
  for (city::map::v2::Lane& lane : *map.mutable_lanes()) {
    if (lane.id() == id) return &lane;
  }
  return nullptr;
}

// `from`'s tail meets `to`'s head: `to` becomes a successor of `from` and
// `from` a predecessor of `to`.
inline void Connect(city::map::v2::Map& map, int32_t from, int32_t to) {
  city::map::v2::LaneConnection* succ = FindLane(map, from)->add_successors();
  succ->set_id(to);
  succ->set_type(city::map::v2::LANE_CONNECTION_TYPE_HEAD);
  city::map::v2::LaneConnection* pred = FindLane(map, to)->add_predecessors();
  pred->set_id(from);
  pred->set_type(city::map::v2::LANE_CONNECTION_TYPE_TAIL);
}

// Lanes listed leftmost first; side lanes of the driving lanes are filled
// from that order.
inline city::map::v2::Road* AddRoad(city::map::v2::Map& map, int32_t id,
                                    std::initializer_list<int32_t> lane_ids) {
  city::map::v2::Road* road = map.add_roads();
  road->set_id(id);
  for (int32_t lane_id : lane_ids) road->add_lane_ids(lane_id);
  std::vector<int32_t> driving;
  for (int32_t lane_id : lane_ids) {
    if (FindLane(map, lane_id)->type() == city::map::v2::LANE_TYPE_DRIVING) driving.push_back(lane_id);
  }
  for (size_t i = 0; i < driving.size(); ++i) {
    city::map::v2::Lane* lane = FindLane(map, driving[i]);
    // Both lists start at the nearest lane. For driving lanes 1, 2, 3, lane 3 gets left lanes 2, 1
    // and lane 1 gets right lanes 2, 3.
    for (size_t j = i; j > 0; --j) lane->add_left_lane_ids(driving[j - 1]);
    for (size_t j = i + 1; j < driving.size(); ++j) lane->add_right_lane_ids(driving[j]);
  }
  return road;
}

// Writes to `self`'s record alone; the view from `other` takes a second call with the two sides
// swapped.
inline void AddOverlap(city::map::v2::Map& map, int32_t self, double self_s, int32_t other,
                       double other_s, bool self_first) {
  city::map::v2::LaneOverlap* overlap = FindLane(map, self)->add_overlaps();
  overlap->mutable_self()->set_lane_id(self);
  overlap->mutable_self()->set_s(self_s);
  overlap->mutable_other()->set_lane_id(other);
  overlap->mutable_other()->set_s(other_s);
  overlap->set_self_first(self_first);
}

}  // namespace veloria::map::testing

#endif  // VELORIA_TESTS_MAP_MAP_BUILDER_H_
