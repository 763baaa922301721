#ifndef VELORIA_ROUTING_LANDMARKS_H_
#define VELORIA_ROUTING_LANDMARKS_H_

// Lower bounds on route costs through landmarks (the "ALT" technique): for a
// few nodes L spread over the graph, the cheapest cost from L to every node
// and from every node to L, over each edge's least cost of the day. By the
// triangle inequality the cost from v to t is at least
// d(L, t) - d(L, v) and d(v, L) - d(t, L); each is a consistent estimate, so
// their maximum is too. Costs set below the least costs the table was built
// on void it until it is built again.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

#include "routing/search_graph.h"

namespace veloria::routing {

class Landmarks {
 public:
  template <typename E>
  void Build(const SearchGraph<E>& graph, int count) {
    const uint32_t n = graph.NodeCount();
    const uint32_t m = graph.EdgeCount();
    count_ = n == 0 ? 0 : std::min<int>(count, n);
    lower_.assign(m, kInf);
    for (uint32_t e = 0; e < m; ++e) {
      for (int slice = 0; slice < graph.slices(); ++slice) {
        lower_[e] = std::min(lower_[e], graph.Cost(e, slice));
      }
    }
    // Reverse adjacency for the distances to a landmark.
    std::vector<uint32_t> in_begin(n + 1, 0), in_edges(m);
    for (uint32_t e = 0; e < m; ++e) ++in_begin[graph.EdgeTarget(e) + 1];
    for (uint32_t v = 0; v < n; ++v) in_begin[v + 1] += in_begin[v];
    std::vector<uint32_t> fill(in_begin.begin(), in_begin.end() - 1);
    for (uint32_t e = 0; e < m; ++e) in_edges[fill[graph.EdgeTarget(e)]++] = e;

    // Landmarks far apart: each the node farthest from those chosen so far.
    std::vector<uint32_t> chosen;
    std::vector<double> nearest(n, kInf);
    uint32_t next = 0;
    for (int k = 0; k < count_; ++k) {
      chosen.push_back(next);
      double far = -1;
      for (uint32_t v = 0; v < n; ++v) {
        nearest[v] =
            std::min(nearest[v], geometry::Distance(graph.NodePoint(v), graph.NodePoint(next)));
        if (nearest[v] > far) {
          far = nearest[v];
          next = v;
        }
      }
    }
    dist_.assign(static_cast<size_t>(n) * 2 * count_, kInf);
    std::vector<double> d;
    for (int k = 0; k < count_; ++k) {
      Dijkstra(n, chosen[k], d, [&](uint32_t u, auto relax) {
        for (uint32_t e = graph.EdgeBegin(u); e < graph.EdgeEnd(u); ++e)
          relax(graph.EdgeTarget(e), lower_[e]);
      });
      for (uint32_t v = 0; v < n; ++v) dist_[(static_cast<size_t>(v) * count_ + k) * 2] = d[v];
      Dijkstra(n, chosen[k], d, [&](uint32_t u, auto relax) {
        for (uint32_t i = in_begin[u]; i < in_begin[u + 1]; ++i) {
          relax(graph.EdgeSource(in_edges[i]), lower_[in_edges[i]]);
        }
      });
      for (uint32_t v = 0; v < n; ++v) dist_[(static_cast<size_t>(v) * count_ + k) * 2 + 1] = d[v];
    }
  }

  int count() const { return count_; }
  // Whether the table still bounds an edge that now costs `cost`.
  bool Covers(uint32_t edge, double cost) const { return count_ == 0 || cost >= lower_[edge]; }
  void Void() { count_ = 0; }

  // The values of a node, to hand to `Bound`.
  const double* Of(uint32_t node) const {
    return dist_.data() + static_cast<size_t>(node) * 2 * count_;
  }

  // The bound of one landmark from the node with values `v` to the node with
  // values `t`; +inf when the target cannot be reached from it.
  static double Term(const double* v, const double* t, int k) {
    double best = 0;
    const double from_v = v[2 * k], to_v = v[2 * k + 1];
    const double from_t = t[2 * k], to_t = t[2 * k + 1];
    if (from_v < kInf) best = std::max(best, from_t - from_v);
    if (to_t < kInf) best = std::max(best, to_v - to_t);
    return best;
  }

  // Up to `max` landmarks that bound the trip from `v` to `t` best, for a
  // search to use alone: any fixed subset is consistent too, and fewer cost
  // less per node.
  int Select(const double* v, const double* t, int max, int* chosen) const {
    int n = 0;
    for (int k = 0; k < count_; ++k) {
      const double term = Term(v, t, k);
      int at = n < max ? n++ : max;
      while (at > 0 && Term(v, t, chosen[at - 1]) < term) {
        if (at < max) chosen[at] = chosen[at - 1];
        --at;
      }
      if (at < max) chosen[at] = k;
    }
    return n;
  }

  // The bound through the chosen landmarks.
  static double Bound(const double* v, const double* t, const int* chosen, int n) {
    double best = 0;
    for (int i = 0; i < n; ++i) best = std::max(best, Term(v, t, chosen[i]));
    return best;
  }

 private:
  template <typename Edges>
  static void Dijkstra(uint32_t n, uint32_t source, std::vector<double>& d, Edges edges) {
    d.assign(n, kInf);
    using Item = std::pair<double, uint32_t>;
    std::priority_queue<Item, std::vector<Item>, std::greater<>> queue;
    d[source] = 0;
    queue.push({0, source});
    while (!queue.empty()) {
      auto [c, u] = queue.top();
      queue.pop();
      if (c > d[u]) continue;
      edges(u, [&](uint32_t v, double w) {
        if (c + w < d[v]) {
          d[v] = c + w;
          queue.push({d[v], v});
        }
      });
    }
  }

  int count_ = 0;
  std::vector<double> lower_;  // least cost of each edge when built
  std::vector<double> dist_;   // [node][landmark][from, to]
};

}  // namespace veloria::routing

#endif  // VELORIA_ROUTING_LANDMARKS_H_
