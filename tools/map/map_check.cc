/*
 * Validates a map by following the references between its records, without building anything from
 * it. A first pass indexes the records by id; later passes look up lanes, roads, junctions, AOIs,
 * POIs and sublines through those indexes and compare what the two sides of a link say, and a last
 * pass works out which AOIs are cut off from the main networks. The passes share the indexes, a
 * table of lane owners and one report of errors and warnings, so indexing has to run first. A
 * broken reference is reported and stepped over, which lets one run show many problems.
 */
#include "tools/map/map_check.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

namespace veloria::maptool {
namespace {

using city::map::v2::Lane;
using city::map::v2::Map;

// A lane's parent is a bare number that may name a road or a junction, and this bound alone tells
// them apart: 299999999 is looked up as a road, 300000000 as a junction.
constexpr int32_t kJunctionIdStart = 300'000'000;
// Below this a lane, or a step of its centre line, has no usable length.
constexpr double kMinLength = 1e-3;
// Messages past this many of one kind are counted, not listed.
constexpr size_t kMaxListed = 50;

bool IsJunctionId(int32_t id) { return id >= kJunctionIdStart; }

class Checker {
 public:
  explicit Checker(const Map& map) : map_(map) {}

  // IndexAll must come first, since the other passes search its tables. CheckRoads and
  // CheckJunctions fill owners_ between them, so a lane listed by a road and a junction shows up
  // in the second of the two. The summaries come last, when the dropped counts are final. The
  // report is moved out, so a Checker is good for one run.
  CheckReport Run() {
    IndexAll();
    CheckLanes();
    CheckRoads();
    CheckJunctions();
    CheckAois();
    CheckPois();
    CheckSublines();
    CheckReachability();
    Summarise(report_.errors, errors_dropped_);
    Summarise(report_.warnings, warnings_dropped_);
    return std::move(report_);
  }

 private:
  // The message is formatted only while there is room for it, so a badly broken map costs little
  // time or memory beyond the first messages. Errors and warnings have separate limits, and a
  // flood of warnings cannot push out an error.
  template <typename... Args>
  void Error(fmt::format_string<Args...> f, Args&&... args) {
    if (report_.errors.size() < kMaxListed) {
      report_.errors.push_back(fmt::format(f, std::forward<Args>(args)...));
    } else {
      ++errors_dropped_;
    }
  }
  template <typename... Args>
  void Warn(fmt::format_string<Args...> f, Args&&... args) {
    if (report_.warnings.size() < kMaxListed) {
      report_.warnings.push_back(fmt::format(f, std::forward<Args>(args)...));
    } else {
      ++warnings_dropped_;
    }
  }
  // This pushes straight onto the list, past the limit: 60 errors end up as 50 messages and "...
  // and 10 more of these", 51 entries in all.
  static void Summarise(std::vector<std::string>& list, size_t dropped) {
    if (dropped > 0) list.push_back(fmt::format("... and {} more of these", dropped));
  }

  // The index maps an id to the record's position in the repeated field. On a duplicate id emplace
  // keeps the first entry, so later lookups find the first record with that id.
  template <typename Records, typename Index>
  void IndexRecords(const Records& records, Index& index, const char* kind) {
    for (int i = 0; i < records.size(); ++i) {
      if (!index.emplace(records[i].id(), i).second) {
        Error("{} id {} appears more than once", kind, records[i].id());
      }
    }
  }

  void IndexAll() {
    IndexRecords(map_.lanes(), lanes_, "lane");
    IndexRecords(map_.roads(), roads_, "road");
    IndexRecords(map_.junctions(), junctions_, "junction");
    IndexRecords(map_.aois(), aois_, "aoi");
    IndexRecords(map_.pois(), pois_, "poi");
    // Ranges are checked here because the later passes pick the table for a parent id by its range
    // alone. A road with an id in the junction range would be searched for among the junctions and
    // cause misleading errors there.
    for (const auto& road : map_.roads()) {
      if (IsJunctionId(road.id())) {
        Error("road id {} lies in the junction id range (at or above {})", road.id(),
              kJunctionIdStart);
      }
    }
    for (const auto& junction : map_.junctions()) {
      if (!IsJunctionId(junction.id())) {
        Error("junction id {} lies in the road id range (below {})", junction.id(),
              kJunctionIdStart);
      }
    }
  }

