// The per-step maintenance of a lane's sorted list (walkers): buffered removals, then
// PopUnsorted of the nodes whose keys moved out of order, then Merge of those
// and the buffered additions.
//
// The lane stays in a steady state without any restore work: moves swap the
// keys of a node and the node two places ahead (so the set of keys never
// changes), and the nodes removed in one step are the additions of the next.

#include <algorithm>
#include <deque>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "geometry/list.h"

namespace veloria::container {
namespace {

struct Vehicle {
  double Length() const { return 5; }
  double V() const { return 10; }
};

using VehicleList = List<Vehicle*, Empty>;
using VehicleNode = ListNode<Vehicle*, Empty>;

constexpr int kMovesPerStep = 3;
constexpr int kChurnPerStep = 2;

void BM_LanePrepare(benchmark::State& state) {
  const int vehicles = static_cast<int>(state.range(0));
  const int total = vehicles + kChurnPerStep;
  std::deque<Vehicle> occupants(total);
  std::deque<VehicleNode> nodes;
  for (int i = 0; i < total; ++i) nodes.emplace_back(7.5 * i, &occupants[i]);

  VehicleList lane("lane 1 vehicles");
  for (int i = 0; i < vehicles; ++i) lane.PushBack(&nodes[i]);
  std::vector<VehicleNode*> pending;  // removed last step, added this step
  for (int i = vehicles; i < total; ++i) pending.push_back(&nodes[i]);

  // Precomputed picks keep the random engine out of the measured loop.
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> pick(0, total - 1);
  std::vector<int> picks(4096);
  for (int& p : picks) p = pick(rng);
  std::size_t next_pick = 0;
  auto next = [&]() -> VehicleNode* {
    VehicleNode* node = &nodes[picks[next_pick]];
    next_pick = (next_pick + 1) % picks.size();
    return node;
  };

  std::vector<VehicleNode*> removals;
  std::vector<VehicleNode*> merge_buffer;
  removals.reserve(kChurnPerStep);
  merge_buffer.reserve(64);
  for (auto _ : state) {
    // What vehicles did during the update phase.
    for (int i = 0; i < kMovesPerStep; ++i) {
      VehicleNode* node = next();
      if (node->Parent() == nullptr || node->Next() == nullptr ||
          node->Next()->Next() == nullptr) {
        continue;
      }
      std::swap(node->S, node->Next()->Next()->S);
    }
    removals.clear();
    while (static_cast<int>(removals.size()) < kChurnPerStep) {
      VehicleNode* node = next();
      if (node->Parent() == &lane &&
          std::find(removals.begin(), removals.end(), node) == removals.end()) {
        removals.push_back(node);
      }
    }

    // The prepare itself.
    for (VehicleNode* node : removals) lane.Remove(node);
    merge_buffer.assign(pending.begin(), pending.end());
    lane.PopUnsorted(merge_buffer);
    lane.Merge(merge_buffer);

    pending.swap(removals);
    benchmark::DoNotOptimize(lane.First());
  }
  state.SetItemsProcessed(state.iterations());

  const std::vector<double> keys = lane.Keys();
  if (lane.Len() != vehicles || !std::is_sorted(keys.begin(), keys.end())) {
    state.SkipWithError("lane list left unsorted or with the wrong length");
  }
}
BENCHMARK(BM_LanePrepare)->Arg(200)->Arg(1000);

}  // namespace
}  // namespace veloria::container
