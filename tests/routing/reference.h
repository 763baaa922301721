#ifndef VELORIA_TESTS_ROUTING_REFERENCE_H_
#define VELORIA_TESTS_ROUTING_REFERENCE_H_

// Reference searches for the router tests: plain Dijkstra, written apart
// from the router and straight from the map records, over the costs the
// router is meant to use. A driving trip runs from the end of its start road
// (or from an AOI's gate, paying the rest of that lane) through junction
// movements (turn penalty plus the junction lane's time) and whole roads
// (mean time over the driving lanes in the slice of arrival) to the start of
// its end road (or into an AOI's gate). A walk runs along walking lanes at
// 1.1 m/s between lane ends that touch, with 0.1 s through an AOI's gate.

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <queue>
#include <unordered_map>
#include <vector>

#include "city/geo/v2/geo.pb.h"
#include "city/map/v2/map.pb.h"
#include "city/routing/v2/routing.pb.h"

namespace veloria::routing::testing {

inline constexpr double kInfinity = std::numeric_limits<double>::infinity();

inline int SliceOf(double t) {
  if (!(t >= 300)) return 0;
  return std::min(287, static_cast<int>(t / 300));
}

inline double PolylineLength(const city::map::v2::Lane& lane) {
  double length = 0;
  const auto& nodes = lane.center_line().nodes();
  for (int i = 1; i < nodes.size(); ++i) {
    length += std::hypot(nodes[i].x() - nodes[i - 1].x(), nodes[i].y() - nodes[i - 1].y());
  }
  return length;
}

// Dijkstra over nodes 0..n-1 from several (node, cost) starts; `edges(u, t)`
// calls `relax(v, cost)` for every way out of u when u is reached at time t.
// Returns the cost of every node.
template <typename Edges>
std::vector<double> Dijkstra(size_t n, const std::vector<std::pair<size_t, double>>& starts,
                             double time, Edges edges) {
  std::vector<double> cost(n, kInfinity);
  std::vector<bool> done(n, false);
  using Entry = std::pair<double, size_t>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue;
  for (auto [node, c] : starts) {
    if (c < cost[node]) {
      cost[node] = c;
      queue.push({c, node});
    }
  }
  while (!queue.empty()) {
    auto [c, u] = queue.top();
    queue.pop();
    if (done[u]) continue;
    done[u] = true;
    edges(u, time + c, [&](size_t v, double w) {
      if (c + w < cost[v]) {
        cost[v] = c + w;
        queue.push({cost[v], v});
      }
    });
  }
  return cost;
}

class ReferenceDriving {
 public:
  ReferenceDriving(const city::map::v2::Map& map, const city::routing::v2::RoadStatuses& statuses)
      : map_(map) {
    for (const auto& lane : map.lanes()) lanes_[lane.id()] = &lane;
    for (const auto& s : statuses.road_statuses()) {
      if (s.speed_size() == 288) profiles_[s.id()].assign(s.speed().begin(), s.speed().end());
    }
    for (int i = 0; i < map.roads_size(); ++i) road_index_[map.roads(i).id()] = i;
    for (const auto& lane : map.lanes()) {
      if (lane.type() != city::map::v2::LANE_TYPE_DRIVING || lane.parent_id() < 300'000'000)
        continue;
      if (lane.predecessors().empty() || lane.successors().empty()) continue;
      const int32_t from = lanes_.at(lane.predecessors(0).id())->parent_id();
      const int32_t to = lanes_.at(lane.successors(0).id())->parent_id();
      const double penalty = lane.turn() == city::map::v2::LANE_TURN_LEFT     ? 60
                             : lane.turn() == city::map::v2::LANE_TURN_RIGHT  ? 5
                             : lane.turn() == city::map::v2::LANE_TURN_AROUND ? 90
                                                                              : 15;
      const double c = penalty + PolylineLength(lane) / lane.max_speed();
      auto [it, added] = movements_.try_emplace({from, to}, c);
      if (!added) it->second = std::min(it->second, c);
    }
  }

