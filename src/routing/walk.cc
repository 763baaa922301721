// The walking graph and its searches.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <shared_mutex>

#include "base/log.h"
#include "routing/router.h"
#include "routing/router_records.h"

namespace veloria::routing {
namespace {

using city::routing::v2::MOVING_DIRECTION_BACKWARD;
using city::routing::v2::MOVING_DIRECTION_FORWARD;

// The static inside the function is built on the first call, and C++ guarantees that happens once
// even when several threads arrive together.
const Logger& Log() {
  static const Logger logger("routing");
  return logger;
}

// Appends a segment; on the lane of the last one, that one takes the new
// direction instead.
void AppendSegment(std::vector<WalkingSegment>* segments, WalkingSegment segment) {
  // A lane cut by gates gives several graph edges in a row. With nodes at 0, 40 and 100, walking
  // the whole lane crosses two edges but leaves one segment.
  if (!segments->empty() && segments->back().lane_id == segment.lane_id) {
    segments->back().direction = segment.direction;
  } else {
    segments->push_back(segment);
  }
}

}  // namespace

// Works in three passes whose order matters. End nodes come first, because the AOI pass recognises
// a usable lane by its non-empty walk_nodes; edges come last, because gates add further nodes
// along a lane. The loops index lanes_ and aois_ with positions in the map's own lists, so both
// must keep the map's order.
Result<void> Router::BuildWalkGraph(const city::map::v2::Map& map) {
  constexpr uint32_t kNone = UINT32_MAX;
  // ends[lane index] = {node at its start, node at its end}
  std::vector<std::array<uint32_t, 2>> ends(lanes_.size(), {kNone, kNone});
  // Gives the lane's index, or -1 for an unknown id or a lane of another type, so links to such
  // lanes are ignored rather than treated as errors.
  auto walking = [&](int32_t id) -> int64_t {
    auto it = lane_index_.find(id);
    if (it == lane_index_.end() || lanes_[it->second].type != city::map::v2::LANE_TYPE_WALKING) {
      return -1;
    }
    return it->second;
  };
  for (int i = 0; i < map.lanes_size(); ++i) {
    if (lanes_[i].type != city::map::v2::LANE_TYPE_WALKING || lanes_[i].line.empty()) continue;
    const city::map::v2::Lane& record = map.lanes(i);
    for (int end = 0; end < 2; ++end) {
      // An earlier lane that touches this end may already have given it a node.
      if (ends[i][end] != kNone) continue;
      const auto& links = end == 0 ? record.predecessors() : record.successors();
      // The ends of other lanes that touch this end.
      std::vector<std::pair<int64_t, int>> touching;
      for (const auto& link : links) {
        const int64_t other = walking(link.id());
        if (other < 0) continue;
        if (link.type() == city::map::v2::LANE_CONNECTION_TYPE_HEAD) touching.push_back({other, 0});
        if (link.type() == city::map::v2::LANE_CONNECTION_TYPE_TAIL) touching.push_back({other, 1});
      }
      // Lanes that meet must share one node, or no walk could pass between them. The first node
      // found among the touching ends is reused; only if none has one is a new node made, and it
      // is then handed to all of them.
      for (auto [other, other_end] : touching) {
        if (ends[other][other_end] != kNone) {
          ends[i][end] = ends[other][other_end];
          break;
        }
      }
      if (ends[i][end] != kNone) continue;
      const uint32_t node =
          walk_.AddNode(end == 0 ? lanes_[i].line.front() : lanes_[i].line.back());
      ends[i][end] = node;
      for (auto [other, other_end] : touching) ends[other][other_end] = node;
    }
    lanes_[i].walk_nodes = {{0, ends[i][0]}, {lanes_[i].length(), ends[i][1]}};
  }
  for (int i = 0; i < map.aois_size(); ++i) {
    for (const auto& position : map.aois(i).walking_positions()) {
      auto it = lane_index_.find(position.lane_id());
      // An unknown lane fails the whole build, while a known lane without walk nodes is merely
      // skipped below.
      if (it == lane_index_.end()) {
        return Error{
            fmt::format("AOI {} has a walking position on lane {}, which the map does "
                        "not have",
                        aois_[i].id, position.lane_id())};
      }
      Lane& lane = lanes_[it->second];
      if (lane.walk_nodes.empty()) continue;  // not a walking lane
      // Clamping keeps the distance on the lane, so a gate recorded at -3 lands at 0. It then
      // sorts after the start node, since the sort is stable, and is joined to it by an edge of
      // zero cost.
      const double s = std::clamp(position.s(), 0.0, lane.length());
      const uint32_t node = walk_.AddNode(lane.PointAt(s));
      lane.walk_nodes.push_back({s, node});
      aois_[i].walk_gates.push_back(node);
    }
  }
  for (Lane& lane : lanes_) {
    std::stable_sort(lane.walk_nodes.begin(), lane.walk_nodes.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Only neighbours are linked, once in each direction. Nodes at 0, 40 and 100 give the
    // stretches 0-40 and 40-100, costing 40 and 60 divided by kWalkingSpeed. Lanes without nodes
    // add nothing.
    for (size_t k = 1; k < lane.walk_nodes.size(); ++k) {
      const auto [sa, a] = lane.walk_nodes[k - 1];
      const auto [sb, b] = lane.walk_nodes[k];
      const double cost = (sb - sa) / kWalkingSpeed;
      walk_.AddEdge(a, b, std::span(&cost, 1), WalkEdge{lane.id, MOVING_DIRECTION_FORWARD});
      walk_.AddEdge(b, a, std::span(&cost, 1), WalkEdge{lane.id, MOVING_DIRECTION_BACKWARD});
    }
  }
  walk_.Finish(kWalkingSpeed);
  return {};
}

// Lists the graph nodes where a walk can begin or finish, each with the seconds between it and the
// position. An AOI position takes precedence over a lane position. A lane always yields exactly
// two candidates, the lower node first, and SearchWalking relies on that order. On failure the
// list is left empty.
SearchStatus Router::WalkCandidates(const city::geo::v2::Position& position, bool start,
                                    std::vector<WalkCandidate>* candidates) const {
  candidates->clear();
  if (position.has_aoi_position()) {
    const Aoi* aoi = FindAoi(position.aoi_position().aoi_id());
    if (aoi == nullptr) {
      return {SearchCode::kNotFound,
              fmt::format("aoi {} not found", position.aoi_position().aoi_id())};
    }
    if (aoi->walk_gates.empty()) {
      return {SearchCode::kInvalid, fmt::format("aoi {} has no walking position", aoi->id)};
    }
    // Each gate costs the same flat time and carries no segment, as the AOI itself lies on no
    // lane.
    for (uint32_t node : aoi->walk_gates) candidates->push_back({node, kAoiGateTime, {}});
    return {};
  }
  if (!position.has_lane_position()) {
    return {SearchCode::kInvalid,
            fmt::format("wrong type: position {} has neither an AOI nor a lane position",
                        position.ShortDebugString())};
  }
  const Lane* lane = FindLane(position.lane_position().lane_id());
  if (lane == nullptr) {
    return {SearchCode::kNotFound,
            fmt::format("lane {} not found", position.lane_position().lane_id())};
  }
  if (lane->walk_nodes.size() < 2) {
    return {
        SearchCode::kInvalid,
        fmt::format("lane {} is not a walking lane, so no walk can start or end there", lane->id)};
  }
  const auto& nodes = lane->walk_nodes;
  const double s = position.lane_position().s();
  // Finds the first node at or beyond s, then clamps so that both k-1 and k exist, which needs the
  // two nodes checked above. With nodes at 0, 40 and 100, s = 55 gives k = 2, with 15 to go back
  // and 45 ahead; s = 0 gives k = 0, raised to 1.
  size_t k = std::lower_bound(nodes.begin(), nodes.end(), s,
                              [](const auto& n, double v) { return n.first < v; }) -
             nodes.begin();
  k = std::clamp<size_t>(k, 1, nodes.size() - 1);
  // The floor at zero keeps an s outside the lane from producing a negative cost.
  const double back = std::max(0.0, s - nodes[k - 1].first) / kWalkingSpeed;
  const double ahead = std::max(0.0, nodes[k].first - s) / kWalkingSpeed;
  // From a start the walker goes back to node k-1 or on to node k; into an
  // end it arrives forward from k-1 or backward from k.
  candidates->push_back(
      {nodes[k - 1].second, back,
       WalkingSegment{lane->id, start ? MOVING_DIRECTION_BACKWARD : MOVING_DIRECTION_FORWARD}});
  candidates->push_back(
      {nodes[k].second, ahead,
       WalkingSegment{lane->id, start ? MOVING_DIRECTION_FORWARD : MOVING_DIRECTION_BACKWARD}});
  return {};
}

SearchStatus Router::SearchWalking(const city::geo::v2::Position& start,
                                   const city::geo::v2::Position& end, double time,
                                   WalkingRoute* route) const {
  route->segments.clear();
  route->eta = kInf;
  std::vector<WalkCandidate> starts, ends;
  if (SearchStatus s = WalkCandidates(start, true, &starts); !s.ok()) return s;
  if (SearchStatus s = WalkCandidates(end, false, &ends); !s.ok()) return s;
  // Two places on one lane between the same two nodes: straight there.
  if (start.has_lane_position() && !start.has_aoi_position() && end.has_lane_position() &&
      !end.has_aoi_position() && start.lane_position().lane_id() == end.lane_position().lane_id() &&
      starts[0].node == ends[0].node && starts[1].node == ends[1].node) {
    // The graph search would have to detour through a node. Between nodes at 40 and 100, going
    // from 50 to 60 by way of 40 would cover 30 instead of 10. Both positions are on lanes here,
    // so each list has its two entries.
    const double delta = end.lane_position().s() - start.lane_position().s();
    route->segments.push_back({start.lane_position().lane_id(),
                               delta >= 0 ? MOVING_DIRECTION_FORWARD : MOVING_DIRECTION_BACKWARD});
    route->eta = std::abs(delta) / kWalkingSpeed;
    return {};
  }
  SearchStatus status = WalkBetween(starts, ends, route);
  if (status.code == SearchCode::kNoPath) {
    Log().Debug("routing failed, no path between {} and {}", start.ShortDebugString(),
                end.ShortDebugString());
  }
  return status;
}

// Runs one search from all starts to all ends, with each candidate's extra time counted in. If no
// path exists, the route stays empty with an infinite eta.
SearchStatus Router::WalkBetween(const std::vector<WalkCandidate>& starts,
                                 const std::vector<WalkCandidate>& ends,
                                 WalkingRoute* route) const {
  route->segments.clear();
  route->eta = kInf;
  std::array<SearchSource, 8> buffer;
  std::vector<SearchSource> many;
  std::span<SearchSource> sources(buffer);
  // Up to eight starts fit the stack buffer; more move to the vector, which must outlive the span.
  if (starts.size() > buffer.size()) {
    many.resize(starts.size());
    sources = many;
  }
  for (size_t i = 0; i < starts.size(); ++i) sources[i] = {starts[i].node, starts[i].extra};
  // Drops the unused slots, which would otherwise be passed on as sources.
  sources = sources.first(starts.size());

  struct Policy {
    static constexpr bool PathDependent() { return false; }
    const SearchGraph<WalkEdge>& graph;
    const std::vector<WalkCandidate>& ends;
    double inverse_speed;
    double Weight(uint32_t edge, int) const { return graph.Cost(edge, 0); }
    // Straight-line time to the nearest end. Taking the minimum matters: measuring to a farther
    // end could overestimate the remaining cost and make A* miss the best path.
    double Heuristic(uint32_t node, uint32_t, double) const {
      const geometry::Point& p = graph.NodePoint(node);
      double best = kInf;
      for (const WalkCandidate& c : ends) {
        best = std::min(best, geometry::Distance(p, graph.NodePoint(c.node)));
      }
      return best * inverse_speed;
    }
    // Infinity marks a node that is not an end. When several candidates share a node, the cheapest
    // counts.
    double GoalExtra(uint32_t node, double) const {
      double best = kInf;
      for (const WalkCandidate& c : ends) {
        if (c.node == node) best = std::min(best, c.extra);
      }
      return best;
    }
  };
  // Held until return, because the edges are still read from the graph after the search.
  std::shared_lock reading(walk_.mutex());
  const double bound = walk_.speed_bound();
  // An infinite bound turns the estimate into 0, so the search runs without guidance.
  Policy policy{walk_, ends, std::isinf(bound) ? 0 : 1 / bound};
  SearchScratch& scratch = ThreadScratch();
  const SearchOutcome outcome =
      AStar(walk_, std::span<const SearchSource>(sources), 0, policy, scratch);
  if (std::isinf(outcome.cost)) return {SearchCode::kNoPath, "routing failed: no path"};

  std::vector<uint32_t> edges;
  TraceEdges(
      scratch, outcome.goal, [&](uint32_t e) { return walk_.EdgeSource(e); }, &edges);
  // With no edges the walk starts and finishes at the same node.
  const uint32_t first = edges.empty() ? outcome.goal : walk_.EdgeSource(edges.front());
  const WalkCandidate* from = nullptr;
  // Picks the cheapest start at that node, and the loop over ends does likewise, matching the
  // choice in GoalExtra, so the segments belong to the cost reported.
  for (const WalkCandidate& c : starts) {
    if (c.node == first && (from == nullptr || c.extra < from->extra)) from = &c;
  }
  const WalkCandidate* to = nullptr;
  for (const WalkCandidate& c : ends) {
    if (c.node == outcome.goal && (to == nullptr || c.extra < to->extra)) to = &c;
  }
  // The partial stretches at both ends merge with graph edges on the same lane. Candidates from an
  // AOI have no segment, so two AOIs sharing a gate can give a route with an eta but no segments.
  if (from->segment) route->segments.push_back(*from->segment);
  for (uint32_t e : edges) {
    const WalkEdge& attr = walk_.EdgeAttr(e);
    AppendSegment(&route->segments, {attr.lane_id, attr.direction});
  }
  if (to->segment) AppendSegment(&route->segments, *to->segment);
  route->eta = outcome.cost;
  return {};
}

}  // namespace veloria::routing