  // Returns null for an id that is not in the map, so callers must test the result. The pointer
  // refers into the map itself, not to a copy.
  const Lane* FindLane(int32_t id) const {
    auto it = lanes_.find(id);
    return it == lanes_.end() ? nullptr : &map_.lanes(it->second);
  }
  // Length in the horizontal plane: z is left out, so a lane that goes straight up measures zero.
  // Fewer than two points also give 0, which makes it usable on lanes that CheckLanes has already
  // reported.
  double LaneLength(const Lane& lane) const {
    double length = 0;
    const auto& nodes = lane.center_line().nodes();
    for (int i = 1; i < nodes.size(); ++i)
      length += std::hypot(nodes[i].x() - nodes[i - 1].x(), nodes[i].y() - nodes[i - 1].y());
    return length;
  }

  void CheckLanes() {
    for (const Lane& lane : map_.lanes()) {
      const int32_t id = lane.id();
      switch (lane.type()) {
        case city::map::v2::LANE_TYPE_DRIVING:
        case city::map::v2::LANE_TYPE_WALKING:
        case city::map::v2::LANE_TYPE_RAIL_TRANSIT:
          break;
        default:
          Error("lane {} has unknown type {}", id, static_cast<int>(lane.type()));
      }
      const auto& nodes = lane.center_line().nodes();
      bool finite = true;
      for (const auto& node : nodes)
        finite = finite && std::isfinite(node.x()) && std::isfinite(node.y()) && std::isfinite(node.z());
      // The order of these tests matters. A NaN coordinate makes the length NaN, which compares
      // false with kMinLength and would pass the length test, so finiteness is settled first. The
      // step-by-step test comes last and sees just lanes that are usable as a whole.
      if (nodes.size() < 2) {
        Error("lane {} has {} centre line points, needs at least 2", id, nodes.size());
      } else if (!finite) {
        Error("lane {} has a centre line point that is not a finite number", id);
      } else if (LaneLength(lane) < kMinLength) {
        Error("lane {} has zero length", id);
      } else {
        for (int i = 1; i < nodes.size(); ++i) {
          if (std::hypot(nodes[i].x() - nodes[i - 1].x(), nodes[i].y() - nodes[i - 1].y()) <
              kMinLength) {
            Warn("lane {}: centre line points {} and {} coincide (degenerate geometry)", id, i - 1,
                 i);
            break;
          }
        }
      }
      // Written as a negation so that a NaN limit is caught along with zero and negative ones.
      if (lane.type() == city::map::v2::LANE_TYPE_DRIVING && !(lane.max_speed() > 0)) {
        Warn("lane {} has speed limit {}: traffic cannot move on it", id, lane.max_speed());
      }
      auto refs = [&](const auto& ids, const char* what) {
        for (int32_t other : ids) {
          if (!FindLane(other)) Error("lane {}: {} {} is not in the map", id, what, other);
        }
      };
      // Predecessors and successors are connection messages while the neighbours are plain ids.
      // Copying the connection ids into a vector lets the same lambda check all four lists.
      std::vector<int32_t> ids;
      for (const auto& c : lane.predecessors()) ids.push_back(c.id());
      refs(ids, "predecessor");
      ids.clear();
      for (const auto& c : lane.successors()) ids.push_back(c.id());
      refs(ids, "successor");
      refs(lane.left_lane_ids(), "left neighbour");
      refs(lane.right_lane_ids(), "right neighbour");
      // A link listed on one side only: the lane on the other side does not
      // know it is fed (or feeds), which signals and routes rely on.
      for (const auto& c : lane.successors()) {
        // A successor that is not in the map was reported above and is skipped here. The other
        // lane may name this one as predecessor or as successor, because two lanes can meet end to
        // end: lanes 7 and 8 that list each other as successors pass.
        const Lane* other = FindLane(c.id());
        if (other && std::none_of(other->predecessors().begin(), other->predecessors().end(),
                                  [&](const auto& back) { return back.id() == id; }) &&
            std::none_of(other->successors().begin(), other->successors().end(),
                         [&](const auto& back) { return back.id() == id; })) {
          Warn("lane {} lists lane {} as a successor, but lane {} does not link back", id, c.id(),
               c.id());
        }
      }
      for (const auto& overlap : lane.overlaps()) {
        if (!FindLane(overlap.other().lane_id())) {
          Error("lane {}: overlap with lane {}, which is not in the map", id,
                overlap.other().lane_id());
        }
      }
      // The parent named by the lane must list it.
      const int32_t parent = lane.parent_id();
      if (IsJunctionId(parent)) {
        if (!junctions_.count(parent)) Error("lane {}: parent junction {} is not in the map", id, parent);
      } else if (!roads_.count(parent)) {
        Error("lane {}: parent road {} is not in the map", id, parent);
      }
    }
  }

