// The order the update runs the ordinary persons in: each awake driver once,
// by the work rank of its lane, cut into parts at lane boundaries; and the
// city comes out the same whatever the number of threads (and so of parts).

#include <tbb/global_control.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/parallel_parts.h"
#include "map/lane_manager.h"
#include "driving_town.h"
#include "vehicle_fixture.h"

namespace veloria::person {
namespace {

namespace pb = city::person::v2;

std::vector<pb::Person> Records(const citygen::City& city) {
  return {city.persons.persons().begin(), city.persons.persons().end()};
}

// Where every person is after `steps` steps on `threads` threads, checking
// the update order after each prepare.
using Place = std::tuple<int, int32_t, double, double>;  // status, lane, s, v

std::map<int32_t, Place> RunTown(const citygen::City& city, size_t threads, int steps,
                             int* ordered_max) {
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
  testing::DrivingFixture f;
  f.Build(city.map, Records(city));
  const map::LaneManager& lanes = f.world.network->lanes();
  const map::Lane* first_lane = lanes.Lanes().data();
  const auto past = static_cast<uint32_t>(lanes.Lanes().size());
  auto key = [&](const Person* p) {
    const map::Lane* lane = p->runtime.Lane;
    const bool on_lane = p->runtime.Status == pb::STATUS_DRIVING ||
                         p->runtime.Status == pb::STATUS_WALKING;
    return on_lane && lane != nullptr
               ? lanes.WorkRank(static_cast<size_t>(lane - first_lane))
               : past;
  };
  f.after_prepare = [&] {
    const std::span<Person* const> order = f.persons->UpdateOrder();
    std::vector<uint32_t> keys;
    std::set<const Person*> seen;
    for (const Person* p : order) {
      EXPECT_TRUE(seen.insert(p).second) << "person " << p->ID() << " twice in the order";
      keys.push_back(key(p));
    }
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    for (const Person* p : f.persons->persons()) {
      if (p->runtime.Status == pb::STATUS_DRIVING) {
        EXPECT_TRUE(seen.contains(p)) << "driver " << p->ID() << " not in the order";
      }
    }
    const std::span<const size_t> cuts = f.persons->OrderCuts();
    ASSERT_EQ(cuts.size(), static_cast<size_t>(LoopThreads()) + 1);
    EXPECT_EQ(cuts.front(), 0u);
    EXPECT_EQ(cuts.back(), order.size());
    EXPECT_TRUE(std::is_sorted(cuts.begin(), cuts.end()));
    for (const size_t c : cuts) {
      // A lane's drivers are never split between two parts.
      if (c > 0 && c < keys.size()) {
        EXPECT_LT(keys[c - 1], keys[c]) << "cut at " << c;
      }
    }
    *ordered_max = std::max(*ordered_max, static_cast<int>(order.size()));
  };
  for (int i = 0; i < steps; ++i) f.Step();
  std::map<int32_t, Place> places;
  for (const Person* p : f.persons->persons()) {
    places[p->ID()] = {p->runtime.Status, p->runtime.Lane ? p->runtime.Lane->ID() : -1,
                       p->runtime.S, p->runtime.V};
  }
  return places;
}

TEST(UpdateOrderTest, OrderedByLaneRankAndTheSameCityOnAnyNumberOfThreads) {
  const citygen::City city = testing::DrivingTown(3, 250, 500, 300);
  int ordered_one = 0, ordered_many = 0;
  const std::map<int32_t, Place> one = RunTown(city, 1, 400, &ordered_one);
  const std::map<int32_t, Place> many = RunTown(city, 4, 400, &ordered_many);
  EXPECT_GT(ordered_one, 100);  // the town was busy
  EXPECT_EQ(ordered_one, ordered_many);
  ASSERT_EQ(one.size(), many.size());
  int differ = 0;
  for (const auto& [id, place] : one) {
    if (many.at(id) != place) ++differ;
  }
  EXPECT_EQ(differ, 0) << "of " << one.size() << " persons";
}

}  // namespace
}  // namespace veloria::person
