// Many searches at once while the driving costs change under them: every
// answer is the best route under one whole cost table, never a mix.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "city/routing/v2/routing_service.pb.h"
#include "reference.h"
#include "routing/route_request.h"
#include "routing/router.h"
#include "routing/routing_service.h"
#include "routing_test_util.h"
#include "sync/sidecar.h"

namespace veloria::routing {
namespace {

using namespace testing;
using city::geo::v2::Position;
namespace pb = ::city::routing::v2;

// One writer swaps two cost tables while four readers search. A reader cannot know which table a
// search met, so it prices the returned roads under both and asks that the eta equal one of the
// two. Two roads driven in full add 20 s under A and 50 s under B; a search that mixed the tables
// would add 35 s and match neither.
TEST(ConcurrencyTest, SearchesSeeWholeCostTablesWhileCostsChange) {
  const city::map::v2::Map map = Grid(6, 6);
  const std::unique_ptr<Router> router = MustBuild(map);
  // Table A: every road 10 s; table B: every road 25 s.
  std::vector<Router::RoadCost> table_a, table_b;
  // Both references are set up before the threads start and keep their costs from then on, so the
  // readers share them without a lock.
  ReferenceDriving ref_a(map, {}), ref_b(map, {});
  for (const auto& road : map.roads()) {
    table_a.push_back({road.id(), 10, std::nullopt});
    table_b.push_back({road.id(), 25, std::nullopt});
    ref_a.OverrideRoadCost(road.id(), 10);
    ref_b.OverrideRoadCost(road.id(), 25);
  }
  // Table A goes in before the readers start, because a search under the map's own travel times
  // would match neither reference.
  ASSERT_TRUE(router->SetRoadCosts(table_a).ok());

  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread writer([&] {
    while (!stop.load()) {
      // Table A is in place already, so an even count installs B and an odd one A, and the costs
      // change with each swap.
      ASSERT_TRUE(router->SetRoadCosts(swaps % 2 == 0 ? table_b : table_a).ok());
      ++swaps;
    }
  });
  auto reader = [&](int seed) {
    std::mt19937 rng(seed);
    int answered = 0;
    for (int i = 0; i < 400; ++i) {
      const Position start = LanePos(DrivingLane(map, map.roads(rng() % map.roads_size()).id()), 1);
      const Position end = LanePos(DrivingLane(map, map.roads(rng() % map.roads_size()).id()), 1);
      DrivingRoute route;
      // A search without an answer is passed over here; the count at the end catches the case
      // where too many fail.
      if (!router->SearchDriving(start, end, 0, &route).ok()) continue;
      const double under_a = ref_a.PathCost(route.road_ids, start, end, 0);
      const double under_b = ref_b.PathCost(route.road_ids, start, end, 0);
      // If both tables price the roads alike, both flags are true and the table in force cannot be
      // told, so the checks for the best route are left out.
      const bool is_a = std::abs(under_a - route.eta) < 1e-6;
      const bool is_b = std::abs(under_b - route.eta) < 1e-6;
      EXPECT_TRUE(is_a || is_b) << fmt::format("eta {} is neither {} nor {}", route.eta, under_a,
                                               under_b);
      // And it is the best route under that table.
      if (is_a && !is_b) EXPECT_NEAR(route.eta, ref_a.Route(start, end, 0), 1e-6);
      if (is_b && !is_a) EXPECT_NEAR(route.eta, ref_b.Route(start, end, 0), 1e-6);
      ++answered;
    }
    return answered;
  };
  std::vector<std::future<int>> readers;
  for (int seed = 1; seed <= 4; ++seed)
    readers.push_back(std::async(std::launch::async, reader, seed));
  int answered = 0;
  // The readers are waited for before the stop flag is set, so the costs keep changing for as long
  // as any search runs.
  for (auto& r : readers) answered += r.get();
  stop = true;
  // The writer uses locals by reference, and destroying a thread that is still joinable ends the
  // process, so it has to be joined here.
  writer.join();
  // The four readers make 1600 searches in all; the two floors keep the test from passing with few
  // answers or few swaps.
  EXPECT_GT(answered, 1000);
  EXPECT_GT(swaps.load(), 10) << "the costs hardly changed during the searches";
}

// The in-process router answers on background tasks: every completion runs
// once, before its signal, whatever the kind of route.
TEST(ConcurrencyTest, LocalRouterAnswersOnBackgroundTasks) {
  const city::map::v2::Map map = Grid(5, 5);
  auto router = std::shared_ptr<const Router>(MustBuild(map).release());
  std::atomic<int> completed{0};
  std::vector<std::shared_future<void>> signals;
  // Sized up front so that a completion writes its own element, without a lock and without the
  // vector moving under the others.
  std::vector<pb::GetRouteResponse> responses(300);
  {
    LocalRouter local(router);
    for (int i = 0; i < 300; ++i) {
      pb::GetRouteRequest request;
      request.set_type(i % 2 == 0 ? pb::ROUTE_TYPE_DRIVING : pb::ROUTE_TYPE_WALKING);
      *request.mutable_start() = AoiPos(map.aois(i % map.aois_size()).id());
      *request.mutable_end() = AoiPos(map.aois((7 * i + 3) % map.aois_size()).id());
      // The index is captured by value, since the loop has moved on by the time the task runs.
      signals.push_back(local.GetRoute(request, [&, i](const pb::GetRouteResponse& response) {
        responses[i] = response;
        ++completed;
      }));
    }
    for (auto& s : signals) s.wait();
    // A total of 300, together with a filled response at each index below, shows that no
    // completion was skipped or run twice.
    EXPECT_EQ(completed.load(), 300);
    for (int i = 0; i < 300; ++i) {
      ASSERT_EQ(responses[i].journeys_size(), 1) << i;
      EXPECT_EQ(responses[i].journeys(0).type(),
                i % 2 == 0 ? pb::JOURNEY_TYPE_DRIVING : pb::JOURNEY_TYPE_WALKING);
      // The same answer as asking synchronously.
      pb::GetRouteRequest again;
      again.set_type(i % 2 == 0 ? pb::ROUTE_TYPE_DRIVING : pb::ROUTE_TYPE_WALKING);
      *again.mutable_start() = AoiPos(map.aois(i % map.aois_size()).id());
      *again.mutable_end() = AoiPos(map.aois((7 * i + 3) % map.aois_size()).id());
      EXPECT_EQ(local.GetRouteSync(again).SerializeAsString(), responses[i].SerializeAsString());
    }
  }
}

// A remote router in front of the routing service answers what the
// in-process router answers, also many at once.
TEST(ConcurrencyTest, RemoteRouterAnswersLikeTheLocalOne) {
  const city::map::v2::Map map = Grid(4, 4);
  std::shared_ptr<Router> router(MustBuild(map).release());
  sync::Sidecar sidecar("router", "127.0.0.1:0", "");
  sidecar.Register(MakeRoutingService(router), {.no_lock = true});
  // Serving holds its thread until the sidecar is closed, so it runs beside the test. Port 0 in
  // the address lets the system choose a free port, which the next call returns.
  auto serving = std::async(std::launch::async, [&] { sidecar.Serve(); });
  const int port = sidecar.WaitServing();
  {
    std::unique_ptr<IRouter> remote = NewRouter(fmt::format("127.0.0.1:{}", port), router);
    std::unique_ptr<IRouter> local = NewRouter("", router);
    std::vector<pb::GetRouteRequest> requests;
    for (int i = 0; i < 60; ++i) {
      pb::GetRouteRequest& request = requests.emplace_back();
      request.set_type(i % 3 == 0 ? pb::ROUTE_TYPE_WALKING : pb::ROUTE_TYPE_DRIVING);
      *request.mutable_start() = AoiPos(map.aois(i % map.aois_size()).id());
      *request.mutable_end() = AoiPos(map.aois((5 * i + 1) % map.aois_size()).id());
      request.set_time(100 * i);
    }
    std::vector<pb::GetRouteResponse> answers(requests.size());
    std::vector<std::shared_future<void>> signals;
    for (size_t i = 0; i < requests.size(); ++i) {
      signals.push_back(remote->GetRoute(
          requests[i], [&, i](const pb::GetRouteResponse& response) { answers[i] = response; }));
    }
    for (auto& s : signals) s.wait();
    for (size_t i = 0; i < requests.size(); ++i) {
      // Checked apart from the comparison, as two empty answers would also be equal.
      EXPECT_GT(answers[i].journeys_size(), 0) << i;
      EXPECT_EQ(answers[i].SerializeAsString(),
                local->GetRouteSync(requests[i]).SerializeAsString())
          << i;
    }
  }
  // Closing comes before the wait, which would otherwise not end. The routers' scope has ended by
  // now, so the remote one is gone before its server.
  sidecar.Close();
  serving.wait();
}

}  // namespace
}  // namespace veloria::routing