  // Records that `owner` lists `lane`; a lane listed twice is an error.
  void Claim(int32_t lane, int32_t owner) {
    // The first owner stays in the table, so if three owners list a lane, the second and the third
    // are each compared with the first. Road and junction ids share the table, which works because
    // their ranges do not overlap.
    auto [it, added] = owners_.emplace(lane, owner);
    if (!added && it->second != owner) {
      Error("lane {} is listed by both {} and {}", lane, it->second, owner);
    }
  }

  void CheckRoads() {
    for (const auto& road : map_.roads()) {
      if (road.lane_ids().empty()) Warn("road {} has no lanes", road.id());
      int rails = 0;
      std::vector<const Lane*> driving;
      for (int32_t lane_id : road.lane_ids()) {
        const Lane* lane = FindLane(lane_id);
        if (!lane) {
          Error("road {}: lane {} is not in the map", road.id(), lane_id);
          continue;
        }
        Claim(lane_id, road.id());
        // This finds a different mistake from Claim: a lane listed by a single road can still name
        // another parent, and a lane whose parent is right can be listed a second time elsewhere.
        if (lane->parent_id() != road.id()) {
          Error("road {}: lane {} names {} as its parent", road.id(), lane_id, lane->parent_id());
        }
        if (lane->type() == city::map::v2::LANE_TYPE_RAIL_TRANSIT) ++rails;
        if (lane->type() == city::map::v2::LANE_TYPE_DRIVING) driving.push_back(lane);
      }
      if (rails > 1) Error("road {} has {} rail transit lanes, at most 1 is allowed", road.id(), rails);
      // Every driving lane's neighbours ahead (behind) lie in one junction.
      for (bool ahead : {false, true}) {
        // Holds the first junction found in this direction, with -1 for none yet. It starts afresh
        // for each direction, since a road normally begins at one junction and ends at another.
        // Lanes that lead to 300000001, 300000001 and 300000002 give one error, for the last.
        int32_t linked = -1;
        for (const Lane* lane : driving) {
          const auto& connections = ahead ? lane->successors() : lane->predecessors();
          for (const auto& c : connections) {
            const Lane* other = FindLane(c.id());
            if (!other) continue;
            if (!IsJunctionId(other->parent_id())) {
              Error("road {}: lane {} has {} {} outside any junction", road.id(), lane->id(),
                    ahead ? "successor" : "predecessor", c.id());
            } else if (linked == -1) {
              linked = other->parent_id();
            } else if (linked != other->parent_id()) {
              Error("road {}: its lanes lead {} two junctions, {} and {}", road.id(),
                    ahead ? "into" : "out of", linked, other->parent_id());
            }
          }
          // Checked on the forward side alone; a driving lane without predecessors is not
          // reported.
          if (ahead && connections.empty()) {
            Warn("road {}: driving lane {} has no successor: traffic gets stuck at its end",
                 road.id(), lane->id());
          }
        }
      }
    }
  }

