// Collision avoidance between walkers (person/pedestrian/orca.h), 10,000
// agents of radius 0.3 m heading for random goals at 1.34 m/s, in three
// scenes:
//
// - crowd: uniformly over 100 m x 100 m, one walker per square metre;
// - thin: uniformly over 200 m x 200 m, one walker per 4 square metres;
// - city: over 2 km x 2 km, 70 % in 50 clusters of 5 to 30 m radius (from
//   about 2 walkers per square metre down to 1 per 20), the rest scattered
//   (mostly alone within the neighbour range).
//
// BM_OrcaStep: sub-steps of 0.1 s on 1 or 2 threads (tbb::global_control),
// from a state 5 s into the walk (the random start's overlaps resolved),
// with the agents in random order or sorted by place (neighbours then lie
// mostly in the same chunk, on the same thread). Counter
// us_per_agent_substep.
//
// BM_Index: the neighbour search alone, as a sub-step does it (build over
// all positions, then the 10 nearest within 12 m of every agent), by the
// solver's hashed grids at several cell sizes (args: fine and coarse cell
// sizes in cm, fine 0: chosen by the grid) and by a nanoflann k-d tree of
// leaf size 16 (coarse 0). Counters: build and query
// ns per agent (processor time of the thread); `mismatches` counts agents
// whose neighbours differ from the grid's (must be 0).
//
// Measured here (2 virtual processors, AMD EPYC, on a shared host: about
// 10 % from run to run), two runs, us per agent per sub-step:
//
//            random order                sorted by place
//            1 thread     2 threads      1 thread     2 threads
//   crowd    0.77, 0.86   0.53, 0.52     0.77, 0.81   0.46, 0.45
//   thin     0.65, 0.80   0.45, 0.44     0.61, 0.77   0.39, 0.37
//   city     0.62, 0.80   0.46, 0.46     0.57, 0.63   0.40, 0.38
//
// The index, build + query ns per agent on one thread (grid with the
// default sizes): grid 20 + 433, 21 + 442, 32 + 509; k-d tree 104 + 855,
// 100 + 837, 110 + 647 (crowd, thin, city).

#include <benchmark/benchmark.h>
#include <nanoflann.hpp>
#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>
#include <map>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "base/random_engine.h"
#include "person/pedestrian/orca.h"

