// Driving searches against the reference Dijkstra on generated grid cities:
// the same cost, and a road list that is drivable and costs what it claims.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "city/routing/v2/routing_service.pb.h"
#include "reference.h"
#include "routing/route_request.h"
#include "routing/router.h"
#include "routing_test_util.h"

namespace veloria::routing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using namespace testing;

namespace pb = ::city::routing::v2;
using city::geo::v2::Position;

// Used as it stands for single costs; the comparison helper scales it with costs above 1 s, so an
// eta of 500 s may differ by 0.0005 s.
constexpr double kTolerance = 1e-6;

// Random trip ends: road lanes at random places, and AOIs.
std::vector<Position> RandomEnds(const city::map::v2::Map& map, std::mt19937& rng, int count) {
  // The pointers refer into the caller's map, which stays unchanged while they are in use.
  std::vector<const city::map::v2::Lane*> road_lanes;
  for (const auto& lane : map.lanes()) {
    // Lanes with a parent id from the split upwards belong to junctions. They are left out because
    // the router rejects a junction lane as a trip end.
    if (lane.type() == city::map::v2::LANE_TYPE_DRIVING && lane.parent_id() < kRoadJunctionSplit) {
      road_lanes.push_back(&lane);
    }
  }
  std::vector<Position> ends;
  for (int i = 0; i < count; ++i) {
    // About a third of the ends are AOIs. The map needs at least one AOI and one driving road
    // lane, since both counts serve as divisors.
    if (rng() % 3 == 0) {
      ends.push_back(AoiPos(map.aois(rng() % map.aois_size()).id()));
    } else {
      const auto* lane = road_lanes[rng() % road_lanes.size()];
      ends.push_back(LanePos(
          lane->id(), std::uniform_real_distribution<double>(0, PolylineLength(*lane))(rng)));
    }
  }
  return ends;
}

// Takes the ends in pairs, 0 to 1, 2 to 3 and so on, so 400 ends make 200 trips and an odd last
// one is ignored. The eta is checked against the reference's best cost, and the returned roads are
// then priced on their own, which catches a right eta given with a wrong road list.
void ExpectMatchesReference(const Router& router, const ReferenceDriving& reference,
                            const std::vector<Position>& ends, double time) {
  for (size_t i = 0; i + 1 < ends.size(); i += 2) {
    SCOPED_TRACE(fmt::format("{} -> {} at {}", ends[i].ShortDebugString(),
                             ends[i + 1].ShortDebugString(), time));
    const double want = reference.Route(ends[i], ends[i + 1], time);
    DrivingRoute route;
    const SearchStatus status = router.SearchDriving(ends[i], ends[i + 1], time, &route);
    // The reference reports an unreachable end as an infinite cost; the router has to say so with
    // its code, and there is no route to compare.
    if (std::isinf(want)) {
      EXPECT_EQ(status.code, SearchCode::kNoPath);
      continue;
    }
    // A failure here leaves this helper, not the calling test: the remaining pairs are skipped,
    // but the caller goes on, for example with its next time of day.
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_NEAR(route.eta, want, kTolerance * std::max(1.0, want));
    EXPECT_NEAR(reference.PathCost(route.road_ids, ends[i], ends[i + 1], time), route.eta,
                kTolerance * std::max(1.0, want))
        << fmt::format("roads {}", fmt::join(route.road_ids, ","));
    for (int32_t id : route.road_ids) EXPECT_LT(id, 300'000'000) << "not a road id";
  }
}

TEST(DrivingTest, MatchesReferenceOnRandomTrips) {
  const city::map::v2::Map map = Grid(6, 7);
  const std::unique_ptr<Router> router = MustBuild(map);
  const ReferenceDriving reference(map, {});
  std::mt19937 rng(7);
  ExpectMatchesReference(*router, reference, RandomEnds(map, rng, 400), 8 * 3600);
}