  void CheckJunctions() {
    for (const auto& junction : map_.junctions()) {
      const int32_t id = junction.id();
      // The lanes that are both listed here and present in the map. It has to be complete before
      // the lane groups are checked below, as they may refer to nothing but the junction's own
      // lanes.
      std::unordered_set<int32_t> own;
      for (int32_t lane_id : junction.lane_ids()) {
        const Lane* lane = FindLane(lane_id);
        if (!lane) {
          Error("junction {}: lane {} is not in the map", id, lane_id);
          continue;
        }
        own.insert(lane_id);
        Claim(lane_id, id);
        if (lane->parent_id() != id) {
          Error("junction {}: lane {} names {} as its parent", id, lane_id, lane->parent_id());
        }
        if (lane->type() == city::map::v2::LANE_TYPE_DRIVING) {
          if (lane->predecessors().empty()) {
            Error("junction {}: driving lane {} has no predecessor", id, lane_id);
          }
          if (lane->successors().empty()) {
            Error("junction {}: driving lane {} has no successor: traffic gets stuck in the junction",
                  id, lane_id);
          }
          // Adaptive signals weigh a lane by its one approach and one exit.
          const bool weighed = lane->turn() != city::map::v2::LANE_TURN_RIGHT;
          if (weighed && (lane->predecessors_size() > 1 || lane->successors_size() > 1)) {
            const std::string text = fmt::format(
                "junction {}: driving lane {} has {} predecessors and {} successors, "
                "adaptive signal control needs exactly one of each",
                id, lane_id, lane->predecessors_size(), lane->successors_size());
            if (junction.phases_size() > 1) {
              Error("{}", text);
            } else {
              Warn("{}", text);
            }
          }
        }
      }
      for (const auto& group : junction.driving_lane_groups()) {
        for (int32_t road : {group.in_road_id(), group.out_road_id()}) {
          if (!roads_.count(road)) Error("junction {}: lane group road {} is not in the map", id, road);
        }
        for (int32_t lane_id : group.lane_ids()) {
          if (!own.count(lane_id)) {
            Error("junction {}: lane {} of the lane group from road {} to road {} is not in the junction",
                  id, lane_id, group.in_road_id(), group.out_road_id());
          }
        }
      }
      // Counts the listed ids, including those that are not in the map, because a phase is
      // expected to carry one state per entry of lane_ids.
      const int lanes = junction.lane_ids_size();
      for (int p = 0; p < junction.phases_size(); ++p) {
        CheckStates(id, fmt::format("phase {}", p), junction.phases(p).states(), lanes);
      }
      if (junction.has_fixed_program()) {
        const auto& program = junction.fixed_program();
        if (program.junction_id() != id) {
          Error("junction {}: its fixed program names junction {}", id, program.junction_id());
        }
        double total = 0;
        for (int p = 0; p < program.phases_size(); ++p) {
          const double duration = program.phases(p).duration();
          // A single phase may last zero seconds as long as the sum is positive: durations 0 and
          // 30 pass, 0 and 0 fail below. Negative, infinite and NaN durations are reported here
          // and kept out of the sum, so that an infinite one cannot hide that the rest add up to
          // nothing.
          if (!(duration >= 0) || !std::isfinite(duration)) {
            Error("junction {}: fixed program phase {} has bad duration {}", id, p, duration);
          } else {
            total += duration;
          }
          CheckStates(id, fmt::format("fixed program phase {}", p), program.phases(p).states(), lanes);
        }
        if (program.phases_size() > 0 && !(total > 0)) {
          Error("junction {}: fixed program phases have no positive duration", id);
        }
      }
    }
  }

  // Serves both the junction's own phases and those of the fixed program, with `what` telling them
  // apart in the message. It stops at the first unknown state, so a phase filled with bad values
  // gives one error instead of one per lane.
  template <typename States>
  void CheckStates(int32_t junction, const std::string& what, const States& states, int lanes) {
    if (states.size() != lanes) {
      Error("junction {}: {} has {} light states for {} lanes", junction, what, states.size(), lanes);
    }
    for (int state : states) {
      if (state < 0 || state > 3) {
        Error("junction {}: {} has unknown light state {}", junction, what, state);
        break;
      }
    }
  }

