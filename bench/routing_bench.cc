// Route searches on a generated 30 x 30 grid city (junctions 200 m apart,
// two lanes each way, an AOI beside every road): driving, walking and public
// transport between random AOIs, at one and two threads. Each search is one
// item; items_per_second is queries per second over all threads.
//
// Public transport: bus lines along every fifth row and column in both
// directions (30 s between stops) and a subway along the middle row, zones
// of 600 m.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "base/log.h"
#include "city/routing/v2/routing_service.pb.h"
#include "routing/route_request.h"
#include "routing/router.h"
#include "tools/citygen/grid_city.h"
#include "transit_city.h"

namespace veloria::routing {
namespace {

namespace pb = ::city::routing::v2;
constexpr int kSize = 30;
constexpr int kPairs = 4096;

const Router& City() {
  static const std::unique_ptr<Router> router = [] {
    SetLogLevel(LogLevel::kWarning);
    testing::TransitCity city(kSize, kSize, 600);
    for (int k = 2; k < kSize; k += 5) {
      std::vector<std::pair<int, int>> row, column;
      for (int i = 0; i < kSize; ++i) {
        row.push_back({k, i});
        column.push_back({i, k});
      }
      auto reversed = [](std::vector<std::pair<int, int>> v) {
        std::reverse(v.begin(), v.end());
        return v;
      };
      const int32_t id = 10 * k;
      city.AddLine(id + 1, "row" + std::to_string(k), city::map::v2::SUBLINE_TYPE_BUS,
                   city.StationsAlong(row), 30);
      city.AddLine(id + 2, "row" + std::to_string(k), city::map::v2::SUBLINE_TYPE_BUS,
                   city.StationsAlong(reversed(row)), 30);
      city.AddLine(id + 3, "col" + std::to_string(k), city::map::v2::SUBLINE_TYPE_BUS,
                   city.StationsAlong(column), 30);
      city.AddLine(id + 4, "col" + std::to_string(k), city::map::v2::SUBLINE_TYPE_BUS,
                   city.StationsAlong(reversed(column)), 30);
    }
    std::vector<std::pair<int, int>> middle;
    for (int i = 0; i < kSize; ++i) middle.push_back({kSize / 2, i});
    city.AddLine(1000, "subway", city::map::v2::SUBLINE_TYPE_SUBWAY, city.StationsAlong(middle),
                 40);
    Result<std::unique_ptr<Router>> built = Router::New(city.map(), {});
    if (!built.ok()) Panic(built.error());
    return std::move(*built);
  }();
  return *router;
}

// Random AOI pairs, the same for every run.
const std::vector<pb::GetRouteRequest>& Requests(pb::RouteType type) {
  static std::map<pb::RouteType, std::vector<pb::GetRouteRequest>> cache;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  auto& requests = cache[type];
  if (requests.empty()) {
    std::mt19937 rng(2024);
    const auto aois = City().AoiIds();
    for (int i = 0; i < kPairs; ++i) {
      pb::GetRouteRequest& r = requests.emplace_back();
      r.set_type(type);
      r.mutable_start()->mutable_aoi_position()->set_aoi_id(aois[rng() % aois.size()]);
      r.mutable_end()->mutable_aoi_position()->set_aoi_id(aois[rng() % aois.size()]);
      r.set_time(8 * 3600 + rng() % 3600);
    }
  }
  return requests;
}

void Run(benchmark::State& state, pb::RouteType type) {
  const Router& router = City();
  const auto& requests = Requests(type);
  size_t i = state.thread_index() * 997;
  int64_t found = 0;
  pb::GetRouteResponse response;
  for (auto _ : state) {
    const SearchStatus status = AnswerRoute(router, requests[i++ % requests.size()], &response);
    found += status.ok();
    benchmark::DoNotOptimize(response);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["found"] = benchmark::Counter(static_cast<double>(found) / state.iterations(),
                                               benchmark::Counter::kAvgThreads);
}

void BM_Driving(benchmark::State& state) { Run(state, pb::ROUTE_TYPE_DRIVING); }
void BM_Walking(benchmark::State& state) { Run(state, pb::ROUTE_TYPE_WALKING); }
void BM_Transit(benchmark::State& state) { Run(state, pb::ROUTE_TYPE_BUS_SUBWAY); }

BENCHMARK(BM_Driving)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_Walking)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_Transit)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace
}  // namespace veloria::routing
