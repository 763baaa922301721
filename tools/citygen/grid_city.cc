/*
 * Lays out a rectangular grid of junctions and writes its roads, lanes, AOIs, junction lanes and
 * conflict points into one map record. Builder first makes each directed road, then each junction,
 * because a junction joins the ends of roads that belong to its neighbours as well as its own.
 * Lane ids double as indices into both the map's lanes and the stored centre lines, and most steps
 * rely on that. Once the map is built, the same Builder can describe the geometry as a GridLayout
 * for later layers.
 */
#include "tools/citygen/grid_city.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tools/citygen/lane_crossing.h"

namespace veloria::citygen {
namespace {

using city::map::v2::LaneTurn;
using city::map::v2::LaneType;
using city::map::v2::Map;

constexpr double kTurnSpeed = 8;     // m/s on turning junction lanes
constexpr double kWalkSpeed = 1.34;  // m/s
constexpr double kSidewalkWidth = 2;

struct Vec {
  double x = 0;
  double y = 0;
  Vec operator+(Vec o) const { return {x + o.x, y + o.y}; }
  Vec operator-(Vec o) const { return {x - o.x, y - o.y}; }
  Vec operator*(double k) const { return {x * k, y * k}; }
  double Dot(Vec o) const { return x * o.x + y * o.y; }
  // Positive when `o` points counter-clockwise of this vector, negative when clockwise, zero when
  // parallel; MakeJunction tells left from right by this sign.
  double Cross(Vec o) const { return x * o.y - y * o.x; }
  double Length() const { return std::hypot(x, y); }
  // The right-hand normal of a heading.
  Vec Right() const { return {y, -x}; }
};

using Line = std::vector<Vec>;

// Sums the straight pieces, the same measure FirstCrossing uses, so the overlap positions it
// returns fit within the stored lane length.
double LineLength(const Line& line) {
  double length = 0;
  for (size_t i = 1; i < line.size(); ++i) length += (line[i] - line[i - 1]).Length();
  return length;
}

// The four directions from a junction to its neighbours: east, north, west,
// south; grid steps (dc, dr).
constexpr std::array<std::array<int, 2>, 4> kArms = {{{1, 0}, {0, 1}, {-1, 0}, {0, -1}}};

using DirectedRoad = GridRoad;

// Good for a single Build(), which moves the map out and leaves the id counter and centre lines as
// they are.
class Builder {
 public:
  Builder(const GridCityOptions& options) : o_(options) {
    // With 2 lanes of 3.5 m and sidewalks, half_ is 7 + 3 = 10 m and the sidewalk centre lies 8 m
    // out. Roads run between the half_ marks, so `block` has to exceed twice half_ for them to
    // have a positive length.
    half_ = o_.lanes * o_.lane_width + (o_.sidewalks ? kSidewalkWidth + 1 : 1);
    sidewalk_offset_ = o_.lanes * o_.lane_width + kSidewalkWidth / 2;
  }

  Map Build() {
    Header();
    // roads_[junction][arm]: the road leaving the junction on that arm.
    roads_.assign(o_.rows * o_.cols, {});
    for (int r = 0; r < o_.rows; ++r) {
      for (int c = 0; c < o_.cols; ++c) {
        for (int arm = 0; arm < 4; ++arm) {
          // Arms that would leave the grid keep the default GridRoad, whose id is -1.
          if (Neighbour(r, c, arm)) roads_[Index(r, c)][arm] = MakeRoad(r, c, arm);
        }
      }
    }
    // Has to wait until all roads exist: a junction reads its incoming roads from the neighbours'
    // entries in roads_.
    for (int r = 0; r < o_.rows; ++r) {
      for (int c = 0; c < o_.cols; ++c) MakeJunction(r, c);
    }
    // Only the map is moved out; roads_ and the offsets stay, so Layout() still works afterwards.
    return std::move(map_);
  }

  GridLayout Layout() const {
    return GridLayout{.rows = o_.rows,
                      .cols = o_.cols,
                      .block = o_.block,
                      .half = half_,
                      .sidewalk_offset = sidewalk_offset_,
                      .roads = roads_};
  }