  double Speed(const city::map::v2::Lane& lane, int slice) const {
    auto it = profiles_.find(lane.id());
    return it == profiles_.end() ? lane.max_speed() : it->second[slice];
  }
  static double Time(double length, double speed) { return speed > 0 ? length / speed : kInfinity; }

  void OverrideRoadCost(int32_t road, double cost) { overrides_[road] = cost; }

  double RoadCost(int32_t road_id, int slice) const {
    if (auto it = overrides_.find(road_id); it != overrides_.end()) return it->second;
    const auto& road = map_.roads(road_index_.at(road_id));
    double sum = 0;
    int n = 0;
    for (int32_t id : road.lane_ids()) {
      const auto& lane = *lanes_.at(id);
      if (lane.type() != city::map::v2::LANE_TYPE_DRIVING) continue;
      sum += Time(PolylineLength(lane), Speed(lane, slice));
      ++n;
    }
    return n == 0 ? kInfinity : sum / n;
  }

  std::optional<double> Movement(int32_t from, int32_t to) const {
    auto it = movements_.find({from, to});
    if (it == movements_.end()) return std::nullopt;
    return it->second;
  }

  // Gates of an AOI: (road id, lane, s).
  struct Gate {
    int32_t road;
    const city::map::v2::Lane* lane;
    double s;
  };
  std::vector<Gate> Gates(int32_t aoi_id) const {
    std::vector<Gate> gates;
    for (const auto& aoi : map_.aois()) {
      if (aoi.id() != aoi_id) continue;
      for (const auto& p : aoi.driving_positions()) {
        const auto& lane = *lanes_.at(p.lane_id());
        if (lane.type() == city::map::v2::LANE_TYPE_DRIVING && lane.parent_id() < 300'000'000) {
          gates.push_back({lane.parent_id(), &lane, p.s()});
        }
      }
    }
    return gates;
  }

  // Cheapest trip cost; nodes are 2 * road index (start of the road) and
  // 2 * road index + 1 (its end).
  double Route(const city::geo::v2::Position& start, const city::geo::v2::Position& end,
               double time) const {
    if (start.has_lane_position() && end.has_lane_position() && !start.has_aoi_position() &&
        !end.has_aoi_position()) {
      const auto& a = *lanes_.at(start.lane_position().lane_id());
      const auto& b = *lanes_.at(end.lane_position().lane_id());
      if (a.parent_id() == b.parent_id() && start.lane_position().s() < end.lane_position().s()) {
        return (end.lane_position().s() - start.lane_position().s()) / (50.0 / 3);
      }
    }
    std::vector<std::pair<size_t, double>> starts;
    if (start.has_aoi_position()) {
      for (const Gate& g : Gates(start.aoi_position().aoi_id())) {
        starts.push_back({2 * road_index_.at(g.road) + 1,
                          Time(PolylineLength(*g.lane) - g.s, Speed(*g.lane, SliceOf(time)))});
      }
    } else {
      starts.push_back(
          {2 * road_index_.at(lanes_.at(start.lane_position().lane_id())->parent_id()) + 1, 0});
    }
    const std::vector<double> cost =
        Dijkstra(2 * map_.roads_size(), starts, time, [&](size_t u, double t, auto relax) {
          const int32_t road = map_.roads(u / 2).id();
          if (u % 2 == 0) {
            relax(u + 1, RoadCost(road, SliceOf(t)));
            return;
          }
          for (const auto& [pair, c] : movements_) {
            if (pair.first == road) relax(2 * road_index_.at(pair.second), c);
          }
        });
    if (end.has_aoi_position()) {
      double best = kInfinity;
      for (const Gate& g : Gates(end.aoi_position().aoi_id())) {
        const double at = cost[2 * road_index_.at(g.road)];
        best = std::min(best, at + Time(g.s, Speed(*g.lane, SliceOf(time + at))));
      }
      return best;
    }
    return cost[2 * road_index_.at(lanes_.at(end.lane_position().lane_id())->parent_id())];
  }