  void CheckAois() {
    for (const auto& aoi : map_.aois()) {
      const int32_t id = aoi.id();
      if (aoi.positions().empty()) Error("aoi {} has no positions", id);
      // There may be fewer gates than positions but not more: three gates with two positions would
      // leave one gate with no position to go with it.
      if (aoi.driving_gates_size() > aoi.driving_positions_size()) {
        Error("aoi {} has {} driving gates but only {} driving positions", id,
              aoi.driving_gates_size(), aoi.driving_positions_size());
      }
      if (aoi.walking_gates_size() > aoi.walking_positions_size()) {
        Error("aoi {} has {} walking gates but only {} walking positions", id,
              aoi.walking_gates_size(), aoi.walking_positions_size());
      }
      auto positions = [&](const auto& list, bool driving) {
        for (const auto& position : list) {
          const Lane* lane = FindLane(position.lane_id());
          if (!lane) {
            Error("aoi {}: {} position on lane {}, which is not in the map", id,
                  driving ? "driving" : "walking", position.lane_id());
            continue;
          }
          // A driving position may lie on any lane that is not for walking, so a rail lane is
          // accepted too, as an AOI beside a railway needs.
          const bool fits = driving ? lane->type() != city::map::v2::LANE_TYPE_WALKING
                                    : lane->type() == city::map::v2::LANE_TYPE_WALKING;
          if (!fits) {
            Warn("aoi {}: {} position on lane {} of the wrong type", id,
                 driving ? "driving" : "walking", position.lane_id());
          }
          const double length = LaneLength(*lane);
          // The slack of kMinLength absorbs rounding at the end of a lane: on a lane of 100 m an s
          // of 100.0005 passes and 100.01 does not. NaN fails the range test and is reported as
          // well.
          if (!(position.s() >= 0 && position.s() <= length + kMinLength)) {
            Warn("aoi {}: position s {} lies outside lane {} (length {:.2f})", id, position.s(),
                 position.lane_id(), length);
          }
        }
      };
      positions(aoi.driving_positions(), true);
      positions(aoi.walking_positions(), false);
      if (aoi.driving_positions().empty() && aoi.walking_positions().empty()) {
        Warn("aoi {} is unreachable: it has no driving or walking position", id);
      }
      for (int32_t poi : aoi.poi_ids()) {
        if (!pois_.count(poi)) Error("aoi {}: poi {} is not in the map", id, poi);
      }
      // AOIs without an area are left alone, so one that is just a point is not called degenerate.
      // The negated comparison also catches an area of NaN.
      if (aoi.has_area() && (aoi.positions_size() < 4 || !(aoi.area() > 0))) {
        Warn("aoi {} is a degenerate polygon ({} points, area {})", id, aoi.positions_size(),
             aoi.area());
      }
    }
  }

  void CheckPois() {
    for (const auto& poi : map_.pois()) {
      // The opposite direction of the POI test in CheckAois, and milder: an AOI that lists a
      // missing POI is an error, while a POI that names a missing AOI is a warning.
      if (!aois_.count(poi.aoi_id())) Warn("poi {}: aoi {} is not in the map", poi.id(), poi.aoi_id());
    }
  }

  void CheckSublines() {
    // Both steps must be present, since one of them alone does not define a grid of zones.
    const bool zones = map_.header().has_taz_x_step() && map_.header().has_taz_y_step();
    for (const auto& subline : map_.sublines()) {
      const int32_t id = subline.id();
      const int stations = subline.aoi_ids_size();
      if (stations == 0) {
        Error("subline {} has no stations", id);
        continue;
      }
      for (int32_t aoi : subline.aoi_ids()) {
        if (!aois_.count(aoi)) Error("subline {}: station aoi {} is not in the map", id, aoi);
      }
      // n stations need at least n - 1 lists of roads, one for each hop. The loop below indexes
      // the lists by hop and would read past the end if there were fewer, so the remaining checks
      // of this subline are skipped. Further lists are allowed and not looked at.
      if (subline.station_connection_road_ids_size() < stations - 1) {
        Error("subline {} has {} stations but only {} lists of connection roads", id, stations,
              subline.station_connection_road_ids_size());
        continue;
      }
      const bool subway = subline.type() == city::map::v2::SUBLINE_TYPE_SUBWAY;
      for (int k = 0; k + 1 < stations; ++k) {
        const auto& roads = subline.station_connection_road_ids(k).road_ids();
        if (roads.empty()) {
          Error("subline {} has no road from station {} to station {}", id, k, k + 1);
          continue;
        }
        for (int32_t road : roads) {
          if (!roads_.count(road)) Error("subline {}: road {} is not in the map", id, road);
        }
        // The stations lie at the two ends of a hop, so its first and last road need a lane that
        // is not for walking; the roads between them are just passed through. An unknown road was
        // reported just above and is skipped.
        for (int32_t road : {roads[0], roads[roads.size() - 1]}) {
          auto it = roads_.find(road);
          if (it == roads_.end()) continue;
          bool stop = false;
          for (int32_t lane_id : map_.roads(it->second).lane_ids()) {
            const Lane* lane = FindLane(lane_id);
            stop = stop || (lane && lane->type() != city::map::v2::LANE_TYPE_WALKING);
          }
          if (!stop) Error("subline {}: road {} has no lane a vehicle can stop on", id, road);
        }
        if (subway) CheckSubwaySegment(id, k, roads);
      }
      // One offset per hop: 4 stations need exactly 3. A mismatch is an error for a subway and a
      // warning for other types, so the text is built once and the type picks the severity.
      if (subline.schedules().offset_times_size() != stations - 1) {
        const std::string text = fmt::format("subline {} has {} offset times for {} stations", id,
                                             subline.schedules().offset_times_size(), stations);
        if (subway) {
          Error("{}", text);
        } else {
          Warn("{}", text);
        }
      }
      if (!subline.taz_costs().empty() && !zones) {
        Error("subline {} has zone costs but the map header has no zone steps", id);
      }
    }
  }

