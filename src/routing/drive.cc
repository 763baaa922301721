// The driving graph and its searches.

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/log.h"
#include "routing/landmarks.h"
#include "routing/router.h"
#include "routing/router_records.h"

namespace veloria::routing {
namespace {

// Turns the road map into a graph of two nodes per road, head and tail, and finds drives over it
// with A*. `BuildDriveGraph` must succeed first: it prices roads and junction movements, attaches
// gates to AOIs and derives the bounds the search's estimate rests on. `SearchDriving` maps start
// and end to tail and head nodes, searches, and reads the road ids back from the parent edges.
// `SetRoadCosts` changes prices later and updates the bounds under the same exclusive lock, so a
// search sees costs and bounds that belong together.
const Logger& Log() {
  static const Logger logger("routing");
  return logger;
}

std::optional<double> TurnPenalty(city::map::v2::LaneTurn turn) {
  switch (turn) {
    case city::map::v2::LANE_TURN_STRAIGHT:
      return kTurnStraightPenalty;
    case city::map::v2::LANE_TURN_LEFT:
      return kTurnLeftPenalty;
    case city::map::v2::LANE_TURN_RIGHT:
      return kTurnRightPenalty;
    case city::map::v2::LANE_TURN_AROUND:
      return kTurnAroundPenalty;
    default:
      return std::nullopt;
  }
}

// A speed of 0 or less gives an infinite time, which the search treats as impassable.
double TravelTime(double length, double speed) { return speed > 0 ? length / speed : kInf; }

// Landmarks of the driving estimate: more bound tighter and cost more per node.
constexpr int kDriveLandmarks = 4;

// A node where a driving search may end, with what is left to pay there.
// Landmarks a single search uses (of kDriveLandmarks).
constexpr int kActiveLandmarks = 4;

// The estimate fields are placeholders until the search holds the graph's lock and fills them.
// `gate` points into the AOI's own list and is not owned.
struct DriveTarget {
  uint32_t node;  // the head node of the target road
  int landmarks[kActiveLandmarks];
  int landmark_count;
  geometry::Point road_end;  // the target road's tail node
  double road_min_cost;      // its least cost over the day
  const DriveGate* gate;     // null: nothing left to pay
};

}  // namespace

Result<void> Router::BuildDriveGraph(const city::map::v2::Map& map) {
  std::array<double, kTimeSlices> costs;
  for (Road& road : roads_) {
    geometry::Point head, tail;
    for (uint32_t l : road.driving_lanes) {
      const Lane& lane = lanes_[l];
      if (lane.line.empty()) continue;
      head = head.Add({lane.line.front().X, lane.line.front().Y, 0});
      tail = tail.Add({lane.line.back().X, lane.line.back().Y, 0});
    }
    if (!road.driving_lanes.empty()) {
      head = head.Scale(1.0 / road.driving_lanes.size());
      tail = tail.Scale(1.0 / road.driving_lanes.size());
    }
    // Each road gets its two nodes in one go, even without driving lanes, so road r owns nodes 2r
    // and 2r + 1. The code below relies on this: an even node is a head, node / 2 is the road and
    // head + 1 its tail. Road 3 has nodes 6 and 7.
    road.head = drive_.AddNode(head);
    road.tail = drive_.AddNode(tail);
  }
  for (Road& road : roads_) {
    if (road.driving_lanes.empty()) continue;
    for (int slice = 0; slice < kTimeSlices; ++slice) {
      double sum = 0;
      for (uint32_t l : road.driving_lanes) {
        sum += TravelTime(lanes_[l].length(), LaneSpeed(lanes_[l], slice));
      }
      // The mean over the lanes: 100 m lanes at 10 and 20 m/s take 10 s and 5 s, so the road costs
      // 7.5 s. One lane with speed 0 makes the whole road impassable in that slice.
      costs[slice] = sum / road.driving_lanes.size();
    }
    drive_.SetEdge(road.head, road.tail, costs, DriveEdge{road.id});
  }
  auto road_of = [&](int32_t lane_id) -> const Road* {
    const Lane* lane = FindLane(lane_id);
    if (lane == nullptr || !lane->on_road()) return nullptr;
    auto it = road_index_.find(lane->parent_id);
    return it == road_index_.end() ? nullptr : &roads_[it->second];
  };
  // (from node, to node) -> (cost, junction id)
  std::map<std::pair<uint32_t, uint32_t>, std::pair<double, int32_t>> movements;
  for (int i = 0; i < map.lanes_size(); ++i) {
    const city::map::v2::Lane& record = map.lanes(i);
    const Lane& lane = lanes_[i];
    if (lane.type != city::map::v2::LANE_TYPE_DRIVING || lane.on_road()) continue;
    if (record.predecessors_size() == 0 || record.successors_size() == 0) continue;
    for (int32_t id : {record.predecessors(0).id(), record.successors(0).id()}) {
      if (!lane_index_.contains(id)) {
        return Error{
            fmt::format("lane {} is linked to lane {}, which the map does not have", lane.id, id)};
      }
    }
    const Road* from = road_of(record.predecessors(0).id());
    const Road* to = road_of(record.successors(0).id());
    if (from == nullptr || to == nullptr) continue;
    const std::optional<double> penalty = TurnPenalty(record.turn());
    if (!penalty) {
      return Error{fmt::format("unknown lane(id={}) turn type {}", lane.id,
                               city::map::v2::LaneTurn_Name(record.turn()))};
    }
    // Several lanes of one movement leave one edge, priced by the quickest.
    const double cost = *penalty + TravelTime(lane.length(), lane.max_speed);
    // An existing entry stays as it is here; the next line replaces it, junction id included, only
    // for a strictly lower cost, so equal lanes keep the first.
    auto [it, added] = movements.try_emplace({from->tail, to->head}, cost, lane.parent_id);
    if (!added && cost < it->second.first) it->second = {cost, lane.parent_id};
  }
  for (const auto& [ends, movement] : movements) {
    // Movements are priced with the lane's `max_speed`, not a speed per slice, so one price fills
    // the whole day.
    costs.fill(movement.first);
    drive_.SetEdge(ends.first, ends.second, costs, DriveEdge{movement.second});
  }
  for (int i = 0; i < map.aois_size(); ++i) {
    for (const auto& position : map.aois(i).driving_positions()) {
      const Lane* lane = FindLane(position.lane_id());
      if (lane == nullptr) {
        return Error{
            fmt::format("AOI {} has a driving position on lane {}, which the map does "
                        "not have",
                        aois_[i].id, position.lane_id())};
      }
      if (lane->type != city::map::v2::LANE_TYPE_DRIVING) continue;
      auto road = lane->on_road() ? road_index_.find(lane->parent_id) : road_index_.end();
      if (road == road_index_.end()) continue;
      // Clamping keeps both partial drives, from the lane's start to the gate and from the gate to
      // the lane's end, at zero or more: s = 120 on a 100 m lane becomes 100. The lane's index is
      // its offset in `lanes_`.
      aois_[i].drive_gates.push_back(DriveGate{road->second,
                                               static_cast<uint32_t>(lane - lanes_.data()),
                                               std::clamp(position.s(), 0.0, lane->length())});
    }
  }
  drive_.Finish(0);
  for (Road& road : roads_) {
    if (!road.driving_lanes.empty()) road.edge = *drive_.FindEdge(road.head, road.tail);
  }
  road_min_cost_.assign(roads_.size(), kInf);
  movements_into_.assign(roads_.size(), {});
  for (uint32_t e = 0; e < drive_.EdgeCount(); ++e) {
    // Even targets are heads, so these edges are the movements into a road: one that ends at node
    // 6 is listed under road 3. `UpdateRoadBound` needs the lists complete.
    if (drive_.EdgeTarget(e) % 2 == 0) movements_into_[drive_.EdgeTarget(e) / 2].push_back(e);
  }
  for (uint32_t r = 0; r < roads_.size(); ++r) UpdateRoadBound(r);
  landmarks_.Build(drive_, kDriveLandmarks);
  return {};
}

// The driving graph alternates: a tail node leaves only by movements into
// head nodes, a head node only along its road to the road's tail. So every
// step from one road end to the next is a movement plus a whole road, and
// `drive_step_speed_` bounds the straight-line progress per second of such a
// step. A road's tail is then at least distance / bound from the end of the
// target road, and a head costs at least its road's least cost more than its
// tail: a consistent estimate that counts the turns.
void Router::UpdateRoadBound(uint32_t r) {
  const Road& road = roads_[r];
  if (road.edge == kNoEdge) return;
  // The least cost over all slices holds at whatever hour a search gets there.
  double least = kInf;
  for (int slice = 0; slice < kTimeSlices; ++slice)
    least = std::min(least, drive_.Cost(road.edge, slice));
  road_min_cost_[r] = least;
  for (uint32_t e : movements_into_[r]) {
    double movement = kInf;
    for (int slice = 0; slice < kTimeSlices; ++slice)
      movement = std::min(movement, drive_.Cost(e, slice));
    const double distance =
        geometry::Distance(drive_.NodePoint(drive_.EdgeSource(e)), drive_.NodePoint(road.tail));
    const double cost = movement + least;
    // A 5 s movement and a 15 s road that cover 200 m give 10 m/s. The bound only grows, so it
    // stays valid, if looser, after costs rise. A step that takes no time makes it infinite, which
    // switches the distance estimate off.
    if (distance > 0)
      drive_step_speed_ = std::max(drive_step_speed_, cost > 0 ? distance / cost : kInf);
  }
}

SearchStatus Router::SearchDriving(const city::geo::v2::Position& start,
                                   const city::geo::v2::Position& end, double time,
                                   DrivingRoute* route) const {
  route->road_ids.clear();
  // Every failure below returns with these values: no roads and an infinite eta.
  route->eta = kInf;
  // Where the search starts (with what is already paid) and where it may end.
  std::array<SearchSource, 8> source_buffer;
  std::vector<SearchSource> many_sources;
  std::span<const SearchSource> sources;
  const Lane* start_lane = nullptr;
  const Lane* end_lane = nullptr;
  const int start_slice = TimeToSlice(time);

  auto describe = [](const city::geo::v2::Position& p) { return p.ShortDebugString(); };
  auto road_lane = [&](const city::geo::v2::Position& p, const Lane** out) -> SearchStatus {
    const Lane* lane = FindLane(p.lane_position().lane_id());
    if (lane == nullptr) {
      return {SearchCode::kNotFound, fmt::format("lane {} not found", p.lane_position().lane_id())};
    }
    if (!lane->on_road() || !road_index_.contains(lane->parent_id)) {
      return {
          SearchCode::kInvalid,
          fmt::format("lane {} is not on a road, so no drive can start or end there", lane->id)};
    }
    *out = lane;
    return {};
  };
  auto gates_of = [&](const city::geo::v2::Position& p, const Aoi** out) -> SearchStatus {
    const Aoi* aoi = FindAoi(p.aoi_position().aoi_id());
    if (aoi == nullptr) {
      return {SearchCode::kNotFound, fmt::format("aoi {} not found", p.aoi_position().aoi_id())};
    }
    // Refusing an AOI without gates guarantees at least one source and one target, which
    // `sources.front()` below depends on.
    if (aoi->drive_gates.empty()) {
      return {SearchCode::kInvalid, fmt::format("aoi {} has no driving position", aoi->id)};
    }
    *out = aoi;
    return {};
  };
  for (const auto* p : {&start, &end}) {
    if (!p->has_aoi_position() && !p->has_lane_position()) {
      return {SearchCode::kInvalid,
              fmt::format("wrong type: position {} has neither an AOI nor a lane position",
                          describe(*p))};
    }
  }

  const Aoi* start_aoi = nullptr;
  if (start.has_aoi_position()) {
    if (SearchStatus s = gates_of(start, &start_aoi); !s.ok()) return s;
    if (start_aoi->drive_gates.size() > source_buffer.size()) {
      many_sources.resize(start_aoi->drive_gates.size());
    }
    std::span<SearchSource> out = many_sources.empty() ? std::span<SearchSource>(source_buffer)
                                                       : std::span<SearchSource>(many_sources);
    size_t n = 0;
    for (const DriveGate& gate : start_aoi->drive_gates) {
      const Lane& lane = lanes_[gate.lane];
      // At 10 m/s, a gate at 30 m on a 100 m lane starts with 7 s already paid. The speed is that
      // of the departure slice.
      out[n++] = {roads_[gate.road].tail,
                  TravelTime(lane.length() - gate.s, LaneSpeed(lane, start_slice))};
    }
    sources = out.first(n);
  } else {
    if (SearchStatus s = road_lane(start, &start_lane); !s.ok()) return s;
    // A start on a lane pays nothing for the rest of its road, so the eta counts from the road's
    // tail.
    source_buffer[0] = {roads_[road_index_.at(start_lane->parent_id)].tail, 0};
    sources = std::span<const SearchSource>(source_buffer).first(1);
  }

  std::vector<DriveTarget> targets;
  if (end.has_aoi_position()) {
    const Aoi* end_aoi = nullptr;
    if (SearchStatus s = gates_of(end, &end_aoi); !s.ok()) return s;
    for (const DriveGate& gate : end_aoi->drive_gates) {
      targets.push_back({roads_[gate.road].head, {}, 0, {}, 0, &gate});
    }
  } else {
    if (SearchStatus s = road_lane(end, &end_lane); !s.ok()) return s;
    targets.push_back({roads_[road_index_.at(end_lane->parent_id)].head, {}, 0, {}, 0, nullptr});
  }

  // Forward along one road: no search.
  if (start_lane != nullptr && end_lane != nullptr &&
      start_lane->parent_id == end_lane->parent_id &&
      start.lane_position().s() < end.lane_position().s()) {
    // The lanes may differ; only the road counts. From 50 m to 150 m this prices 100 m. An end
    // level with or behind the start goes on to the search, which has to leave the road and come
    // back to its head.
    route->road_ids.push_back(start_lane->parent_id);
    route->eta = (end.lane_position().s() - start.lane_position().s()) / kSameRoadSpeed;
    return {};
  }

  struct Policy {
    static constexpr bool PathDependent() { return false; }
    const Router& router;
    const std::vector<DriveTarget>& targets;
    double inverse_speed;
    double Weight(uint32_t edge, int slice) const { return router.drive_.Cost(edge, slice); }
    // The turn-counting estimate of the cost from a node to one target.
    double Geometric(uint32_t node, const DriveTarget& t) const {
      // An even node is a head, whose only way on is its own road, so its estimate is that road's
      // least cost plus the tail's. The recursion is one level deep, since node + 1 is odd.
      if (node % 2 == 0) {
        if (t.node == node) return 0;
        return router.road_min_cost_[node / 2] + Geometric(node + 1, t);
      }
      // The distance runs to the target road's far end, but the search stops at its head, so that
      // road's least cost is taken off. With a bound of 20 m/s, 1000 m and a 10 s target road give
      // 50 - 10 = 40 s.
      return std::max(
          0.0, geometry::Distance(router.drive_.NodePoint(node), t.road_end) * inverse_speed -
                   t.road_min_cost);
    }
    double Heuristic(uint32_t node, uint32_t, double) const {
      const Landmarks& landmarks = router.landmarks_;
      const double* values = landmarks.count() > 0 ? landmarks.Of(node) : nullptr;
      // Each target's estimate is the larger of two lower bounds, and the smallest over the
      // targets is returned, because the search may end at whichever is cheapest.
      double best = kInf;
      for (const DriveTarget& t : targets) {
        double h = Geometric(node, t);
        if (values != nullptr) {
          h = std::max(
              h, Landmarks::Bound(values, landmarks.Of(t.node), t.landmarks, t.landmark_count));
        }
        best = std::min(best, h);
      }
      return best;
    }
    // Infinity marks a node that is no target. For a gate the price is the drive from the lane's
    // start, in the slice of arrival: 60 m at 12 m/s adds 5 s. Of several gates on one road the
    // cheapest counts.
    double GoalExtra(uint32_t node, double at) const {
      double best = kInf;
      for (const DriveTarget& t : targets) {
        if (t.node != node) continue;
        if (t.gate == nullptr) return 0;
        const Lane& lane = router.lanes_[t.gate->lane];
        best = std::min(best, TravelTime(t.gate->s, router.LaneSpeed(lane, TimeToSlice(at))));
      }
      return best;
    }
  };

  // Taken before the bounds and landmarks are read and held until the return, so `SetRoadCosts`
  // cannot change a price in mid-search.
  std::shared_lock reading(drive_.mutex());
  for (DriveTarget& t : targets) {
    t.road_end = drive_.NodePoint(t.node + 1);
    t.road_min_cost = road_min_cost_[t.node / 2];
    t.landmark_count = 0;
    if (landmarks_.count() > 0) {
      t.landmark_count = landmarks_.Select(landmarks_.Of(sources.front().node),
                                           landmarks_.Of(t.node), kActiveLandmarks, t.landmarks);
    }
  }
  const double bound = drive_step_speed_;
  // Without a usable speed bound the factor is 0, and only road minimums and landmarks guide the
  // search.
  Policy policy{*this, targets, std::isinf(bound) || bound <= 0 ? 0 : 1 / bound};
  SearchScratch& scratch = ThreadScratch();
  const SearchOutcome outcome = AStar(drive_, sources, time, policy, scratch);
  if (std::isinf(outcome.cost)) {
    Log().Debug("routing failed, no path between {} and {}", describe(start), describe(end));
    return {SearchCode::kNoPath, "routing failed: no path"};
  }
  // The road of the start node, the roads along the way, the road of the goal.
  uint32_t first = outcome.goal;
  size_t hops = 0;
  for (uint32_t e; (e = scratch.Parent(first)) != kNoEdge; first = drive_.EdgeSource(e)) ++hops;
  route->road_ids.reserve(hops + 2);
  route->road_ids.push_back(roads_[first / 2].id);
  // The start road stays in place while the roads after it are collected backwards; only the part
  // from here on is reversed.
  const size_t middle = route->road_ids.size();
  for (uint32_t node = outcome.goal, e; (e = scratch.Parent(node)) != kNoEdge;
       node = drive_.EdgeSource(e)) {
    const int32_t id = drive_.EdgeAttr(e).id;
    // Movement edges carry junction ids, which lie at or above the split and are left out.
    if (id < kRoadJunctionSplit) route->road_ids.push_back(id);
  }
  std::reverse(route->road_ids.begin() + middle, route->road_ids.end());
  // The goal is the target road's head, so its road edge is not on the way and its id is added by
  // hand. Tail of A, head and tail of B, head of C gives A, B, C.
  route->road_ids.push_back(roads_[outcome.goal / 2].id);
  route->eta = outcome.cost;
  return {};
}

Result<double> Router::GetRoadCost(int32_t road_id, std::optional<double> time) const {
  auto it = road_index_.find(road_id);
  if (it == road_index_.end()) return Error{fmt::format("road(id={}) not found", road_id)};
  const Road& road = roads_[it->second];
  if (road.edge == kNoEdge) return Error{fmt::format("road(id={}) has no driving lanes", road_id)};
  std::shared_lock reading(drive_.mutex());
  // Without a time the answer is the cost in the slice of time 0.
  return drive_.Cost(road.edge, TimeToSlice(time.value_or(0)));
}

Result<void> Router::SetRoadCost(int32_t road_id, double cost, std::optional<double> time) {
  const RoadCost one{road_id, cost, time};
  return SetRoadCosts(std::span(&one, 1));
}

Result<void> Router::SetRoadCosts(std::span<const RoadCost> costs) {
  std::vector<uint32_t> edges;
  edges.reserve(costs.size());
  // Everything is checked before the lock and the first write, so one bad entry leaves all costs
  // unchanged.
  for (const RoadCost& c : costs) {
    auto it = road_index_.find(c.road_id);
    if (it == road_index_.end()) return Error{fmt::format("road(id={}) not found", c.road_id)};
    const Road& road = roads_[it->second];
    if (road.edge == kNoEdge) {
      return Error{fmt::format("road(id={}) has no driving lanes", c.road_id)};
    }
    // Written as a negation so that NaN is refused too; infinity passes and closes the road to
    // searches.
    if (!(c.cost >= 0)) {
      return Error{fmt::format("road(id={}) cost {} is not a non-negative number of seconds",
                               c.road_id, c.cost)};
    }
    edges.push_back(road.edge);
  }
  std::unique_lock writing(drive_.mutex());
  for (size_t i = 0; i < costs.size(); ++i) {
    if (costs[i].time) {
      drive_.SetCost(edges[i], TimeToSlice(*costs[i].time), costs[i].cost);
    } else {
      for (int slice = 0; slice < kTimeSlices; ++slice)
        drive_.SetCost(edges[i], slice, costs[i].cost);
    }
    // Must come before the landmark check, which reads the new least cost.
    UpdateRoadBound(road_index_.at(costs[i].road_id));
    if (!landmarks_.Covers(edges[i], road_min_cost_[road_index_.at(costs[i].road_id)])) {
      landmarks_.Void();
    }
  }
  // Rebuilt on the lowered costs, which are the new least costs.
  if (landmarks_.count() == 0) landmarks_.Build(drive_, kDriveLandmarks);
  return {};
}

}  // namespace veloria::routing