  // The cost of driving a given road list; +inf when two consecutive roads
  // have no movement between them.
  double PathCost(const std::vector<int32_t>& roads, const city::geo::v2::Position& start,
                  const city::geo::v2::Position& end, double time) const {
    if (roads.empty()) return kInfinity;
    double t = 0;
    if (start.has_aoi_position()) {
      double best = kInfinity;
      for (const Gate& g : Gates(start.aoi_position().aoi_id())) {
        if (g.road != roads.front()) continue;
        best = std::min(best, Time(PolylineLength(*g.lane) - g.s, Speed(*g.lane, SliceOf(time))));
      }
      t = best;
    } else if (lanes_.at(start.lane_position().lane_id())->parent_id() != roads.front()) {
      return kInfinity;
    }
    for (size_t i = 1; i < roads.size(); ++i) {
      const std::optional<double> turn = Movement(roads[i - 1], roads[i]);
      if (!turn) return kInfinity;
      t += *turn;
      if (i + 1 < roads.size()) t += RoadCost(roads[i], SliceOf(time + t));
    }
    if (end.has_aoi_position()) {
      double best = kInfinity;
      for (const Gate& g : Gates(end.aoi_position().aoi_id())) {
        if (g.road != roads.back()) continue;
        best = std::min(best, Time(g.s, Speed(*g.lane, SliceOf(time + t))));
      }
      t += best;
    } else if (lanes_.at(end.lane_position().lane_id())->parent_id() != roads.back()) {
      return kInfinity;
    }
    return t;
  }

 private:
  const city::map::v2::Map& map_;
  std::unordered_map<int32_t, const city::map::v2::Lane*> lanes_;
  std::unordered_map<int32_t, std::vector<double>> profiles_;
  std::unordered_map<int32_t, size_t> road_index_;
  std::map<std::pair<int32_t, int32_t>, double> movements_;
  std::unordered_map<int32_t, double> overrides_;
};

// Walking: lane ends that touch are joined into one place (union-find over
// the lanes' links); places on a lane are its two ends and its AOI gates.
class ReferenceWalking {
 public:
  explicit ReferenceWalking(const city::map::v2::Map& map) : map_(map) {
    for (int i = 0; i < map.lanes_size(); ++i) {
      if (map.lanes(i).type() == city::map::v2::LANE_TYPE_WALKING) index_[map.lanes(i).id()] = i;
    }
    parent_.resize(2 * map.lanes_size());
    std::iota(parent_.begin(), parent_.end(), 0);
    for (const auto& [id, i] : index_) {
      const auto& lane = map.lanes(i);
      for (int end = 0; end < 2; ++end) {
        for (const auto& link : end == 0 ? lane.predecessors() : lane.successors()) {
          auto other = index_.find(link.id());
          if (other == index_.end()) continue;
          if (link.type() == city::map::v2::LANE_CONNECTION_TYPE_HEAD)
            Join(2 * i + end, 2 * other->second);
          if (link.type() == city::map::v2::LANE_CONNECTION_TYPE_TAIL)
            Join(2 * i + end, 2 * other->second + 1);
        }
      }
    }
    for (const auto& aoi : map.aois()) {
      for (const auto& p : aoi.walking_positions()) {
        if (index_.contains(p.lane_id())) gates_[aoi.id()].push_back({p.lane_id(), p.s()});
      }
    }
  }

  size_t Place(size_t lane_index, int end) const { return Find(2 * lane_index + end); }
  std::optional<size_t> LaneIndex(int32_t id) const {
    auto it = index_.find(id);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }
  double Length(int32_t lane_id) const { return PolylineLength(map_.lanes(index_.at(lane_id))); }
  const std::vector<std::pair<int32_t, double>>& Gates(int32_t aoi) const { return gates_.at(aoi); }

