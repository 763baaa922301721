// Walking searches against the reference Dijkstra, and the shapes of walks
// on small hand-made maps.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "reference.h"
#include "routing/router.h"
#include "routing_test_util.h"

namespace veloria::routing {
namespace {

using ::testing::ElementsAre;
using namespace testing;
using city::geo::v2::Position;
using city::routing::v2::MOVING_DIRECTION_BACKWARD;
using city::routing::v2::MOVING_DIRECTION_FORWARD;

// Tests scale this by the larger of 1 and the wanted time, so walks of under a second still get
// 1e-6 s of slack.
constexpr double kTolerance = 1e-6;

// Walks the segments from `start` to `end` and returns the time taken, or
// +inf when the segments do not make a walk between the two: a segment that
// does not begin where the last one ended, or a last one that walks away
// from the end.
double WalkCost(const ReferenceWalking& ref, const std::vector<WalkingSegment>& segments,
                const Position& start, const Position& end) {
  if (segments.empty()) return kInfinity;
  // Where a position lies on the given lane, in metres along it. An AOI lies at its first listed
  // gate on that lane; a lane position counts only on its own lane. Without a value, the walk
  // cannot begin or end there.
  auto place_s = [&](const Position& p, int32_t lane) -> std::optional<double> {
    if (p.has_aoi_position()) {
      for (const auto& [gate_lane, s] : ref.Gates(p.aoi_position().aoi_id())) {
        if (gate_lane == lane) return s;
      }
      return std::nullopt;
    }
    if (p.lane_position().lane_id() != lane) return std::nullopt;
    return p.lane_position().s();
  };
  // Passing between an AOI and its gate costs 0.1 s at either end of the walk.
  double total = (start.has_aoi_position() ? 0.1 : 0) + (end.has_aoi_position() ? 0.1 : 0);
  // From here on, `s` is the point where the current segment is entered.
  std::optional<double> s = place_s(start, segments.front().lane_id);
  if (!s) return kInfinity;
  for (size_t i = 0; i < segments.size(); ++i) {
    const WalkingSegment& seg = segments[i];
    const double length = ref.Length(seg.lane_id);
    const bool forward = seg.direction == MOVING_DIRECTION_FORWARD;
    // Every segment but the last runs to the end of its lane in the walking direction: the full
    // length forward, 0 backward.
    double to = forward ? length : 0;
    if (i + 1 == segments.size()) {
      std::optional<double> end_s = place_s(end, seg.lane_id);
      if (!end_s) return kInfinity;
      // The last segment may stop short, but its end must lie ahead. Walking forward from 30 to an
      // end at 10 gives infinity; the 1e-9 only absorbs rounding, so an end right at the entry
      // point passes.
      if (forward ? *end_s < *s - 1e-9 : *end_s > *s + 1e-9) return kInfinity;
      to = *end_s;
    } else {
      const WalkingSegment& next = segments[i + 1];
      // Place takes 0 for a lane's start and 1 for its end. The side this segment leaves by must
      // be the same place as the side the next one is entered by, or the segments do not connect.
      const size_t exit = ref.Place(*ref.LaneIndex(seg.lane_id), forward ? 1 : 0);
      const bool next_forward = next.direction == MOVING_DIRECTION_FORWARD;
      if (ref.Place(*ref.LaneIndex(next.lane_id), next_forward ? 0 : 1) != exit) return kInfinity;
    }
    total += std::abs(to - *s) / 1.1;
    if (i + 1 < segments.size()) {
      // The next lane is entered at 0 when walked forward and at its full length when walked
      // backward.
      s = segments[i + 1].direction == MOVING_DIRECTION_FORWARD
              ? 0
              : ref.Length(segments[i + 1].lane_id);
    }
  }
  return total;
}

TEST(WalkingTest, MatchesReferenceOnRandomWalks) {
  const city::map::v2::Map map = Grid(5, 5);
  const std::unique_ptr<Router> router = MustBuild(map);
  const ReferenceWalking reference(map);
  std::vector<const city::map::v2::Lane*> walking;
  for (const auto& lane : map.lanes()) {
    if (lane.type() == city::map::v2::LANE_TYPE_WALKING) walking.push_back(&lane);
  }
  std::mt19937 rng(3);
  auto random_end = [&]() {
    // About a third of the ends are AOIs, which gives walks of all four pairings of AOI and lane.
    if (rng() % 3 == 0) return AoiPos(map.aois(rng() % map.aois_size()).id());
    const auto* lane = walking[rng() % walking.size()];
    // Now and then exactly at an end of the lane.
    const int kind = rng() % 5;
    const double s = kind == 0 ? 0
                     : kind == 1
                         ? PolylineLength(*lane)
                         : std::uniform_real_distribution<double>(0, PolylineLength(*lane))(rng);
    return LanePos(lane->id(), s);
  };
  for (int i = 0; i < 300; ++i) {
    const Position start = random_end();
    const Position end = random_end();
    SCOPED_TRACE(fmt::format("{} -> {}", start.ShortDebugString(), end.ShortDebugString()));
    const double want = reference.Route(start, end);
    WalkingRoute route;
    const SearchStatus status = router->SearchWalking(start, end, 0, &route);
    // The router must agree that there is no way, and there is no route to price.
    if (std::isinf(want)) {
      EXPECT_EQ(status.code, SearchCode::kNoPath);
      continue;
    }
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_NEAR(route.eta, want, kTolerance * std::max(1.0, want));
    // The time alone could be right while the segments are wrong. WalkCost prices them
    // independently and returns infinity for a broken walk, which fails here.
    EXPECT_NEAR(WalkCost(reference, route.segments, start, end), route.eta,
                kTolerance * std::max(1.0, want));
  }
}

// Two sidewalks end to end, A then B, and an AOI with a gate on each of two
// further lanes C and D that touch nothing else.
city::map::v2::Map LineMap() {
  city::map::v2::Map map;
  auto add_lane = [&](int32_t id, double x0, double x1, double y) {
    auto* lane = map.add_lanes();
    lane->set_id(id);
    lane->set_type(city::map::v2::LANE_TYPE_WALKING);
    lane->set_parent_id(200'000'000);
    // The expected times below divide by 1.1, not by this lane speed.
    lane->set_max_speed(1.3);
    for (double x : {x0, x1}) {
      auto* node = lane->mutable_center_line()->add_nodes();
      node->set_x(x);
      node->set_y(y);
    }
    return lane;
  };
  auto* a = add_lane(1, 0, 100, 0);
  auto* b = add_lane(2, 100, 200, 0);
  // A ends at x = 100, where B begins. The link is entered on both lanes: A joins B at its head, B
  // joins A at its tail.
  auto* succ = a->add_successors();
  succ->set_id(2);
  succ->set_type(city::map::v2::LANE_CONNECTION_TYPE_HEAD);
  auto* pred = b->add_predecessors();
  pred->set_id(1);
  pred->set_type(city::map::v2::LANE_CONNECTION_TYPE_TAIL);
  // These two get no connections, so the AOI's gates are all they have in common.
  add_lane(3, 0, 100, 50);
  add_lane(4, 0, 100, 60);
  auto* road = map.add_roads();
  road->set_id(200'000'000);
  for (int32_t id : {1, 2, 3, 4}) road->add_lane_ids(id);
  auto* aoi = map.add_aois();
  aoi->set_id(500'000'000);
  for (int32_t lane : {3, 4}) {
    auto* gate = aoi->add_walking_positions();
    gate->set_lane_id(lane);
    // Halfway along the 100 m lane, so a walk between the gate and either end of the lane is 50 m.
    gate->set_s(50);
  }
  auto* corner = aoi->add_positions();
  corner->set_x(50);
  corner->set_y(55);
  return map;
}

TEST(WalkingTest, ShapesOfWalks) {
  const city::map::v2::Map map = LineMap();
  const std::unique_ptr<Router> router = MustBuild(map);
  struct Case {
    const char* name;
    Position start;
    Position end;
    std::vector<WalkingSegment> segments;
    double eta;
  };
  // Times are metres over 1.1, plus 0.1 s for an AOI end. From 10 on lane 1 to 90 on lane 2 is 90
  // + 90 = 180 m. A walk ending at 0 on lane 2 keeps a last segment of no length there, so it
  // costs just the 100 m of lane 1. For the AOI, the lane at the other end settles which gate is
  // used.
  const Case cases[] = {
      {"lanes meeting end to end share a node",
       LanePos(1, 10),
       LanePos(2, 90),
       {{1, MOVING_DIRECTION_FORWARD}, {2, MOVING_DIRECTION_FORWARD}},
       180 / 1.1},
      {"and back",
       LanePos(2, 90),
       LanePos(1, 10),
       {{2, MOVING_DIRECTION_BACKWARD}, {1, MOVING_DIRECTION_BACKWARD}},
       180 / 1.1},
      {"forward on one stretch of a lane",
       LanePos(1, 10),
       LanePos(1, 30),
       {{1, MOVING_DIRECTION_FORWARD}},
       20 / 1.1},
      {"backward on one stretch of a lane",
       LanePos(1, 30),
       LanePos(1, 10),
       {{1, MOVING_DIRECTION_BACKWARD}},
       20 / 1.1},
      {"from the very start of a lane",
       LanePos(1, 0),
       LanePos(2, 0),
       {{1, MOVING_DIRECTION_FORWARD}, {2, MOVING_DIRECTION_FORWARD}},
       100 / 1.1},
      {"out of an AOI",
       AoiPos(500'000'000),
       LanePos(3, 0),
       {{3, MOVING_DIRECTION_BACKWARD}},
       0.1 + 50 / 1.1},
      {"into an AOI",
       LanePos(4, 100),
       AoiPos(500'000'000),
       {{4, MOVING_DIRECTION_BACKWARD}},
       0.1 + 50 / 1.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WalkingRoute route;
    const SearchStatus status = router->SearchWalking(c.start, c.end, 0, &route);
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(route.segments, c.segments);
    EXPECT_NEAR(route.eta, c.eta, 1e-9);
  }
}

TEST(WalkingTest, AoisAreNeverWalkedThrough) {
  const city::map::v2::Map map = LineMap();
  const std::unique_ptr<Router> router = MustBuild(map);
  // Lanes 3 and 4 meet only at the AOI's two gates.
  WalkingRoute route;
  EXPECT_EQ(router->SearchWalking(LanePos(3, 0), LanePos(4, 0), 0, &route).code,
            SearchCode::kNoPath);
  // A search without a way must leave an empty route with infinite time, so that nobody can take
  // it for a walk of no length.
  EXPECT_TRUE(route.segments.empty());
  EXPECT_TRUE(std::isinf(route.eta));
}

TEST(WalkingTest, PositionsAWalkCannotUse) {
  const city::map::v2::Map map = Grid(3, 3);
  const std::unique_ptr<Router> router = MustBuild(map);
  const int32_t driving = DrivingLane(map, map.roads(0).id());
  struct Case {
    const char* name;
    Position start;
    SearchCode code;
  };
  // Ids that the map lacks give kNotFound; a lane of the wrong type or a position with nothing set
  // gives kInvalid. The end is an AOI of the map in each case, so the code must come from the
  // start.
  for (const Case& c : {Case{"driving lane", LanePos(driving, 3), SearchCode::kInvalid},
                        Case{"unknown lane", LanePos(99999, 3), SearchCode::kNotFound},
                        Case{"unknown AOI", AoiPos(1), SearchCode::kNotFound},
                        Case{"nothing", Position(), SearchCode::kInvalid}}) {
    SCOPED_TRACE(c.name);
    WalkingRoute route;
    EXPECT_EQ(router->SearchWalking(c.start, AoiPos(map.aois(0).id()), 0, &route).code, c.code);
  }
}

}  // namespace
}  // namespace veloria::routing
