#ifndef VELORIA_ROUTING_ASTAR_H_
#define VELORIA_ROUTING_ASTAR_H_

// A* over a `SearchGraph`, from several sources at once (each with a cost
// already spent reaching it) to whatever nodes a goal policy accepts (each
// with a cost still to pay after it). The working state lives in a
// per-thread scratch that grows to the largest graph searched and is reset
// by a generation counter, so a search allocates nothing once warm.
//
// A node is expanded at most once. The search ends when the best goal found
// so far costs no more than the smallest estimate left in the queue; with a
// consistent heuristic (as the road graphs' distance / speed bound is) the
// answer is the cheapest, the same cost a plain Dijkstra finds. Time-dependent
// edges are priced in the slice of the moment the search reaches their
// source node.
//
// The policy supplies:
//   static constexpr bool PathDependent()  whether the estimate of a node
//                                          depends on the way into it
//   double Weight(uint32_t edge, int slice)           +inf: unusable
//   double Heuristic(uint32_t node, uint32_t via_edge, double time_at_source)
//   double GoalExtra(uint32_t node, double time_at_node)   +inf: not a goal

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "routing/search_graph.h"
#include "routing/time_slice.h"

namespace veloria::routing {

inline constexpr uint32_t kNoEdge = UINT32_MAX;

struct SearchSource {
  uint32_t node = 0;
  double cost = 0;  // already spent when the search starts at the node
};

class SearchScratch {
 public:
  // Prepares for a graph of `nodes` nodes.
  void Reset(uint32_t nodes) {
    if (nodes_.size() < nodes) {
      nodes_.assign(nodes, Node{});
      generation_ = 0;
    }
    if (++generation_ >= (1u << 31)) {  // wrapped: every mark is stale again
      for (Node& n : nodes_) n.mark = 0;
      generation_ = 1;
    }
    heap_.clear();
  }

  bool Seen(uint32_t node) const { return nodes_[node].mark >> 1 == generation_; }
  double G(uint32_t node) const { return Seen(node) ? nodes_[node].g : kInf; }
  // The edge the best known way into `node` ends with; kNoEdge for a source.
  uint32_t Parent(uint32_t node) const { return nodes_[node].parent; }
  bool Closed(uint32_t node) const { return nodes_[node].mark == (generation_ << 1 | 1); }

 private:
  template <typename E, typename Policy>
  friend struct AStarRun;

  // Everything a search keeps of a node, together: one cache line holds it.
  struct Node {
    double g = 0;
    double h = 0;       // the estimate, worked out when the node is first reached
    uint32_t mark = 0;  // generation << 1 | closed
    uint32_t parent = kNoEdge;
  };
  struct Item {
    double priority;
    uint32_t node;  // UINT32_MAX: the best goal so far
    bool operator>(const Item& o) const { return priority > o.priority; }
  };

  // Returns whether the node was reached before in this search.
  bool Label(uint32_t node, double g, uint32_t parent) {
    Node& n = nodes_[node];
    const bool seen = n.mark >> 1 == generation_;
    if (!seen) n.mark = generation_ << 1;
    n.g = g;
    n.parent = parent;
    return seen;
  }
  void Close(uint32_t node) { nodes_[node].mark |= 1; }
  void Push(double priority, uint32_t node) {
    heap_.push_back({priority, node});
    std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
  }
  Item Pop() {
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
    Item item = heap_.back();
    heap_.pop_back();
    return item;
  }

  std::vector<Node> nodes_;
  std::vector<Item> heap_;
  uint32_t generation_ = 0;
};

// The calling thread's scratch.
SearchScratch& ThreadScratch();

struct SearchOutcome {
  double cost = kInf;       // including the goal's extra cost
  uint32_t goal = kNoEdge;  // the goal node reached
};

template <typename E, typename Policy>
struct AStarRun {
  static SearchOutcome Run(const SearchGraph<E>& graph, std::span<const SearchSource> sources,
                           double time, Policy& policy, SearchScratch& s) {
    constexpr uint32_t kGoalItem = UINT32_MAX;
    s.Reset(graph.NodeCount());
    SearchOutcome best;
    for (const SearchSource& source : sources) {
      if (source.cost >= s.G(source.node)) continue;
      if (!s.Label(source.node, source.cost, kNoEdge)) {
        s.nodes_[source.node].h = policy.Heuristic(source.node, kNoEdge, time);
      }
      s.Push(source.cost + s.nodes_[source.node].h, source.node);
    }
    while (!s.heap_.empty()) {
      const auto item = s.Pop();
      if (item.node == kGoalItem) break;
      if (item.priority >= best.cost) break;
      const uint32_t cur = item.node;
      if (s.Closed(cur)) continue;
      s.Close(cur);
      const double g = s.nodes_[cur].g;
      const double extra = policy.GoalExtra(cur, time + g);
      if (g + extra < best.cost) {
        best.cost = g + extra;
        best.goal = cur;
        s.Push(best.cost, kGoalItem);
      }
      const int slice = graph.time_dependent() ? TimeToSlice(time + g) : 0;
      for (uint32_t e = graph.EdgeBegin(cur), end = graph.EdgeEnd(cur); e < end; ++e) {
        const uint32_t next = graph.EdgeTarget(e);
        const double tentative = g + policy.Weight(e, slice);
        if (!(tentative < s.G(next))) continue;
        if (s.Closed(next)) continue;
        // An estimate that depends on the way in is worked out anew.
        if (!s.Label(next, tentative, e) || Policy::PathDependent()) {
          s.nodes_[next].h = policy.Heuristic(next, e, time + g);
        }
        s.Push(tentative + s.nodes_[next].h, next);
      }
    }
    return best;
  }
};

template <typename E, typename Policy>
SearchOutcome AStar(const SearchGraph<E>& graph, std::span<const SearchSource> sources, double time,
                    Policy& policy, SearchScratch& scratch) {
  return AStarRun<E, Policy>::Run(graph, sources, time, policy, scratch);
}

// The edges of the way into `goal`, in travel order.
inline void TraceEdges(const SearchScratch& scratch, uint32_t goal, const auto& edge_source,
                       std::vector<uint32_t>* edges) {
  edges->clear();
  for (uint32_t node = goal; scratch.Parent(node) != kNoEdge;) {
    const uint32_t e = scratch.Parent(node);
    edges->push_back(e);
    node = edge_source(e);
  }
  std::reverse(edges->begin(), edges->end());
}

}  // namespace veloria::routing

#endif  // VELORIA_ROUTING_ASTAR_H_
