#ifndef VELORIA_ROUTING_SEARCH_GRAPH_H_
#define VELORIA_ROUTING_SEARCH_GRAPH_H_

// A directed graph for route searches, in contiguous arrays: nodes and edges
// are dense indices, the out-edges of node n are the edges
// [EdgeBegin(n), EdgeEnd(n)), and every edge carries one cost per time slice
// (288 on a time-dependent graph, else 1) and an attribute of type E. The
// costs are stored slice by slice, and an edge that costs the same all day
// is also kept in a table of one cost per edge, which is what searches read
// first: most edges of a city never change their cost, and that table fits in
// the cache where 288 slices do not.
//
// Life cycle: the owner adds nodes and edges, calls `Finish` once, and from
// then on the shape is fixed; only edge costs change. Searches hold the
// graph's lock for reading for their whole run, cost writers hold it for
// writing, so a search never sees a half-written cost table.
//
// The graph also keeps the speed bound its straight-line heuristics divide
// by: the largest ratio of straight-line distance to cost over every edge and
// slice. A heuristic of distance / bound then never exceeds the true cost
// (it is consistent), whatever the costs are; lowering a cost raises the
// bound when needed.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "base/panic.h"
#include "geometry/point.h"

namespace veloria::routing {

inline constexpr double kInf = std::numeric_limits<double>::infinity();

template <typename E>
class SearchGraph {
 public:
  explicit SearchGraph(int slices) : slices_(slices) {}
  SearchGraph(const SearchGraph&) = delete;
  SearchGraph& operator=(const SearchGraph&) = delete;

  // ---- building ----

  uint32_t AddNode(const geometry::Point& point) {
    points_.push_back(point);
    return static_cast<uint32_t>(points_.size() - 1);
  }

  // Sets the edge from -> to; a later call for the same pair replaces it.
  void SetEdge(uint32_t from, uint32_t to, std::span<const double> costs, E attr) {
    Add(from, to, costs, std::move(attr), true);
  }
  // Adds an edge beside any other edge of the same pair.
  void AddEdge(uint32_t from, uint32_t to, std::span<const double> costs, E attr) {
    Add(from, to, costs, std::move(attr), false);
  }

  // Lays the edges out by source node; `min_speed` is a floor for the
  // heuristic bound.
  void Finish(double min_speed) {
    std::vector<uint32_t> order(pending_.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      if (pending_[a].from != pending_[b].from) return pending_[a].from < pending_[b].from;
      return pending_[a].to < pending_[b].to;
    });
    first_edge_.assign(points_.size() + 1, 0);
    std::vector<size_t> kept;  // cost offsets of the edges kept, in edge order
    for (size_t k = 0; k < order.size(); ++k) {
      const Pending& edge = pending_[order[k]];
      // Of replacing edges of one pair, the last one set wins.
      if (edge.replace && k + 1 < order.size()) {
        const Pending& next = pending_[order[k + 1]];
        if (next.replace && next.from == edge.from && next.to == edge.to) continue;
      }
      ++first_edge_[edge.from + 1];
      to_.push_back(edge.to);
      attrs_.push_back(std::move(edge.attr));
      kept.push_back(edge.cost_offset);
    }
    costs_.resize(kept.size() * slices_);
    uniform_.resize(kept.size());
    for (size_t e = 0; e < kept.size(); ++e) {
      for (int slice = 0; slice < slices_; ++slice) {
        costs_[slice * kept.size() + e] = pending_costs_[kept[e] + slice];
      }
      UpdateUniform(static_cast<uint32_t>(e));
    }
    for (size_t n = 0; n < points_.size(); ++n) first_edge_[n + 1] += first_edge_[n];
    from_.resize(to_.size());
    for (uint32_t n = 0; n < points_.size(); ++n) {
      for (uint32_t e = first_edge_[n]; e < first_edge_[n + 1]; ++e) from_[e] = n;
    }
    pending_.clear();
    pending_.shrink_to_fit();
    pending_costs_.clear();
    pending_costs_.shrink_to_fit();
    speed_bound_ = min_speed;
    for (uint32_t e = 0; e < to_.size(); ++e) {
      for (int slice = 0; slice < slices_; ++slice) RaiseSpeedBound(e, Cost(e, slice));
    }
  }