 private:
  // Row-major, the same order GridLayout::Road uses to look up a copy of roads_.
  int Index(int r, int c) const { return r * o_.cols + c; }
  Vec Centre(int r, int c) const { return {c * o_.block, r * o_.block}; }
  static Vec ArmDirection(int arm) { return {double(kArms[arm][0]), double(kArms[arm][1])}; }
  static int OppositeArm(int arm) { return (arm + 2) % 4; }

  // The index of the junction one step along `arm`, or nothing at the edge of the grid. Index 0 is
  // a valid result, so callers test for presence, not for a nonzero value.
  std::optional<int> Neighbour(int r, int c, int arm) const {
    const int nc = c + kArms[arm][0];
    const int nr = r + kArms[arm][1];
    if (nr < 0 || nr >= o_.rows || nc < 0 || nc >= o_.cols) return std::nullopt;
    return Index(nr, nc);
  }

  void Header() {
    city::map::v2::Header* header = map_.mutable_header();
    header->set_name(fmt::format("grid {}x{}", o_.rows, o_.cols));
    header->set_projection("+proj=tmerc +lat_0=0 +lon_0=0");
    // The bounds reach one block past the outermost junctions: 3 columns at 200 m span 0 to 400,
    // and the header says -200 to 600.
    header->set_west(-o_.block);
    header->set_south(-o_.block);
    header->set_east(o_.cols * o_.block);
    header->set_north(o_.rows * o_.block);
  }

  // The only place lanes are created. It appends to map_ and lines_ together and takes the next
  // id, which keeps id, record index and line index equal; a lane added any other way would break
  // LaneRecord, LaneLine and AddOverlaps.
  city::map::v2::Lane* AddLane(LaneType type, LaneTurn turn, const Line& line, double max_speed,
                               double width, int32_t parent) {
    city::map::v2::Lane* lane = map_.add_lanes();
    lane->set_id(next_lane_++);
    lane->set_type(type);
    lane->set_turn(turn);
    lane->set_max_speed(max_speed);
    lane->set_width(width);
    lane->set_parent_id(parent);
    for (Vec p : line) {
      city::geo::v2::XYPosition* node = lane->mutable_center_line()->add_nodes();
      node->set_x(p.x);
      node->set_y(p.y);
    }
    lane->set_length(LineLength(line));
    lines_.push_back(line);
    return lane;
  }

  city::map::v2::Lane& LaneRecord(int32_t id) { return *map_.mutable_lanes(id); }
  // The reference holds only until the next AddLane, which may reallocate lines_.
  const Line& LaneLine(int32_t id) const { return lines_[id]; }

  // Writes the link on both lanes, so successor and predecessor lists stay mirror images. Both
  // lanes must already exist.
  void Connect(int32_t from, int32_t to) {
    city::map::v2::LaneConnection* succ = LaneRecord(from).add_successors();
    succ->set_id(to);
    succ->set_type(city::map::v2::LANE_CONNECTION_TYPE_HEAD);
    city::map::v2::LaneConnection* pred = LaneRecord(to).add_predecessors();
    pred->set_id(from);
    pred->set_type(city::map::v2::LANE_CONNECTION_TYPE_TAIL);
  }

