// What a parallel pass over a million light items costs against a plain loop,
// and what one draw from an entity's random engine costs (managers draw per
// person per step).

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/parallel.h"
#include "base/random_engine.h"

namespace veloria {
namespace {

// Runs the same increment over a million ints as a plain loop, through ParallelFor, and through
// ParallelFor under SetNoParallel(true), so that the three rows can be compared directly. The
// engine benchmarks time one draw per iteration, each from its own engine built with the same
// seed.
constexpr int kItems = 1'000'000;

void BM_SerialLoop(benchmark::State& state) {
  std::vector<int> values(kItems, 0);
  for (auto _ : state) {
    for (int& v : values) v += 1;
    // A compiler barrier: it keeps the increments of successive passes from being merged or
    // dropped as unread.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_SerialLoop)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ParallelFor(benchmark::State& state) {
  std::vector<int> values(kItems, 0);
  for (auto _ : state) {
    ParallelFor(values, [](int& v) { v += 1; });
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
  state.counters["chunks"] =
      static_cast<double>(PlanChunks(kItems, NumCpu(), 1.0).count);
}
// Rates use wall time, since the default, the main thread's processor time, would miss work done
// on other threads.
BENCHMARK(BM_ParallelFor)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ParallelForNoParallel(benchmark::State& state) {
  SetNoParallel(true);
  std::vector<int> values(kItems, 0);
  for (auto _ : state) {
    ParallelFor(values, [](int& v) { v += 1; });
    benchmark::ClobberMemory();
  }
  // Restored so that benchmarks run later in this process do not inherit the setting.
  SetNoParallel(false);
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ParallelForNoParallel)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_EngineFloat64(benchmark::State& state) {
  Engine engine(EntitySeed(0, 7));
  // Seeding stays outside the loop, so only the draw is timed, and DoNotOptimize keeps its unused
  // result alive.
  for (auto _ : state) benchmark::DoNotOptimize(engine.Float64());
}
BENCHMARK(BM_EngineFloat64);

void BM_EngineFloat64Safe(benchmark::State& state) {
  Engine engine(EntitySeed(0, 7));
  for (auto _ : state) benchmark::DoNotOptimize(engine.Float64Safe());
}
BENCHMARK(BM_EngineFloat64Safe);

void BM_EngineNormFloat64(benchmark::State& state) {
  Engine engine(EntitySeed(0, 7));
  for (auto _ : state) benchmark::DoNotOptimize(engine.NormFloat64());
}
BENCHMARK(BM_EngineNormFloat64);

}  // namespace
}  // namespace veloria
