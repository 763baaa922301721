// The search graph's layout and cost table, and A* on random graphs against
// the reference Dijkstra.

#include "routing/search_graph.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "reference.h"
#include "routing/astar.h"
#include "routing/time_slice.h"

namespace veloria::routing {
namespace {

TEST(TimeSliceTest, SlicesOfTheDay) {
  struct Case {
    double time;
    int slice;
  };
  // Slices are 300 s long, so 299.9 falls in slice 0, 300 opens slice 1 and 86100 / 300 opens
  // slice 287, the last. Times outside the day are held to the nearest slice (-10 gives 0, 90000
  // gives 287), and NaN gives 0, so the result can index a cost table.
  for (const Case& c :
       {Case{0, 0}, Case{299.9, 0}, Case{300, 1}, Case{-10, 0}, Case{86099, 286}, Case{86100, 287},
        Case{86399, 287}, Case{90000, 287}, Case{std::numeric_limits<double>::quiet_NaN(), 0}}) {
    EXPECT_EQ(TimeToSlice(c.time), c.slice) << c.time;
  }
}

// Edge payload whose id tells which call added an edge.
struct Label {
  int id;
};

TEST(SearchGraphTest, EdgesAndCosts) {
  SearchGraph<Label> graph(kTimeSlices);
  const uint32_t a = graph.AddNode({0, 0, 0});
  const uint32_t b = graph.AddNode({100, 0, 0});
  std::vector<double> costs(kTimeSlices, 10);
  graph.SetEdge(a, b, costs, {1});
  // The vector is used again below, so the replacing edge and both edges back cost 3 in slice 5
  // and 10 in the others.
  costs[5] = 3;
  graph.SetEdge(a, b, costs, {2});  // replaces the first
  graph.AddEdge(b, a, costs, {3});
  graph.AddEdge(b, a, costs, {4});  // beside the other
  graph.Finish(0);
  ASSERT_EQ(graph.EdgeCount(), 3u);
  ASSERT_EQ(graph.EdgeEnd(a) - graph.EdgeBegin(a), 1u);
  const uint32_t ab = graph.EdgeBegin(a);
  EXPECT_EQ(graph.EdgeAttr(ab).id, 2);
  EXPECT_EQ(graph.Cost(ab, 5), 3);
  EXPECT_EQ(graph.Cost(ab, 6), 10);
  EXPECT_EQ(graph.EdgeEnd(b) - graph.EdgeBegin(b), 2u);
  // 100 m in 3 s somewhere in the day: estimates must not go beyond that.
  EXPECT_DOUBLE_EQ(graph.speed_bound(), 100.0 / 3);
  // One cheaper slice is enough to lift the bound: 100 m in 1 s gives 100 m/s. Had it stayed at
  // 33.3, A* could overestimate this edge and miss the best way.
  graph.SetCost(ab, 200, 1);
  EXPECT_EQ(graph.Cost(ab, 200), 1);
  EXPECT_EQ(graph.Cost(ab, 5), 3);
  EXPECT_DOUBLE_EQ(graph.speed_bound(), 100);
  // An edge that costs the same all day again.
  for (int slice = 0; slice < kTimeSlices; ++slice) graph.SetCost(ab, slice, 7);
  EXPECT_EQ(graph.Cost(ab, 100), 7);
}

// Random time-dependent graphs with several sources (with costs spent) and
// several goals (with costs still to pay): A* with the straight-line
// estimate finds what Dijkstra finds, and its way costs that much.
TEST(SearchGraphTest, AStarMatchesDijkstraOnRandomGraphs) {
  // The fixed seed repeats the same draws on each run, so a failing round can be run again.
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> coordinate(0, 1000);
  for (int round = 0; round < 50; ++round) {
    SearchGraph<Label> graph(kTimeSlices);
    const int n = 60;
    for (int i = 0; i < n; ++i) graph.AddNode({coordinate(rng), coordinate(rng), 0});
    std::vector<std::vector<std::pair<int, std::vector<double>>>> adj(n);
    for (int i = 0; i < 4 * n; ++i) {
      const int u = rng() % n, v = rng() % n;
      if (u == v) continue;
      // Each slice costs one to three times the length over 10, so no edge is faster than 10 m/s.
      // An edge of 500 m takes between 50 and 150 s.
      const double base = geometry::Distance(graph.NodePoint(u), graph.NodePoint(v)) / 10;
      std::vector<double> costs(kTimeSlices);
      for (double& c : costs) c = base * std::uniform_real_distribution<double>(1, 3)(rng);
      graph.AddEdge(u, v, costs, {i});
      adj[u].push_back({v, costs});
    }
    graph.Finish(0);
    // Both sources, or both goals, may fall on the same node; the cheaper of the two must then
    // count.
    const std::vector<SearchSource> sources = {{static_cast<uint32_t>(rng() % n), 0},
                                               {static_cast<uint32_t>(rng() % n), 40}};
    const uint32_t goals[2] = {static_cast<uint32_t>(rng() % n), static_cast<uint32_t>(rng() % n)};
    const double extras[2] = {0, 25};
    const double time = std::uniform_real_distribution<double>(0, 86400)(rng);

    struct Policy {
      static constexpr bool PathDependent() { return false; }
      const SearchGraph<Label>& graph;
      const uint32_t* goals;
      const double* extras;
      double Weight(uint32_t e, int slice) const { return graph.Cost(e, slice); }
      // Straight-line distance to the nearer goal at the graph's top speed. No way is shorter or
      // faster than that, so the estimate stays at or below the true cost. The goal extras are
      // left out, which can only lower it.
      double Heuristic(uint32_t node, uint32_t, double) const {
        double best = kInf;
        for (int i = 0; i < 2; ++i) {
          best =
              std::min(best, geometry::Distance(graph.NodePoint(node), graph.NodePoint(goals[i])));
        }
        return best / graph.speed_bound();
      }
      // Infinite at nodes that are no goal. If both goals are one node, the smaller extra, 0,
      // applies.
      double GoalExtra(uint32_t node, double) const {
        double best = kInf;
        for (int i = 0; i < 2; ++i) {
          if (goals[i] == node) best = std::min(best, extras[i]);
        }
        return best;
      }
    } policy{graph, goals, extras};
    // TraceEdges reads the way back from this scratch, so no other search may use it between the
    // two calls.
    SearchScratch& scratch = ThreadScratch();
    const SearchOutcome outcome =
        AStar(graph, std::span<const SearchSource>(sources), time, policy, scratch);

    std::vector<std::pair<size_t, double>> starts;
    for (const SearchSource& s : sources) starts.push_back({s.node, s.cost});
    const std::vector<double> d =
        testing::Dijkstra(n, starts, time, [&](size_t u, double t, auto relax) {
          for (const auto& [v, costs] : adj[u]) relax(v, costs[testing::SliceOf(t)]);
        });
    const double want = std::min(d[goals[0]] + extras[0], d[goals[1]] + extras[1]);
    SCOPED_TRACE(round);
    if (std::isinf(want)) {
      EXPECT_TRUE(std::isinf(outcome.cost));
      continue;
    }
    // The tolerance scales with the cost. When the source with nothing spent is also the goal with
    // no extra, it is 0 and the match must be exact.
    ASSERT_NEAR(outcome.cost, want, 1e-9 * want);
    // Walk the way found forward and price it.
    std::vector<uint32_t> edges;
    TraceEdges(
        scratch, outcome.goal, [&](uint32_t e) { return graph.EdgeSource(e); }, &edges);
    // A way without edges means that the goal is itself a source.
    const uint32_t first = edges.empty() ? outcome.goal : graph.EdgeSource(edges.front());
    double cost = kInf;
    for (const SearchSource& s : sources) {
      if (s.node == first) cost = std::min(cost, s.cost);
    }
    // The cost so far decides the slice of the next edge: leaving at 280 s with 40 s spent, the
    // edge is priced at 320 s, in slice 1.
    for (uint32_t e : edges) cost += graph.Cost(e, TimeToSlice(time + cost));
    cost += policy.GoalExtra(outcome.goal, 0);
    EXPECT_NEAR(cost, outcome.cost, 1e-9 * want);
  }
}

}  // namespace
}  // namespace veloria::routing