  // The road from junction (r, c) along `arm` to its neighbour.
  DirectedRoad MakeRoad(int r, int c, int arm) {
    DirectedRoad road;
    // Read before add_roads below, so the first road gets kRoadIdBase exactly.
    road.id = kRoadIdBase + static_cast<int32_t>(map_.roads_size());
    road.length = o_.block - 2 * half_;
    const Vec u = ArmDirection(arm);
    const Vec n = u.Right();
    // Both directions between two junctions share this line through the centres. Each puts its
    // lanes on its own right-hand side, which keeps opposing traffic apart.
    const Vec from = Centre(r, c) + u * half_;
    const Vec to = Centre(r, c) + u * (o_.block - half_);
    city::map::v2::Road* record = map_.add_roads();
    record->set_id(road.id);
    record->set_name(fmt::format("road {} {} {}", r, c, arm));
    for (int i = 0; i < o_.lanes; ++i) {
      // The middle of lane i, counted outwards: 1.75 m and 5.25 m for two lanes of 3.5 m. Lane 0
      // is therefore the leftmost.
      const double offset = (i + 0.5) * o_.lane_width;
      road.driving.push_back(AddLane(city::map::v2::LANE_TYPE_DRIVING,
                                     city::map::v2::LANE_TURN_STRAIGHT,
                                     {from + n * offset, to + n * offset}, o_.max_speed,
                                     o_.lane_width, road.id)
                                 ->id());
      record->add_lane_ids(road.driving.back());
    }
    for (int i = 0; i < o_.lanes; ++i) {
      city::map::v2::Lane& lane = LaneRecord(road.driving[i]);
      // Both lists start with the nearest lane: the left list of lane 2 is lane 1, then lane 0.
      for (int j = i - 1; j >= 0; --j) lane.add_left_lane_ids(road.driving[j]);
      for (int j = i + 1; j < o_.lanes; ++j) lane.add_right_lane_ids(road.driving[j]);
    }
    if (o_.sidewalks) {
      road.sidewalk = AddLane(city::map::v2::LANE_TYPE_WALKING, city::map::v2::LANE_TURN_STRAIGHT,
                              {from + n * sidewalk_offset_, to + n * sidewalk_offset_}, kWalkSpeed,
                              kSidewalkWidth, road.id)
                          ->id();
      record->add_lane_ids(road.sidewalk);
    }
    if (o_.aois) MakeAoi(road, from, to, n);
    return road;
  }

  void MakeAoi(const DirectedRoad& road, Vec from, Vec to, Vec n) {
    const Vec u = (to - from) * (1 / (to - from).Length());
    // The gate lies 1 m beyond the outer edge of the sidewalk: that edge is half a width from the
    // sidewalk's centre, the gate a full one.
    const Vec gate = (from + to) * 0.5 + n * (sidewalk_offset_ + kSidewalkWidth);
    city::map::v2::Aoi* aoi = map_.add_aois();
    aoi->set_id(kAoiIdBase + map_.aois_size() - 1);
    aoi->set_name(fmt::format("block {}", aoi->id() - kAoiIdBase));
    aoi->set_type(city::map::v2::AOI_TYPE_OTHER);
    // A 20 m by 20 m square with the gate in the middle of its near side, closed by repeating the
    // first corner. FurnishAois takes corners 0, 1 and 3 as the square's axes, so their order
    // matters.
    for (Vec p : {gate - u * 10, gate + u * 10, gate + u * 10 + n * 20, gate - u * 10 + n * 20,
                  gate - u * 10}) {
      city::geo::v2::XYPosition* node = aoi->add_positions();
      node->set_x(p.x);
      node->set_y(p.y);
    }
    aoi->set_area(400);
    const double s = (to - from).Length() / 2;
    city::geo::v2::LanePosition* driving = aoi->add_driving_positions();
    // The outermost driving lane, the one next to the AOI; this needs at least one lane per road.
    driving->set_lane_id(road.driving.back());
    driving->set_s(s);
    city::geo::v2::XYPosition* driving_gate = aoi->add_driving_gates();
    driving_gate->set_x(gate.x);
    driving_gate->set_y(gate.y);
    if (road.sidewalk >= 0) {
      city::geo::v2::LanePosition* walking = aoi->add_walking_positions();
      walking->set_lane_id(road.sidewalk);
      walking->set_s(s);
      city::geo::v2::XYPosition* walking_gate = aoi->add_walking_gates();
      walking_gate->set_x(gate.x);
      walking_gate->set_y(gate.y);
    }
  }

  // A quarter turn from p0 heading h0 to p2 heading h2, as a quadratic curve
  // whose control point is where the two headings meet.
  static Line Turn(Vec p0, Vec h0, Vec p2) {
    // Projecting the end onto the first heading gives the corner, provided the headings are
    // perpendicular. From (-10, -1.75) heading east to (1.75, 10), the control point is (1.75,
    // -1.75), so the curve leaves eastwards and arrives northwards.
    const Vec control = p0 + h0 * (p2 - p0).Dot(h0);
    Line line;
    constexpr int kPoints = 8;
    for (int i = 0; i <= kPoints; ++i) {
      const double t = double(i) / kPoints;
      line.push_back(p0 * ((1 - t) * (1 - t)) + control * (2 * t * (1 - t)) + p2 * (t * t));
    }
    return line;
  }