namespace veloria::person {
namespace {

constexpr int kAgents = 10000;
constexpr double kDt = 0.1;
constexpr int kSubSteps = 10;  // per timed iteration

enum Scene { kCrowd = 0, kThin = 1, kCity = 2 };
const char* const kSceneNames[] = {"crowd", "thin", "city"};

std::vector<OrcaAgent> Place(Scene scene) {
  Engine engine(EntitySeed(0, 1 + int(scene)));
  auto uniform = [&](double lo, double hi) { return lo + (hi - lo) * engine.Float64(); };
  std::vector<Vec2> centres;
  std::vector<double> radii;
  for (int c = 0; c < 50; ++c) {
    centres.push_back({uniform(0, 2000), uniform(0, 2000)});
    radii.push_back(uniform(5, 30));
  }
  std::vector<OrcaAgent> agents(kAgents);
  for (int i = 0; i < kAgents; ++i) {
    OrcaAgent& a = agents[i];
    a.r = 0.3;
    a.s = 1.34;
    a.owner = i;
    Vec2 goal;
    if (scene != kCity) {
      const double side = scene == kCrowd ? 100 : 200;
      a.p = {uniform(0, side), uniform(0, side)};
      goal = {uniform(0, side), uniform(0, side)};
    } else if (engine.Float64() < 0.7) {
      const int c = int(engine.Float64() * 50);
      const double angle = uniform(0, 2 * std::numbers::pi);
      const double r = radii[c] * std::sqrt(engine.Float64());
      a.p = centres[c] + Vec2{r * std::cos(angle), r * std::sin(angle)};
      goal = a.p + Vec2{uniform(-50, 50), uniform(-50, 50)};
    } else {
      a.p = {uniform(0, 2000), uniform(0, 2000)};
      goal = a.p + Vec2{uniform(-200, 200), uniform(-200, 200)};
    }
    const Vec2 d = goal - a.p;
    a.t = d * (1.34 / Length(d));
  }
  return agents;
}

// The place of a point along a Z-order curve through 2 m squares.
uint64_t ZOrder(Vec2 p) {
  const auto x = uint32_t(p.x / 2 + (1 << 30));
  const auto y = uint32_t(p.y / 2 + (1 << 30));
  uint64_t z = 0;
  for (int b = 0; b < 32; ++b) {
    z |= uint64_t((x >> b) & 1) << (2 * b) | uint64_t((y >> b) & 1) << (2 * b + 1);
  }
  return z;
}

// The scene 5 s into the walk, made once per scene; the agents in random
// order, or sorted along a Z-order curve (as a caller whose persons are
// ordered by map region would give them).
const std::vector<OrcaAgent>& Warm(Scene scene, bool sorted) {
  static std::map<std::pair<Scene, bool>, std::vector<OrcaAgent>> warm;
  auto it = warm.find({scene, sorted});
  if (it == warm.end()) {
    std::vector<OrcaAgent> agents = Place(scene);
    OrcaSolver solver;
    for (int i = 0; i < 50; ++i) solver.Step(agents, kDt);
    if (sorted) {
      std::sort(agents.begin(), agents.end(), [](const OrcaAgent& a, const OrcaAgent& b) {
        return ZOrder(a.p) < ZOrder(b.p);
      });
    }
    it = warm.emplace(std::pair{scene, sorted}, std::move(agents)).first;
  }
  return it->second;
}

void BM_OrcaStep(benchmark::State& state) {
  const auto scene = Scene(state.range(0));
  const bool sorted = state.range(1) != 0;
  const auto threads = size_t(state.range(2));
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
  const std::vector<OrcaAgent>& start = Warm(scene, sorted);
  std::vector<OrcaAgent> agents = start;
  OrcaSolver solver;
  solver.Step(agents, kDt);  // scratch warm-up
  double seconds = 0;
  for (auto _ : state) {
    agents = start;
    const auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < kSubSteps; ++k) solver.Step(agents, kDt);
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - t0;
    state.SetIterationTime(spent.count());
    seconds += spent.count();
  }
  state.SetLabel(std::string(kSceneNames[scene]) + (sorted ? ", sorted" : ", random order"));
  state.counters["us_per_agent_substep"] =
      seconds * 1e6 / (double(state.iterations()) * kSubSteps * kAgents);
}
BENCHMARK(BM_OrcaStep)
    ->ArgNames({"scene", "sorted", "threads"})
    ->ArgsProduct({{kCrowd, kThin, kCity}, {0, 1}, {1, 2}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The calling thread's processor time: the index comparison runs on one
// thread, and so measured it is less disturbed by other work on the machine.
double ThreadSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// nanoflann's view of the agents' positions.
struct Positions {
  const std::vector<OrcaAgent>* agents;
  size_t kdtree_get_point_count() const { return agents->size(); }
  double kdtree_get_pt(size_t i, size_t dim) const {
    const Vec2 p = (*agents)[i].p;
    return dim == 0 ? p.x : p.y;
  }
  template <typename Box>
  bool kdtree_get_bbox(Box&) const {
    return false;
  }
};
using KdTree = nanoflann::KDTreeSingleIndexAdaptor<
    nanoflann::L2_Simple_Adaptor<double, Positions>, Positions, 2, uint32_t>;

// The k nearest closer than the range, other than self, ties by index: what
// the grid finds.
class NearestInRange {
 public:
  NearestInRange(int k, double range, uint32_t self, OrcaNeighbor* out)
      : k_(k), range2_(range * range), self_(self), out_(out) {}
  size_t size() const { return size_t(m_); }
  bool full() const { return m_ == k_; }
  // nanoflann keeps points strictly closer than this: a tie with the k-th
  // must still get in (it may have a lower index).
  double worstDist() const {
    return m_ == k_ ? std::nextafter(out_[k_ - 1].d2, std::numeric_limits<double>::infinity())
                    : range2_;
  }
  bool addPoint(double d2, uint32_t index) {
    const auto i = int32_t(index);
    if (index == self_) return true;
    if (m_ == k_ && (d2 > out_[k_ - 1].d2 || (d2 == out_[k_ - 1].d2 && i > out_[k_ - 1].index))) {
      return true;
    }
    int pos = m_ < k_ ? m_++ : k_ - 1;
    while (pos > 0 &&
           (out_[pos - 1].d2 > d2 || (out_[pos - 1].d2 == d2 && out_[pos - 1].index > i))) {
      out_[pos] = out_[pos - 1];
      --pos;
    }
    out_[pos] = OrcaNeighbor{d2, 0, i};
    return true;
  }

 private:
  int k_;
  int m_ = 0;
  double range2_;
  uint32_t self_;
  OrcaNeighbor* out_;
};

void BM_Index(benchmark::State& state) {
  const auto scene = Scene(state.range(0));
  const double cell = double(state.range(1)) / 100;  // 0: chosen by the grid
  const double coarse_cell = double(state.range(2)) / 100;  // 0: the k-d tree
  const bool tree = coarse_cell == 0;
  const OrcaOptions options;
  const int k = options.max_neighbors;
  const std::vector<OrcaAgent>& agents = Warm(scene, false);
  const auto n = int32_t(agents.size());
  DiscGrid grid;
  Positions positions{&agents};
  std::vector<OrcaNeighbor> out(static_cast<size_t>(k)), check(static_cast<size_t>(k));
  double build = 0, query = 0;
  int64_t found = 0;
  for (auto _ : state) {
    const double t0 = ThreadSeconds();
    double t1;
    if (!tree) {
      grid.Build(agents, cell, coarse_cell);
      t1 = ThreadSeconds();
      for (int32_t i = 0; i < n; ++i) {
        found += grid.Nearest(agents[i].p, i, k, options.neighbor_range, out.data());
      }
    } else {
      KdTree kd_tree(2, positions, nanoflann::KDTreeSingleIndexAdaptorParams(16));
      t1 = ThreadSeconds();
      for (int32_t i = 0; i < n; ++i) {
        NearestInRange result(k, options.neighbor_range, uint32_t(i), out.data());
        const double at[2] = {agents[i].p.x, agents[i].p.y};
        kd_tree.findNeighbors(result, at, nanoflann::SearchParams());
        found += int64_t(result.size());
      }
    }
    benchmark::DoNotOptimize(out.data());
    const double t2 = ThreadSeconds();
    build += t1 - t0;
    query += t2 - t1;
  }
  // Both must find the same neighbours.
  int64_t mismatches = 0;
  if (tree) {
    KdTree kd_tree(2, positions, nanoflann::KDTreeSingleIndexAdaptorParams(16));
    grid.Build(agents, options.cell_size, options.coarse_cell_size);
    for (int32_t i = 0; i < n; ++i) {
      NearestInRange result(k, options.neighbor_range, uint32_t(i), out.data());
      const double at[2] = {agents[i].p.x, agents[i].p.y};
      kd_tree.findNeighbors(result, at, nanoflann::SearchParams());
      const int m = grid.Nearest(agents[i].p, i, k, options.neighbor_range, check.data());
      bool same = m == int(result.size());
      for (int j = 0; same && j < m; ++j) same = out[j].index == check[j].index;
      mismatches += !same;
    }
  }
  const double per = double(state.iterations()) * n;
  state.SetLabel(std::string(kSceneNames[scene]) + (tree ? " k-d tree" : " grid"));
  state.counters["build_ns_per_agent"] = build * 1e9 / per;
  state.counters["query_ns_per_agent"] = query * 1e9 / per;
  state.counters["neighbours"] = double(found) / per;
  if (tree) {
    state.counters["mismatches"] = double(mismatches);
  } else {
    state.counters["cell"] = grid.cell_size();
  }
}
BENCHMARK(BM_Index)
    ->ArgNames({"scene", "cell_cm", "coarse_cm"})
    ->ArgsProduct({{kCrowd, kThin, kCity}, {0}, {0}})
    ->ArgsProduct({{kCrowd, kThin, kCity}, {0, 200, 400}, {600, 1200}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veloria::person