  // A subway hop has to be one road with one lane that has at most one successor, which leaves no
  // choice of path. Each failed test returns early, because the next one looks at the single road
  // or lane that the test was meant to establish.
  template <typename Roads>
  void CheckSubwaySegment(int32_t subline, int k, const Roads& roads) {
    if (roads.size() != 1) {
      Error("subway subline {}: {} roads between stations {} and {}, needs exactly 1", subline,
            roads.size(), k, k + 1);
      return;
    }
    auto it = roads_.find(roads[0]);
    if (it == roads_.end()) return;
    const auto& road = map_.roads(it->second);
    if (road.lane_ids_size() != 1) {
      Error("subway subline {}: road {} has {} lanes, needs exactly 1", subline, road.id(),
            road.lane_ids_size());
      return;
    }
    const Lane* lane = FindLane(road.lane_ids(0));
    if (lane && lane->successors_size() > 1) {
      Error("subway subline {}: lane {} has {} successors, at most 1 is allowed", subline,
            lane->id(), lane->successors_size());
    }
  }

  // Driving lanes outside the largest strongly connected part of the driving
  // network, and walking lanes outside the largest connected part of the
  // walking network: AOIs reached only from there cannot be reached from
  // most of the city.
  void CheckReachability() {
    const int n = map_.lanes_size();
    std::vector<int> driving_part = Components(true);
    std::vector<int> walking_part = Components(false);
    // Components numbers the lanes of other kinds too, so sizes are counted over lanes of the
    // wanted type. Equal sizes go to the lower part number, because the iteration order of an
    // unordered_map is unspecified and must not decide the report. Without any lane of the type
    // the result is -1, which matches no part.
    auto main_part = [&](const std::vector<int>& part, city::map::v2::LaneType type) {
      std::unordered_map<int, int> sizes;
      for (int i = 0; i < n; ++i)
        if (map_.lanes(i).type() == type) ++sizes[part[i]];
      int best = -1, best_size = 0;
      for (auto [p, size] : sizes)
        if (size > best_size || (size == best_size && p < best)) best = p, best_size = size;
      return best;
    };
    const int main_driving = main_part(driving_part, city::map::v2::LANE_TYPE_DRIVING);
    const int main_walking = main_part(walking_part, city::map::v2::LANE_TYPE_WALKING);
    for (const auto& aoi : map_.aois()) {
      // One position in the main part is enough. An empty list passes, since CheckAois warns about
      // AOIs that have neither kind of position. A position on a lane of another type passes too,
      // which keeps rail stations from being called unreachable by car. Unknown lanes are skipped,
      // as they were reported earlier.
      auto reached = [&](const auto& positions, const std::vector<int>& part, int main,
                         city::map::v2::LaneType type) {
        if (positions.empty()) return true;
        for (const auto& p : positions) {
          auto it = lanes_.find(p.lane_id());
          if (it != lanes_.end() && map_.lanes(it->second).type() != type) return true;
          if (it != lanes_.end() && part[it->second] == main) return true;
        }
        return false;
      };
      if (!reached(aoi.driving_positions(), driving_part, main_driving,
                   city::map::v2::LANE_TYPE_DRIVING)) {
        Warn("aoi {} is unreachable by car: its driving lanes lie outside the main road network",
             aoi.id());
      }
      if (!reached(aoi.walking_positions(), walking_part, main_walking,
                   city::map::v2::LANE_TYPE_WALKING)) {
        Warn("aoi {} is unreachable on foot: its walking lanes lie outside the main walkway network",
             aoi.id());
      }
    }
  }