// Lane speed profiles make costs change over the day; the answer follows the
// slice of each moment of the trip.
TEST(DrivingTest, MatchesReferenceWithSpeedProfiles) {
  const city::map::v2::Map map = Grid(5, 5);
  pb::RoadStatuses statuses;
  std::mt19937 rng(11);
  for (const auto& lane : map.lanes()) {
    // The draw is made for driving lanes alone, those in junctions included. About half of them
    // get a profile; the rest keep the speed of the map, so both kinds mix within one trip.
    if (lane.type() != city::map::v2::LANE_TYPE_DRIVING || rng() % 2 == 0) continue;
    pb::RoadStatus* status = statuses.add_road_statuses();
    status->set_id(lane.id());
    // A day of 86400 s in slices of 300 s gives 288 speeds.
    for (int slice = 0; slice < 288; ++slice) {
      status->add_speed(std::uniform_real_distribution<double>(1, 14)(rng));
    }
  }
  const std::unique_ptr<Router> router = MustBuild(map, statuses);
  const ReferenceDriving reference(map, statuses);
  const std::vector<Position> ends = RandomEnds(map, rng, 200);
  // The times sit near slice edges so that trips cross them: 299 is one second before slice 1,
  // 25450 lies in slice 84 with 50 s left, and 86399 is the last second of the day, so the trip
  // runs past the end of the table.
  for (double time : {0.0, 299.0, 7 * 3600.0 + 250, 86399.0}) {
    ExpectMatchesReference(*router, reference, ends, time);
  }
}

TEST(DrivingTest, SameRoadForwardNeedsNoSearchBackwardGoesRound) {
  const city::map::v2::Map map = Grid(3, 3);
  const std::unique_ptr<Router> router = MustBuild(map);
  const int32_t road = map.roads(0).id();
  const int32_t lane = DrivingLane(map, road);

  DrivingRoute forward;
  ASSERT_TRUE(router->SearchDriving(LanePos(lane, 10), LanePos(lane, 110), 0, &forward).ok());
  EXPECT_THAT(forward.road_ids, ElementsAre(road));
  // The trip covers 100 m of the road, so 6 s corresponds to about 16.67 m/s.
  EXPECT_DOUBLE_EQ(forward.eta, 6);

  DrivingRoute back;
  ASSERT_TRUE(router->SearchDriving(LanePos(lane, 110), LanePos(lane, 10), 0, &back).ok());
  // A car cannot turn back within its road: it leaves at the end and comes in again at the start.
  // The road is therefore listed twice, with at least one other between.
  ASSERT_GE(back.road_ids.size(), 3u);
  EXPECT_EQ(back.road_ids.front(), road);
  EXPECT_EQ(back.road_ids.back(), road);
}

TEST(DrivingTest, AoiTripsListTheRoadsOfTheirGates) {
  const city::map::v2::Map map = Grid(4, 4);
  const std::unique_ptr<Router> router = MustBuild(map);
  const ReferenceDriving reference(map, {});
  const int32_t from = map.aois(3).id();
  const int32_t to = map.aois(17).id();
  DrivingRoute route;
  ASSERT_TRUE(router->SearchDriving(AoiPos(from), AoiPos(to), 0, &route).ok());
  // Comparing with the first gate holds as long as the route uses the first gate the reference
  // lists for these two AOIs.
  EXPECT_EQ(route.road_ids.front(), reference.Gates(from).front().road);
  EXPECT_EQ(route.road_ids.back(), reference.Gates(to).front().road);
  for (int32_t id : route.road_ids) EXPECT_LT(id, 500'000'000);
}

