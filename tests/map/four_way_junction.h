#ifndef VELORIA_TESTS_MAP_FOUR_WAY_JUNCTION_H_
#define VELORIA_TESTS_MAP_FOUR_WAY_JUNCTION_H_

// A signalled four-way junction with walking lanes and crosswalks, as map
// records: `FourWayJunctionMap(options)`.
//
// The junction sits at the origin. Arm a (0 east, 1 north, 2 west, 3 south)
// points along angle a * 90 degrees and carries two roads of right-hand
// traffic: the incoming road `FourWayInRoadId(a)` towards the junction and
// the outgoing road `FourWayOutRoadId(a)` away from it. Each road has
// `driving_lanes` driving lanes (leftmost first, lane i has id
// road id * 100 + i) and a walking lane on its right (id road id * 100 + 9).
//
// Inside the junction every incoming road has a left turn to arm a + 3, a
// straight movement to arm a + 2 and a right turn to arm a + 1 (mod 4). With
// one driving lane that lane takes all three; with more, the leftmost lane
// turns left only, the others go straight and the rightmost also turns
// right. Junction lane ids are `FourWayJunctionLaneId(arm, turn, lane)`.
// A crosswalk (`FourWayCrosswalkId(a)`) crosses each arm just inside the
// junction, from the outgoing road's side to the incoming road's side; its
// overlaps with the driving lanes are computed from the geometry.
//
// The junction's lane ids are its driving lanes arm by arm (left, straight,
// right), then the four crosswalks. With `fixed_program` it carries a
// four-phase program: east-west green, east-west yellow, north-south green,
// north-south yellow; crosswalks are green while the other axis has green.

#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <utility>
#include <vector>

#include "city/map/v2/map.pb.h"
#include "map_builder.h"

