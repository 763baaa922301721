// The road network of a 30 x 30 grid city (two lanes each way, sidewalks,
// crosswalks, generated signal phases, one AOI per road) without persons:
// how long building it takes and what it holds in memory, and what one step
// (prepare plus update of lanes, signals and AOIs) costs.
//
//   build/bin/road_network_bench

#include <benchmark/benchmark.h>

#include <string>

#include "base/allocator.h"
#include "bench_context.h"
#include "map/junction_manager.h"
#include "map/lane_manager.h"
#include "map/road_network.h"
#include "tools/citygen/grid_city.h"

namespace veloria {
namespace {

using bench::BenchContext;

const city::map::v2::Map& GridCity() {
  static const city::map::v2::Map map = [] {
    citygen::GridCityOptions options;
    options.rows = 30;
    options.cols = 30;
    return citygen::MakeGridCity(options);
  }();
  return map;
}


void BM_RoadNetworkInit(benchmark::State& state) {
  const city::map::v2::Map& map = GridCity();
  BenchContext ctx;
  for (auto _ : state) {
    state.PauseTiming();
    auto network = std::make_unique<map::RoadNetwork>(&ctx);
    state.ResumeTiming();
    network->Init(map);
    state.PauseTiming();
    network.reset();
    state.ResumeTiming();
  }
  state.counters["lanes"] = map.lanes_size();
  state.counters["junctions"] = map.junctions_size();
  state.counters["aois"] = map.aois_size();
}

void BM_RoadNetworkStep(benchmark::State& state) {
  BenchContext ctx;
  const city::map::v2::Map& map = GridCity();
  const double before = double(HeapBytesInUse());
  map::RoadNetwork network(&ctx);
  network.Init(map);
  state.counters["network_MiB"] = (double(HeapBytesInUse()) - before) / (1 << 20);
  state.counters["map_records_MiB"] = double(map.ByteSizeLong()) / (1 << 20);
  for (auto _ : state) {
    network.PrepareLanesAndLights();
    network.PrepareAois();
    network.Update(ctx.clock().DT);
  }
  state.counters["lanes"] = double(network.lanes().Lanes().size());
}
BENCHMARK(BM_RoadNetworkStep)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoadNetworkInit)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace veloria