  void MakeJunction(int r, int c) {
    const int32_t id = kJunctionIdBase + Index(r, c);
    const Vec centre = Centre(r, c);
    // Everything added from here to the end of the method belongs to this junction, so its lanes
    // form one contiguous range for AddOverlaps.
    const size_t first_lane = map_.lanes_size();
    city::map::v2::Junction* junction = map_.add_junctions();
    junction->set_id(id);
    for (int in_arm = 0; in_arm < 4; ++in_arm) {
      std::optional<int> from = Neighbour(r, c, in_arm);
      if (!from) continue;
      // The neighbour's road back towards this junction: for the west arm, the road its western
      // neighbour sends out on the east arm.
      const DirectedRoad& in = roads_[*from][OppositeArm(in_arm)];
      const Vec heading = ArmDirection(in_arm) * -1;
      for (int out_arm = 0; out_arm < 4; ++out_arm) {
        // No U-turns, so a junction with a single neighbour gets no driving lanes.
        if (out_arm == in_arm || !Neighbour(r, c, out_arm)) continue;
        const DirectedRoad& out = roads_[Index(r, c)][out_arm];
        const Vec out_heading = ArmDirection(out_arm);
        // Headings are unit steps along the axes, so the product is exactly 1, -1 or 0 and
        // comparing with zero needs no tolerance.
        const double cross = heading.Cross(out_heading);
        LaneTurn turn = cross > 0   ? city::map::v2::LANE_TURN_LEFT
                        : cross < 0 ? city::map::v2::LANE_TURN_RIGHT
                                    : city::map::v2::LANE_TURN_STRAIGHT;
        const std::vector<std::pair<int, int>> pairs = LanePairs(turn, Movements(r, c, in_arm));
        city::map::v2::JunctionLaneGroup* group = junction->add_driving_lane_groups();
        group->set_in_road_id(in.id);
        group->set_out_road_id(out.id);
        group->set_in_angle(std::atan2(heading.y, heading.x));
        group->set_out_angle(std::atan2(out_heading.y, out_heading.x));
        group->set_turn(turn);
        for (auto [i, j] : pairs) {
          const Vec start = LaneLine(in.driving[i]).back();
          const Vec end = LaneLine(out.driving[j]).front();
          const bool straight = turn == city::map::v2::LANE_TURN_STRAIGHT;
          const Line line = straight ? Line{start, end} : Turn(start, heading, end);
          const int32_t lane = AddLane(city::map::v2::LANE_TYPE_DRIVING, turn, line,
                                       straight ? o_.max_speed : kTurnSpeed, o_.lane_width, id)
                                   ->id();
          Connect(in.driving[i], lane);
          Connect(lane, out.driving[j]);
          group->add_lane_ids(lane);
          junction->add_lane_ids(lane);
        }
        // Sidewalks meet at the corner that this right turn goes around.
        if (turn == city::map::v2::LANE_TURN_RIGHT && in.sidewalk >= 0) {
          const int32_t corner =
              AddLane(city::map::v2::LANE_TYPE_WALKING, city::map::v2::LANE_TURN_STRAIGHT,
                      {LaneLine(in.sidewalk).back(), LaneLine(out.sidewalk).front()}, kWalkSpeed,
                      kSidewalkWidth, id)
                  ->id();
          Connect(in.sidewalk, corner);
          Connect(corner, out.sidewalk);
          junction->add_lane_ids(corner);
        }
      }
      if (in.sidewalk >= 0) {
        // A crosswalk across this arm, from the incoming road's sidewalk to
        // the outgoing road's.
        const Vec u = ArmDirection(in_arm);
        // The crosswalk lies 1.5 m inside the junction, so it cuts the junction lanes rather than
        // the roads. That distance has to stay above kCrossingEndTolerance, or crossings near the
        // lane ends would be dropped as shared ends.
        const Vec base = centre + u * (half_ - 1.5);
        const Vec in_side = base + heading.Right() * sidewalk_offset_;
        const Vec out_side = base + u.Right() * sidewalk_offset_;
        const DirectedRoad& out = roads_[Index(r, c)][in_arm];
        const int32_t crosswalk =
            AddLane(city::map::v2::LANE_TYPE_WALKING, city::map::v2::LANE_TURN_STRAIGHT,
                    {in_side, out_side}, kWalkSpeed, kSidewalkWidth * 2, id)
                ->id();
        Connect(in.sidewalk, crosswalk);
        Connect(crosswalk, out.sidewalk);
        junction->add_lane_ids(crosswalk);
      }
    }
    AddOverlaps(first_lane, map_.lanes_size());
  }