// Through the middle junction of a 3 x 3 grid from one arm to each other arm:
// the trip from the end of the incoming road to the start of the outgoing one
// costs exactly the turn's penalty plus its junction lane's time.
TEST(DrivingTest, TurnPenaltiesApply) {
  const city::map::v2::Map map = Grid(3, 3);
  const std::unique_ptr<Router> router = MustBuild(map);
  const auto& junction = map.junctions(4);  // the middle one
  // The arm of the first lane group serves as the way in; the loops below then pick this arm's
  // groups by turn.
  const int32_t in_road = junction.driving_lane_groups(0).in_road_id();
  struct Case {
    city::map::v2::LaneTurn turn;
    double penalty;
  };
  int checked = 0;
  for (const Case& c :
       {Case{city::map::v2::LANE_TURN_STRAIGHT, 15}, Case{city::map::v2::LANE_TURN_LEFT, 60},
        Case{city::map::v2::LANE_TURN_RIGHT, 5}}) {
    for (const auto& group : junction.driving_lane_groups()) {
      if (group.in_road_id() != in_road || group.turn() != c.turn) continue;
      SCOPED_TRACE(city::map::v2::LaneTurn_Name(c.turn));
      // A group may hold several parallel lanes, and the search is free to take the quickest. A
      // straight lane of 30 m at 15 m/s, for instance, would cost 15 + 2 = 17 s.
      double quickest = kInfinity;
      for (int32_t id : group.lane_ids()) {
        const auto& lane = LaneOf(map, id);
        quickest = std::min(quickest, c.penalty + PolylineLength(lane) / lane.max_speed());
      }
      const int32_t in_lane = DrivingLane(map, in_road);
      DrivingRoute route;
      // The trip starts 1 m before the end of the incoming road and stops 1 m into the next. The
      // expected eta holds no time for these two metres, and the tolerance of 1e-9 would show it
      // if they were charged.
      ASSERT_TRUE(router
                      ->SearchDriving(LanePos(in_lane, PolylineLength(LaneOf(map, in_lane)) - 1),
                                      LanePos(DrivingLane(map, group.out_road_id()), 1), 0, &route)
                      .ok());
      EXPECT_THAT(route.road_ids, ElementsAre(in_road, group.out_road_id()));
      EXPECT_NEAR(route.eta, quickest, 1e-9);
      ++checked;
    }
  }
  // Shows that the arm had one group for each of the three turns; without it, a turn missing from
  // the map would pass unnoticed.
  EXPECT_EQ(checked, 3);
}

// A road slowed (or stopped) between 08:00 and 10:00 is used at 07:00 and
// avoided at 09:00; a profile of the wrong length is not used at all.
TEST(DrivingTest, SpeedProfilesChangeTheRouteByTimeOfDay) {
  const city::map::v2::Map map = Grid(4, 4);
  // This router has no profiles and serves to find a road that the trip uses by default.
  const std::unique_ptr<Router> free_flow = MustBuild(map);
  const Position start = LanePos(DrivingLane(map, map.roads(0).id()), 5);
  const Position end = LanePos(DrivingLane(map, map.roads(40).id()), 5);
  DrivingRoute base;
  ASSERT_TRUE(free_flow->SearchDriving(start, end, 7 * 3600, &base).ok());
  ASSERT_GE(base.road_ids.size(), 3u);
  // With three or more roads this index is neither the first nor the last (3 gives 1, 4 gives 2).
  // The end roads would not do, since the trip cannot avoid them.
  const int32_t middle = base.road_ids[base.road_ids.size() / 2];

  struct Case {
    const char* name;
    double jam_speed;
    int values;
    bool avoided_at_nine;
  };
  // The third case has the same stop as the second but is one value short of 288, so the route at
  // 09:00 has to stay as it was.
  for (const Case& c : {Case{"slow", 0.5, 288, true}, Case{"stopped", 0, 288, true},
                        Case{"287 values", 0, 287, false}}) {
    SCOPED_TRACE(c.name);
    pb::RoadStatuses statuses;
    for (const auto& road : map.roads()) {
      if (road.id() != middle) continue;
      for (int32_t id : road.lane_ids()) {
        pb::RoadStatus* status = statuses.add_road_statuses();
        status->set_id(id);
        for (int slice = 0; slice < c.values; ++slice) {
          // Slice 96 starts at 96 * 300 = 28800 s, which is 08:00, and slice 120 at 36000 s, which
          // is 10:00; the end is exclusive.
          status->add_speed(slice >= 96 && slice < 120 ? c.jam_speed : 13.89);
        }
      }
    }
    // Profiles are handed over when a router is built, so each case builds its own, and a
    // reference from the same records.
    const std::unique_ptr<Router> router = MustBuild(map, statuses);
    const ReferenceDriving reference(map, statuses);
    DrivingRoute seven, nine;
    ASSERT_TRUE(router->SearchDriving(start, end, 7 * 3600, &seven).ok());
    ASSERT_TRUE(router->SearchDriving(start, end, 9 * 3600, &nine).ok());
    EXPECT_THAT(seven.road_ids, Contains(middle));
    if (c.avoided_at_nine) {
      EXPECT_THAT(nine.road_ids, Not(Contains(middle)));
    } else {
      EXPECT_THAT(nine.road_ids, Contains(middle));
    }
    // Avoiding the road is not enough: the detour must also be the cheapest one, and the untouched
    // morning trip must keep its best cost.
    EXPECT_NEAR(nine.eta, reference.Route(start, end, 9 * 3600), kTolerance);
    EXPECT_NEAR(seven.eta, reference.Route(start, end, 7 * 3600), kTolerance);
  }
}