namespace veloria::map::testing {

struct FourWayJunctionOptions {
  int driving_lanes = 1;  // per road, 1 to 9
  double road_length = 100;
  double max_speed = 15;
  double lane_width = 3.5;
  int32_t junction_id = 300000000;
  bool fixed_program = false;
  double green_time = 30;
  double yellow_time = 3;
};

enum class FourWayTurn { kLeft = 0, kStraight = 1, kRight = 2 };

inline int32_t FourWayInRoadId(int arm) { return 2 * arm + 1; }
inline int32_t FourWayOutRoadId(int arm) { return 2 * arm + 2; }
inline int32_t FourWayRoadLaneId(int32_t road_id, int lane) { return road_id * 100 + lane; }
inline int32_t FourWayWalkingLaneId(int32_t road_id) { return road_id * 100 + 9; }
inline int32_t FourWayJunctionLaneId(int arm, FourWayTurn turn, int lane) {
  return 10000 + 100 * arm + 10 * static_cast<int>(turn) + lane;
}
inline int32_t FourWayCrosswalkId(int arm) { return 20000 + arm; }

namespace four_way_internal {

struct Vec {
  double x = 0;
  double y = 0;
  Vec operator+(Vec o) const { return {x + o.x, y + o.y}; }
  Vec operator-(Vec o) const { return {x - o.x, y - o.y}; }
  Vec operator*(double k) const { return {x * k, y * k}; }
  double Cross(Vec o) const { return x * o.y - y * o.x; }
  double Length() const { return std::hypot(x, y); }
};

inline Vec Outward(int arm) {
  const double angle = arm * std::numbers::pi / 2;
  // Exact axes keep the geometry free of rounding noise.
  const double c = std::round(std::cos(angle));
  const double s = std::round(std::sin(angle));
  return {c, s};
}
// Heading of direction v; a zero of either sign counts as +0, so that west
// is +pi.
inline double Heading(Vec v) { return std::atan2(v.y + 0.0, v.x + 0.0); }
// To the right of travel direction t.
inline Vec RightOf(Vec t) { return {t.y, -t.x}; }

inline city::map::v2::Lane* AddPolyline(city::map::v2::Map& map, int32_t id, LaneType type,
                                        const std::vector<Vec>& points, double max_speed,
                                        double width, LaneTurn turn, int32_t parent_id) {
  city::map::v2::Lane* lane = AddLane(map, id, type, {}, max_speed, width, turn);
  for (Vec p : points) {
    city::geo::v2::XYPosition* node = lane->mutable_center_line()->add_nodes();
    node->set_x(p.x);
    node->set_y(p.y);
  }
  lane->set_parent_id(parent_id);
  return lane;
}

// The junction lane from `from` (heading `t_in`) to `to` (heading `t_out`):
// a straight segment, or a quadratic curve through the corner where the two
// headings meet.
inline std::vector<Vec> Movement(Vec from, Vec t_in, Vec to, Vec t_out) {
  const double denominator = t_in.Cross(t_out);
  if (std::abs(denominator) < 1e-9) return {from, to};
  const double k = (to - from).Cross(t_out) / denominator;
  const Vec corner = from + t_in * k;
  std::vector<Vec> points;
  constexpr int kSegments = 8;
  for (int i = 0; i <= kSegments; ++i) {
    const double u = static_cast<double>(i) / kSegments;
    points.push_back(from * ((1 - u) * (1 - u)) + corner * (2 * u * (1 - u)) + to * (u * u));
  }
  return points;
}

// Distances along `a` and `b` of every crossing of the two polylines.
inline std::vector<std::pair<double, double>> Crossings(const std::vector<Vec>& a,
                                                        const std::vector<Vec>& b) {
  std::vector<std::pair<double, double>> crossings;
  double s_a = 0;
  for (size_t i = 0; i + 1 < a.size(); ++i) {
    const Vec r = a[i + 1] - a[i];
    double s_b = 0;
    for (size_t j = 0; j + 1 < b.size(); ++j) {
      const Vec q = b[j + 1] - b[j];
      const double denominator = r.Cross(q);
      if (std::abs(denominator) > 1e-12) {
        const double t = (b[j] - a[i]).Cross(q) / denominator;
        const double u = (b[j] - a[i]).Cross(r) / denominator;
        // Half-open on the far end, so a crossing at a shared node counts once.
        if (t >= 0 && t < 1 && u >= 0 && u < 1) {
          crossings.emplace_back(s_a + t * r.Length(), s_b + u * q.Length());
        }
      }
      s_b += q.Length();
    }
    s_a += r.Length();
  }
  return crossings;
}

}  // namespace four_way_internal

inline city::map::v2::Map FourWayJunctionMap(const FourWayJunctionOptions& options = {}) {
  using namespace four_way_internal;
  using city::map::v2::LightState;
  const int n = options.driving_lanes;
  const double w = options.lane_width;
  const double walk_offset = n * w + 1;    // sidewalk centre from the road's centre line
  const double half = walk_offset + 3;     // half size of the junction box
  const double crosswalk_at = half - 1.5;  // crosswalks just inside the box
  const double walk_width = 2;
  const int32_t jid = options.junction_id;

  city::map::v2::Map map;
  map.mutable_header()->set_name("four-way junction");
  map.mutable_header()->set_projection("+proj=tmerc +lat_0=0 +lon_0=0");
  const double extent = half + options.road_length;
  map.mutable_header()->set_north(extent);
  map.mutable_header()->set_south(-extent);
  map.mutable_header()->set_east(extent);
  map.mutable_header()->set_west(-extent);

  // Roads.
  for (int arm = 0; arm < 4; ++arm) {
    const Vec d = Outward(arm);
    const Vec t_in = d * -1;
    const int32_t in_road = FourWayInRoadId(arm);
    const int32_t out_road = FourWayOutRoadId(arm);
    std::vector<int32_t> in_ids;
    std::vector<int32_t> out_ids;
    for (int i = 0; i <= n; ++i) {
      const bool walking = i == n;
      const double offset = walking ? walk_offset : (i + 0.5) * w;
      const LaneType type =
          walking ? city::map::v2::LANE_TYPE_WALKING : city::map::v2::LANE_TYPE_DRIVING;
      const double width = walking ? walk_width : w;
      const double speed = walking ? 1.5 : options.max_speed;
      const int32_t in_id = walking ? FourWayWalkingLaneId(in_road) : FourWayRoadLaneId(in_road, i);
      const int32_t out_id =
          walking ? FourWayWalkingLaneId(out_road) : FourWayRoadLaneId(out_road, i);
      const Vec in_end = d * half + RightOf(t_in) * offset;
      AddPolyline(map, in_id, type, {in_end + d * options.road_length, in_end}, speed, width,
                  city::map::v2::LANE_TURN_STRAIGHT, in_road);
      const Vec out_start = d * half + RightOf(d) * offset;
      AddPolyline(map, out_id, type, {out_start, out_start + d * options.road_length}, speed, width,
                  city::map::v2::LANE_TURN_STRAIGHT, out_road);
      in_ids.push_back(in_id);
      out_ids.push_back(out_id);
    }
    city::map::v2::Road* in = map.add_roads();
    in->set_id(in_road);
    city::map::v2::Road* out = map.add_roads();
    out->set_id(out_road);
    for (int32_t id : in_ids) in->add_lane_ids(id);
    for (int32_t id : out_ids) out->add_lane_ids(id);
  }
  // Side lanes of the driving lanes, as AddRoad fills them.
  for (city::map::v2::Road& road : *map.mutable_roads()) {
    for (int i = 0; i < n; ++i) {
      city::map::v2::Lane* lane = FindLane(map, road.lane_ids(i));
      for (int j = i - 1; j >= 0; --j) lane->add_left_lane_ids(road.lane_ids(j));
      for (int j = i + 1; j < n; ++j) lane->add_right_lane_ids(road.lane_ids(j));
    }
  }

  city::map::v2::Junction* junction = map.add_junctions();
  junction->set_id(jid);

  // Driving lanes of the junction and their lane groups.
  struct JunctionLane {
    int32_t id;
    int arm;
    std::vector<Vec> line;
  };
  std::vector<JunctionLane> driving;
  for (int arm = 0; arm < 4; ++arm) {
    const Vec t_in = Outward(arm) * -1;
    for (FourWayTurn turn : {FourWayTurn::kLeft, FourWayTurn::kStraight, FourWayTurn::kRight}) {
      const int to_arm = (arm + 3 - static_cast<int>(turn)) % 4;
      const Vec t_out = Outward(to_arm);
      LaneTurn lane_turn = city::map::v2::LANE_TURN_STRAIGHT;
      if (turn == FourWayTurn::kLeft) lane_turn = city::map::v2::LANE_TURN_LEFT;
      if (turn == FourWayTurn::kRight) lane_turn = city::map::v2::LANE_TURN_RIGHT;
      std::vector<int> from_lanes;
      if (n == 1) {
        from_lanes = {0};
      } else if (turn == FourWayTurn::kLeft) {
        from_lanes = {0};
      } else if (turn == FourWayTurn::kRight) {
        from_lanes = {n - 1};
      } else {
        for (int i = 1; i < n; ++i) from_lanes.push_back(i);
      }
      city::map::v2::JunctionLaneGroup* group = junction->add_driving_lane_groups();
      group->set_in_road_id(FourWayInRoadId(arm));
      group->set_out_road_id(FourWayOutRoadId(to_arm));
      group->set_in_angle(Heading(t_in));
      group->set_out_angle(Heading(t_out));
      group->set_turn(lane_turn);
      for (int i : from_lanes) {
        const int32_t id = FourWayJunctionLaneId(arm, turn, i);
        const Vec from = Outward(arm) * half + RightOf(t_in) * ((i + 0.5) * w);
        const Vec to = Outward(to_arm) * half + RightOf(t_out) * ((i + 0.5) * w);
        std::vector<Vec> line = Movement(from, t_in, to, t_out);
        AddPolyline(map, id, city::map::v2::LANE_TYPE_DRIVING, line, options.max_speed, w,
                    lane_turn, jid);
        Connect(map, FourWayRoadLaneId(FourWayInRoadId(arm), i), id);
        Connect(map, id, FourWayRoadLaneId(FourWayOutRoadId(to_arm), i));
        junction->add_lane_ids(id);
        group->add_lane_ids(id);
        driving.push_back({id, arm, std::move(line)});
      }
    }
  }

  // Crosswalks, and where they cross the driving lanes.
  for (int arm = 0; arm < 4; ++arm) {
    const Vec d = Outward(arm);
    const std::vector<Vec> line = {d * crosswalk_at + RightOf(d) * walk_offset,
                                   d * crosswalk_at + RightOf(d * -1) * walk_offset};
    const int32_t id = FourWayCrosswalkId(arm);
    AddPolyline(map, id, city::map::v2::LANE_TYPE_WALKING, line, 1.5, walk_width,
                city::map::v2::LANE_TURN_STRAIGHT, jid);
    Connect(map, FourWayWalkingLaneId(FourWayInRoadId((arm + 3) % 4)), id);
    Connect(map, id, FourWayWalkingLaneId(FourWayOutRoadId((arm + 1) % 4)));
    junction->add_lane_ids(id);
    for (const JunctionLane& lane : driving) {
      for (auto [s_crosswalk, s_lane] : Crossings(line, lane.line)) {
        AddOverlap(map, id, s_crosswalk, lane.id, s_lane, /*self_first=*/true);
        AddOverlap(map, lane.id, s_lane, id, s_crosswalk, /*self_first=*/false);
      }
    }
  }

  if (options.fixed_program) {
    city::map::v2::TrafficLight* program = junction->mutable_fixed_program();
    program->set_junction_id(jid);
    // Phase k: axis k / 2 (0 east-west, 1 north-south), green then yellow.
    for (int k = 0; k < 4; ++k) {
      const int axis = k / 2;
      const bool yellow = k % 2 == 1;
      city::map::v2::Phase* phase = program->add_phases();
      phase->set_duration(yellow ? options.yellow_time : options.green_time);
      for (const JunctionLane& lane : driving) {
        LightState state = city::map::v2::LIGHT_STATE_RED;
        if (lane.arm % 2 == axis) {
          state = yellow ? city::map::v2::LIGHT_STATE_YELLOW : city::map::v2::LIGHT_STATE_GREEN;
        }
        phase->add_states(state);
      }
      for (int arm = 0; arm < 4; ++arm) {
        const bool green = arm % 2 != axis && !yellow;
        phase->add_states(green ? city::map::v2::LIGHT_STATE_GREEN
                                : city::map::v2::LIGHT_STATE_RED);
      }
    }
  }
  return map;
}

}  // namespace veloria::map::testing

#endif  // VELORIA_TESTS_MAP_FOUR_WAY_JUNCTION_H_