  double Route(const city::geo::v2::Position& start, const city::geo::v2::Position& end) const {
    // Points: places (2 per lane), then one per AOI gate, then start, then end.
    struct Stop {
      double s;
      size_t node;
    };
    const size_t places = 2 * map_.lanes_size();
    std::unordered_map<int32_t, std::vector<Stop>> stops;
    for (const auto& [id, i] : index_) {
      stops[id] = {{0, Place(i, 0)}, {Length(id), Place(i, 1)}};
    }
    size_t next = places;
    for (const auto& [aoi, gates] : gates_) {
      for (const auto& [lane, s] : gates) stops[lane].push_back({s, next++});
    }
    const size_t start_node = next++;
    const size_t end_node = next++;
    std::vector<std::vector<std::pair<size_t, double>>> adj(next);
    auto attach = [&](const city::geo::v2::Position& p, size_t node, bool out) {
      if (p.has_aoi_position()) {
        // Gate nodes of this AOI were numbered in gates_ order.
        size_t k = places;
        for (const auto& [aoi, gates] : gates_) {
          for (size_t g = 0; g < gates.size(); ++g, ++k) {
            if (aoi != p.aoi_position().aoi_id()) continue;
            if (out)
              adj[node].push_back({k, 0.1});
            else
              adj[k].push_back({node, 0.1});
          }
        }
      } else {
        stops[p.lane_position().lane_id()].push_back({p.lane_position().s(), node});
      }
    };
    attach(start, start_node, true);
    attach(end, end_node, false);
    for (auto& [lane, list] : stops) {
      std::stable_sort(list.begin(), list.end(),
                       [](const Stop& a, const Stop& b) { return a.s < b.s; });
      for (size_t k = 1; k < list.size(); ++k) {
        const double c = (list[k].s - list[k - 1].s) / 1.1;
        adj[list[k - 1].node].push_back({list[k].node, c});
        adj[list[k].node].push_back({list[k - 1].node, c});
      }
    }
    const std::vector<double> cost =
        Dijkstra(next, {{start_node, 0}}, 0, [&](size_t u, double, auto relax) {
          for (auto [v, c] : adj[u]) relax(v, c);
        });
    return cost[end_node];
  }

 private:
  size_t Find(size_t x) const {
    while (parent_[x] != x) x = parent_[x];
    return x;
  }
  void Join(size_t a, size_t b) { parent_[Find(a)] = Find(b); }

  const city::map::v2::Map& map_;
  std::unordered_map<int32_t, size_t> index_;
  std::vector<size_t> parent_;
  std::map<int32_t, std::vector<std::pair<int32_t, double>>> gates_;
};

// Rides: a station is passed through in 15 s; a subline takes its offset
// time from one stop to the next while it runs (first to last departure, by
// 300-second slices); walking transfers are left out. The cheapest ride time
// from boarding at `from` to arriving at `to`.
inline double ReferenceRide(const city::map::v2::Map& map, int32_t from, int32_t to, double time) {
  std::map<int32_t, size_t> index;  // station -> arrival node; departure = +1
  for (const auto& line : map.sublines()) {
    for (int32_t id : line.aoi_ids()) index.try_emplace(id, 2 * index.size());
  }
  std::vector<std::vector<std::tuple<size_t, const city::map::v2::PublicTransportSubline*, int>>>
      out(2 * index.size());
  for (const auto& line : map.sublines()) {
    for (int k = 0; k + 1 < line.aoi_ids_size(); ++k) {
      out[index[line.aoi_ids(k)] + 1].push_back({index[line.aoi_ids(k + 1)], &line, k});
    }
  }
  const std::vector<double> cost =
      Dijkstra(out.size(), {{index.at(from), 0}}, time, [&](size_t u, double t, auto relax) {
        if (u % 2 == 0) {
          relax(u + 1, 15);
          return;
        }
        for (const auto& [v, line, k] : out[u]) {
          const auto& departures = line->schedules().departure_times();
          const double first = *std::min_element(departures.begin(), departures.end());
          const double last = *std::max_element(departures.begin(), departures.end());
          if (SliceOf(first) <= SliceOf(t) && SliceOf(t) <= SliceOf(last)) {
            relax(v, line->schedules().offset_times(k));
          }
        }
      });
  return cost[index.at(to)];
}

}  // namespace veloria::routing::testing

#endif  // VELORIA_TESTS_ROUTING_REFERENCE_H_