  // ---- reading (under the read lock once searches may run) ----

  int slices() const { return slices_; }
  bool time_dependent() const { return slices_ > 1; }
  uint32_t NodeCount() const { return static_cast<uint32_t>(points_.size()); }
  uint32_t EdgeCount() const { return static_cast<uint32_t>(to_.size()); }
  const geometry::Point& NodePoint(uint32_t node) const { return points_[node]; }
  uint32_t EdgeBegin(uint32_t node) const { return first_edge_[node]; }
  uint32_t EdgeEnd(uint32_t node) const { return first_edge_[node + 1]; }
  uint32_t EdgeSource(uint32_t edge) const { return from_[edge]; }
  uint32_t EdgeTarget(uint32_t edge) const { return to_[edge]; }
  const E& EdgeAttr(uint32_t edge) const { return attrs_[edge]; }
  // `slice` is ignored on a graph that is not time-dependent.
  double Cost(uint32_t edge, int slice) const {
    const double uniform = uniform_[edge];
    if (uniform == uniform) return uniform;  // not NaN: the same in every slice
    return costs_[static_cast<size_t>(slice) * to_.size() + edge];
  }
  double speed_bound() const { return speed_bound_; }

  // The first edge from -> to, if any.
  std::optional<uint32_t> FindEdge(uint32_t from, uint32_t to) const {
    for (uint32_t e = first_edge_[from]; e < first_edge_[from + 1]; ++e) {
      if (to_[e] == to) return e;
    }
    return std::nullopt;
  }

  // ---- cost changes (the caller holds the write lock) ----

  void SetCost(uint32_t edge, int slice, double cost) {
    costs_[static_cast<size_t>(slices_ > 1 ? slice : 0) * to_.size() + edge] = cost;
    UpdateUniform(edge);
    RaiseSpeedBound(edge, cost);
  }

  std::shared_mutex& mutex() const { return mutex_; }

 private:
  struct Pending {
    uint32_t from;
    uint32_t to;
    E attr;
    size_t cost_offset;
    bool replace;
  };

  void Add(uint32_t from, uint32_t to, std::span<const double> costs, E attr, bool replace) {
    if (from >= points_.size() || to >= points_.size()) {
      Panicf("edge {} -> {} outside the {} nodes of the graph", from, to, points_.size());
    }
    if (static_cast<int>(costs.size()) != slices_) {
      Panicf("edge with {} costs on a graph of {} slices", costs.size(), slices_);
    }
    pending_.push_back(Pending{from, to, std::move(attr), pending_costs_.size(), replace});
    pending_costs_.insert(pending_costs_.end(), costs.begin(), costs.end());
  }

  // uniform_[edge]: its cost when every slice has the same, else NaN.
  void UpdateUniform(uint32_t edge) {
    const double first = costs_[edge];
    for (int slice = 1; slice < slices_; ++slice) {
      if (!(costs_[static_cast<size_t>(slice) * to_.size() + edge] == first)) {
        uniform_[edge] = std::numeric_limits<double>::quiet_NaN();
        return;
      }
    }
    uniform_[edge] = first;
  }

  void RaiseSpeedBound(uint32_t edge, double cost) {
    const double distance = geometry::Distance(points_[from_[edge]], points_[to_[edge]]);
    if (distance <= 0 || std::isnan(cost)) return;
    // A free edge that covers ground makes every straight-line estimate unsafe.
    const double speed = cost > 0 ? distance / cost : kInf;
    speed_bound_ = std::max(speed_bound_, speed);
  }

  int slices_;
  std::vector<geometry::Point> points_;
  std::vector<uint32_t> first_edge_;
  std::vector<uint32_t> from_;
  std::vector<uint32_t> to_;
  std::vector<E> attrs_;
  std::vector<double> costs_;  // slice-major: [slice * EdgeCount() + edge]
  std::vector<double> uniform_;
  double speed_bound_ = 0;
  std::vector<Pending> pending_;
  std::vector<double> pending_costs_;
  mutable std::shared_mutex mutex_;
};

}  // namespace veloria::routing

#endif  // VELORIA_ROUTING_SEARCH_GRAPH_H_