TEST(DrivingTest, RoadCostsSetFromOutsideRedirectTrips) {
  const city::map::v2::Map map = Grid(4, 4);
  const std::unique_ptr<Router> router = MustBuild(map);
  ReferenceDriving reference(map, {});
  const Position start = LanePos(DrivingLane(map, map.roads(2).id()), 5);
  const Position end = LanePos(DrivingLane(map, map.roads(37).id()), 5);
  DrivingRoute before;
  ASSERT_TRUE(router->SearchDriving(start, end, 0, &before).ok());
  const int32_t middle = before.road_ids[before.road_ids.size() / 2];

  // Without a time the cost goes into all slices of the day, which the read at an arbitrary 12345
  // s samples. The reference gets the same override, or its best route would still use the road.
  ASSERT_TRUE(router->SetRoadCost(middle, 5000, std::nullopt).ok());
  reference.OverrideRoadCost(middle, 5000);
  EXPECT_DOUBLE_EQ(*router->GetRoadCost(middle, 12345), 5000);
  DrivingRoute after;
  ASSERT_TRUE(router->SearchDriving(start, end, 0, &after).ok());
  EXPECT_THAT(after.road_ids, Not(Contains(middle)));
  EXPECT_NEAR(after.eta, reference.Route(start, end, 0), kTolerance);

  // One slice only: 09:00 is slice 108; the other slices keep 5000.
  ASSERT_TRUE(router->SetRoadCost(middle, 1, 9 * 3600 + 10).ok());
  // Second 32410 was written and 32400 is read: both fall into slice 108. Second 32399 is the last
  // of slice 107 and keeps the old cost.
  EXPECT_DOUBLE_EQ(*router->GetRoadCost(middle, 9 * 3600), 1);
  EXPECT_DOUBLE_EQ(*router->GetRoadCost(middle, 9 * 3600 - 1), 5000);
  // Times beyond the day use its last slice, negative ones the first.
  ASSERT_TRUE(router->SetRoadCost(middle, 7, 90000).ok());
  // The last slice, 287, starts at 287 * 300 = 86100 s, so this read meets the value written for
  // 90000.
  EXPECT_DOUBLE_EQ(*router->GetRoadCost(middle, 86100), 7);
  ASSERT_TRUE(router->SetRoadCost(middle, 8, -10).ok());
  // A read without a time returns the first slice, where the cost for -10 was put. Writing without
  // a time differs, as it fills the whole day.
  EXPECT_DOUBLE_EQ(*router->GetRoadCost(middle, std::nullopt), 8);

  EXPECT_EQ(router->GetRoadCost(42, 0).error(), "road(id=42) not found");
  EXPECT_EQ(router->SetRoadCost(42, 1, 0).error(), "road(id=42) not found");
  EXPECT_FALSE(router->SetRoadCost(middle, -1, 0).ok());
  // A batch with one bad cost changes nothing.
  const Router::RoadCost batch[] = {{middle, 3, std::nullopt}, {42, 3, std::nullopt}};
  // The valid entry stands first in the batch, so a router that applied entries as it checked them
  // would leave 3 behind instead of 8.
  EXPECT_FALSE(router->SetRoadCosts(batch).ok());
  EXPECT_DOUBLE_EQ(*router->GetRoadCost(middle, 0), 8);
}