  struct ArmMovements {
    bool left = false, straight = false, right = false;
  };

  // Which movements an approach on `in_arm` has: the arms it can leave by.
  ArmMovements Movements(int r, int c, int in_arm) const {
    ArmMovements m;
    m.straight = Neighbour(r, c, OppositeArm(in_arm)).has_value();
    // Heading into the junction is the opposite of the arm; left is a
    // quarter turn counter-clockwise from that heading.
    m.left = Neighbour(r, c, (in_arm + 3) % 4).has_value();
    m.right = Neighbour(r, c, (in_arm + 1) % 4).has_value();
    return m;
  }

  // (incoming, outgoing) lane indices of one movement. With a straight
  // movement every lane goes straight, the inner lane also turns left and the
  // outer one right; without one the turns share the lanes, so that no lane
  // ends without a way on.
  std::vector<std::pair<int, int>> LanePairs(LaneTurn turn, ArmMovements m) const {
    // Lanes keep their index across the junction. With 3 lanes and no way straight on, left takes
    // lane 0 and right takes lanes 1 and 2; with 1 lane, both take lane 0. If a single turn is the
    // only way out, the full range stays and each lane takes it.
    const int n = o_.lanes;
    int begin = 0, end = n;
    if (turn == city::map::v2::LANE_TURN_LEFT) {
      if (m.straight) {
        end = 1;
      } else if (m.right) {
        end = std::max(1, n / 2);
      }
    } else if (turn == city::map::v2::LANE_TURN_RIGHT) {
      if (m.straight) {
        begin = n - 1;
      } else if (m.left) {
        begin = n / 2;
      }
    }
    std::vector<std::pair<int, int>> pairs;
    for (int i = begin; i < end; ++i) pairs.emplace_back(i, i);
    return pairs;
  }

  // Records every crossing of two lanes of one junction on both lanes.
  void AddOverlaps(size_t begin, size_t end) {
    // Visits each unordered pair once, since AddCrossing writes to both lanes. A pair gets at most
    // one overlap, at its first crossing along the lower-numbered lane.
    for (size_t a = begin; a < end; ++a) {
      for (size_t b = a + 1; b < end; ++b) {
        std::optional<std::pair<double, double>> cross = FirstCrossing(lines_[a], lines_[b]);
        if (!cross) continue;
        city::map::v2::Lane& la = *map_.mutable_lanes(a);
        city::map::v2::Lane& lb = *map_.mutable_lanes(b);
        // Walkers don't yield to each other, so a crossing of two walking lanes is not recorded.
        if (la.type() == city::map::v2::LANE_TYPE_WALKING &&
            lb.type() == city::map::v2::LANE_TYPE_WALKING) {
          continue;
        }
        AddCrossing(la, cross->first, lb, cross->second, GoesFirstByKind(la, lb));
      }
    }
  }

  GridCityOptions o_;
  double half_ = 0;             // distance from a junction centre to its roads
  double sidewalk_offset_ = 0;  // from a road's reference line to its sidewalk
  Map map_;
  // Equal to the number of lanes in map_ until Build() moves the map out.
  int32_t next_lane_ = 0;
  std::vector<Line> lines_;  // by lane id
  // Sized once at the start of Build(); MakeJunction holds references into it while it adds lanes.
  std::vector<std::array<DirectedRoad, 4>> roads_;
};

}  // namespace

city::map::v2::Map MakeGridCity(const GridCityOptions& options) { return Builder(options).Build(); }

city::map::v2::Map MakeGridCity(const GridCityOptions& options, GridLayout* layout) {
  Builder builder(options);
  // Has to run before Layout(), which copies the roads that Build() fills in.
  city::map::v2::Map map = builder.Build();
  *layout = builder.Layout();
  return map;
}

}  // namespace veloria::citygen