  // Component of every lane index among the lanes of one kind: strongly
  // connected along successors and lane changes for driving, connected
  // either way for walking.
  std::vector<int> Components(bool driving) const {
    const int n = map_.lanes_size();
    const auto type = driving ? city::map::v2::LANE_TYPE_DRIVING : city::map::v2::LANE_TYPE_WALKING;
    // Both lists are indexed by the lane's position in the map, not by its id. Lanes of the other
    // kind get no links and end up as parts of a single lane.
    std::vector<std::vector<int>> out(n), in(n);
    for (int i = 0; i < n; ++i) {
      if (map_.lanes(i).type() != type) continue;
      // Every link goes into both lists, because the second pass of the algorithm walks the graph
      // backwards. Links to missing lanes or to lanes of another kind are dropped, so no path can
      // lead through them.
      auto add = [&](int32_t id, bool forward) {
        auto it = lanes_.find(id);
        if (it == lanes_.end() || map_.lanes(it->second).type() != type) return;
        const int j = it->second;
        if (forward) {
          out[i].push_back(j), in[j].push_back(i);
        } else {
          out[j].push_back(i), in[i].push_back(j);
        }
      };
      for (const auto& c : map_.lanes(i).successors()) add(c.id(), true);
      // Vehicles change lanes within a road either way.
      if (driving) {
        for (int32_t id : map_.lanes(i).left_lane_ids()) add(id, true), add(id, false);
        for (int32_t id : map_.lanes(i).right_lane_ids()) add(id, true), add(id, false);
      }
      if (!driving)
        for (const auto& c : map_.lanes(i).predecessors()) add(c.id(), false);
    }
    if (!driving) {
      // Merging the lists makes each link count both ways, and the parts found below are then
      // simply the connected ones. If lane 0 lists lane 1 as its successor, out[1] starts without
      // 0 and gains it here from in[1].
      for (int i = 0; i < n; ++i) {
        out[i].insert(out[i].end(), in[i].begin(), in[i].end());
        in[i] = out[i];
      }
    }
    // Kosaraju: finishing order on `out`, then components on `in`.
    std::vector<int> order;
    std::vector<char> seen(n, 0);
    for (int root = 0; root < n; ++root) {
      if (seen[root]) continue;
      // Each entry holds a lane and the position of the next link to follow. The explicit stack
      // replaces recursion, whose depth could reach the number of lanes on a long chain of roads
      // and overflow the call stack.
      std::vector<std::pair<int, size_t>> stack{{root, 0}};
      seen[root] = 1;
      while (!stack.empty()) {
        // Both names refer into the vector's storage, which push_back may move. For that reason
        // `next` is advanced before the push, neither is used after it, and `v` is saved to
        // `order` before the pop.
        auto& [v, next] = stack.back();
        if (next < out[v].size()) {
          const int w = out[v][next++];
          if (!seen[w]) {
            seen[w] = 1;
            stack.push_back({w, 0});
          }
        } else {
          order.push_back(v);
          stack.pop_back();
        }
      }
    }
    std::vector<int> part(n, -1);
    int parts = 0;
    // Taking the lanes in reverse finishing order is what keeps the parts separate. With a single
    // link 0 -> 1 the order is 1, 0, so lane 0 goes first, finds nothing in in[0] and forms a part
    // alone; lane 1 follows with its own. Starting from lane 1 would wrongly pull in lane 0
    // through in[1].
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      if (part[*it] != -1) continue;
      std::vector<int> stack{*it};
      part[*it] = parts;
      while (!stack.empty()) {
        const int v = stack.back();
        stack.pop_back();
        for (int w : in[v]) {
          if (part[w] == -1) {
            part[w] = parts;
            stack.push_back(w);
          }
        }
      }
      ++parts;
    }
    return part;
  }

  // Held by reference, as are the lanes that FindLane returns, so the map must outlive the Checker
  // and stay unchanged while it runs.
  const Map& map_;
  CheckReport report_;
  size_t errors_dropped_ = 0;
  size_t warnings_dropped_ = 0;
  std::unordered_map<int32_t, int> lanes_, roads_, junctions_, aois_, pois_;
  std::unordered_map<int32_t, int32_t> owners_;  // lane -> road or junction listing it
};

}  // namespace

// A fresh Checker for each call, so no counts or owners carry over from one map to the next.
CheckReport CheckMap(const city::map::v2::Map& map) { return Checker(map).Run(); }

}  // namespace veloria::maptool