// Requests the router cannot answer: each gets a code and a message, the
// unreachable destination the empty answer.
TEST(DrivingTest, UnanswerableRequests) {
  city::map::v2::Map map = Grid(3, 3);
  // No junction lane leads into the first road any more.
  const int32_t cut = map.roads(0).id();
  for (auto& lane : *map.mutable_lanes()) {
    // Road lanes keep their links. Lanes without successors are passed over because the next line
    // reads the first one.
    if (lane.parent_id() < kRoadJunctionSplit || lane.successors().empty()) continue;
    if (LaneOf(map, lane.successors(0).id()).parent_id() == cut) lane.clear_successors();
  }
  // Built after the links are cut, so that the router sees the changed map.
  const std::unique_ptr<Router> router = MustBuild(map);
  // Any junction lane will do for the case below; the first one found is taken.
  const int32_t junction_lane = [&] {
    for (const auto& lane : map.lanes()) {
      if (lane.parent_id() >= kRoadJunctionSplit) return lane.id();
    }
    return -1;
  }();
  const Position somewhere = LanePos(DrivingLane(map, map.roads(5).id()), 5);
  struct Case {
    const char* name;
    Position start;
    Position end;
    SearchCode code;
  };
  const Case cases[] = {
      {"unreachable", somewhere, LanePos(DrivingLane(map, cut), 50), SearchCode::kNoPath},
      {"unknown lane", somewhere, LanePos(123456, 1), SearchCode::kNotFound},
      {"unknown aoi", AoiPos(7), somewhere, SearchCode::kNotFound},
      {"junction lane", LanePos(junction_lane, 1), somewhere, SearchCode::kInvalid},
      {"no position", somewhere, Position(), SearchCode::kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DrivingRoute route;
    const SearchStatus status = router->SearchDriving(c.start, c.end, 0, &route);
    // Each case is asked twice, by a direct search and through the request layer. Both must give
    // the same code, and neither may leave roads or a journey behind, so a caller can rely on an
    // empty result after a failure.
    EXPECT_EQ(status.code, c.code) << status.message;
    EXPECT_FALSE(status.message.empty());
    EXPECT_TRUE(route.road_ids.empty());
    pb::GetRouteRequest request;
    request.set_type(pb::ROUTE_TYPE_DRIVING);
    *request.mutable_start() = c.start;
    *request.mutable_end() = c.end;
    pb::GetRouteResponse response;
    EXPECT_EQ(AnswerRoute(*router, request, &response).code, c.code);
    EXPECT_EQ(response.journeys_size(), 0);
  }
}

// A taxi answer has its own journey type but no body of its own: roads and eta are read from the
// driving body, as for a car trip.
TEST(DrivingTest, TaxiRequestsCarryTheRoadsInTheDrivingBody) {
  const city::map::v2::Map map = Grid(3, 3);
  const std::unique_ptr<Router> router = MustBuild(map);
  pb::GetRouteRequest request;
  request.set_type(pb::ROUTE_TYPE_TAXI);
  *request.mutable_start() = AoiPos(map.aois(0).id());
  *request.mutable_end() = AoiPos(map.aois(9).id());
  pb::GetRouteResponse response;
  ASSERT_TRUE(AnswerRoute(*router, request, &response).ok());
  ASSERT_EQ(response.journeys_size(), 1);
  EXPECT_EQ(response.journeys(0).type(), pb::JOURNEY_TYPE_BY_TAXI);
  EXPECT_GT(response.journeys(0).driving().road_ids_size(), 0);
  EXPECT_GT(response.journeys(0).driving().eta(), 0);
}

}  // namespace
}  // namespace veloria::routing
