// Public-transport searches on a grid city with bus and subway lines.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "city/routing/v2/routing_service.pb.h"
#include "reference.h"
#include "routing/route_request.h"
#include "routing/router.h"
#include "routing_test_util.h"
#include "transit_city.h"

namespace veloria::routing {
namespace {

using ::testing::ElementsAre;
using namespace testing;
using city::geo::v2::Position;
namespace pb = ::city::routing::v2;

constexpr double kBusHop = 30;

// Line H runs east along row 2 (and back west), line V north along column 3
// and stops at H's station beside the junction (2, 3) on the way; a subway
// runs east along row 4.
struct Lines {
  TransitCity city;
  std::vector<int32_t> h, v, s;

  explicit Lines(double h_last_departure = 22 * 3600, double block = 200) : city(6, 6, 400, block) {
    h = city.StationsAlong({{2, 0}, {2, 1}, {2, 2}, {2, 3}, {2, 4}, {2, 5}});
    city.AddLine(1, "H", city::map::v2::SUBLINE_TYPE_BUS, h, kBusHop, 6 * 3600, h_last_departure);
    city.AddLine(2, "H", city::map::v2::SUBLINE_TYPE_BUS,
                 city.StationsAlong({{2, 5}, {2, 4}, {2, 3}, {2, 2}, {2, 1}, {2, 0}}), kBusHop);
    v = city.StationsAlong({{0, 3}, {1, 3}, {2, 3}, {3, 3}, {4, 3}, {5, 3}});
    v.insert(v.begin() + 2, h[2]);
    city.AddLine(3, "V", city::map::v2::SUBLINE_TYPE_BUS, v, kBusHop);
    s = city.StationsAlong({{4, 0}, {4, 1}, {4, 2}, {4, 3}, {4, 4}, {4, 5}});
    city.AddLine(5, "S", city::map::v2::SUBLINE_TYPE_SUBWAY, s, 20);
  }
};

pb::GetRouteResponse Ask(const Router& router, pb::RouteType type, const Position& start,
                         const Position& end, double time, SearchCode want = SearchCode::kOk) {
  pb::GetRouteRequest request;
  request.set_type(type);
  *request.mutable_start() = start;
  *request.mutable_end() = end;
  request.set_time(time);
  pb::GetRouteResponse response;
  const SearchStatus status = AnswerRoute(router, request, &response);
  EXPECT_EQ(status.code, want) << status.message;
  return response;
}

std::vector<pb::JourneyType> Types(const pb::GetRouteResponse& response) {
  std::vector<pb::JourneyType> types;
  for (const auto& j : response.journeys()) types.push_back(j.type());
  return types;
}

TEST(TransitTest, ARideOfThreeStopsOnOneLine) {
  Lines lines;
  const std::unique_ptr<Router> router = MustBuild(lines.city.map());
  const pb::GetRouteResponse response =
      Ask(*router, pb::ROUTE_TYPE_BUS, AoiPos(lines.h[0]), AoiPos(lines.h[3]), 7 * 3600);
  // From station to station: the rides alone, without walks.
  ASSERT_THAT(Types(response), ElementsAre(pb::JOURNEY_TYPE_BY_BUS));
  const auto& body = response.journeys(0).by_bus();
  ASSERT_EQ(body.transfers_size(), 1);
  EXPECT_EQ(body.transfers(0).subline_id(), 1);
  EXPECT_EQ(body.transfers(0).start_station_id(), lines.h[0]);
  EXPECT_EQ(body.transfers(0).end_station_id(), lines.h[3]);
  EXPECT_DOUBLE_EQ(body.eta(), 3 * (15 + kBusHop));
}

// Blocks of 1 km: walking from line H to the end of line V takes longer than
// anyone walks to or from a station, so the trip changes lines.
TEST(TransitTest, TransfersBetweenLinesAtASharedStation) {
  Lines lines(22 * 3600, 1000);
  const std::unique_ptr<Router> router = MustBuild(lines.city.map());
  const pb::GetRouteResponse response =
      Ask(*router, pb::ROUTE_TYPE_BUS, AoiPos(lines.h[0]), AoiPos(lines.v.back()), 7 * 3600);
  ASSERT_THAT(Types(response), ElementsAre(pb::JOURNEY_TYPE_BY_BUS)) << response.DebugString();
  const auto& rides = response.journeys(0).by_bus().transfers();
  ASSERT_EQ(rides.size(), 2);
  EXPECT_EQ(rides[0].subline_id(), 1);
  EXPECT_EQ(rides[0].start_station_id(), lines.h[0]);
  EXPECT_EQ(rides[0].end_station_id(), lines.h[2]);
  EXPECT_EQ(rides[1].subline_id(), 3);
  EXPECT_EQ(rides[1].start_station_id(), lines.h[2]);
  EXPECT_EQ(rides[1].end_station_id(), lines.v.back());
  // Five hops and a pass through each station but the last.
  EXPECT_DOUBLE_EQ(response.journeys(0).by_bus().eta(), 5 * (15 + kBusHop));
}

// Rides between stations of lines H and V (blocks of 1 km, so that only the
// end station lies within the arrival radius) cost what the reference finds,
// and each ride runs along its line in order.
TEST(TransitTest, RidesMatchTheReference) {
  Lines lines(22 * 3600, 1000);
  const std::unique_ptr<Router> router = MustBuild(lines.city.map());
  const auto& map = lines.city.map();
  auto position = [&](int32_t subline, int32_t station) {
    for (const auto& line : map.sublines()) {
      if (line.id() != subline) continue;
      for (int k = 0; k < line.aoi_ids_size(); ++k) {
        if (line.aoi_ids(k) == station) return k;
      }
    }
    return -1;
  };
  // Pairs that no single ride with a walk at either end serves: a walk of
  // up to 2100 s and one ride would rank first.
  std::vector<std::pair<int32_t, int32_t>> pairs;
  for (int32_t from : {lines.h[0], lines.h[1]}) {
    for (int32_t to : {lines.h[3], lines.h.back(), lines.v.back()}) pairs.push_back({from, to});
  }
  for (int32_t from : {lines.v[0], lines.v[1]}) {
    for (int32_t to : {lines.v[4], lines.v.back()}) pairs.push_back({from, to});
  }
  int checked = 0;
  for (const auto& [from, to] : pairs) {
    SCOPED_TRACE(fmt::format("{} -> {}", from, to));
    const pb::GetRouteResponse response =
        Ask(*router, pb::ROUTE_TYPE_BUS, AoiPos(from), AoiPos(to), 7 * 3600);
    ASSERT_THAT(Types(response), ElementsAre(pb::JOURNEY_TYPE_BY_BUS)) << response.DebugString();
    const auto& body = response.journeys(0).by_bus();
    EXPECT_NEAR(body.eta(), ReferenceRide(map, from, to, 7 * 3600), 1e-9);
    EXPECT_EQ(body.transfers(0).start_station_id(), from);
    EXPECT_EQ(body.transfers(body.transfers_size() - 1).end_station_id(), to);
    for (int i = 0; i < body.transfers_size(); ++i) {
      const auto& ride = body.transfers(i);
      EXPECT_LT(position(ride.subline_id(), ride.start_station_id()),
                position(ride.subline_id(), ride.end_station_id()));
      EXPECT_GE(position(ride.subline_id(), ride.start_station_id()), 0);
      if (i > 0) EXPECT_EQ(ride.start_station_id(), body.transfers(i - 1).end_station_id());
    }
    ++checked;
  }
  EXPECT_EQ(checked, 10);
}

// From an AOI that is no station: a walk to a station first, and the walk
// ends at a walking gate of the boarding station.
TEST(TransitTest, WalksToTheFirstStation) {
  Lines lines;
  const std::unique_ptr<Router> router = MustBuild(lines.city.map());
  const int32_t home = lines.city.StationBeside(1, 0, 1, 1);
  const pb::GetRouteResponse response =
      Ask(*router, pb::ROUTE_TYPE_BUS_SUBWAY, AoiPos(home), AoiPos(lines.h[4]), 7 * 3600);
  ASSERT_GE(response.journeys_size(), 2);
  EXPECT_EQ(response.journeys(0).type(), pb::JOURNEY_TYPE_WALKING);
  EXPECT_EQ(response.journeys(1).type(), pb::JOURNEY_TYPE_BY_BUS);
  const int32_t boarding = response.journeys(1).by_bus().transfers(0).start_station_id();
  const int32_t last_lane = response.journeys(0).walking().route().rbegin()->lane_id();
  bool gate = false;
  for (const auto& aoi : lines.city.map().aois()) {
    if (aoi.id() != boarding) continue;
    for (const auto& p : aoi.walking_positions()) gate = gate || p.lane_id() == last_lane;
  }
  EXPECT_TRUE(gate) << "the walk ends on lane " << last_lane;
}

TEST(TransitTest, PlainWalksWhereNoRideServes) {
  Lines lines(8 * 3600);  // line H's last departure is at 08:00
  const std::unique_ptr<Router> router = MustBuild(lines.city.map());
  const int32_t sidewalk = lines.city.map().aois(0).walking_positions(0).lane_id();
  struct Case {
    const char* name;
    Position start;
    Position end;
    double time;
  };
  const Case cases[] = {
      {"start on a lane", LanePos(sidewalk, 10), AoiPos(lines.h[4]), 7 * 3600},
      {"start and end in one zone", AoiPos(lines.h[0]),
       AoiPos(lines.city.StationBeside(2, 1, 2, 0)), 7 * 3600},
      {"start station out of service", AoiPos(lines.h[0]), AoiPos(lines.h[4]), 9 * 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pb::GetRouteResponse response = Ask(*router, pb::ROUTE_TYPE_BUS, c.start, c.end, c.time);
    ASSERT_THAT(Types(response), ElementsAre(pb::JOURNEY_TYPE_WALKING));
    EXPECT_GT(response.journeys(0).walking().route_size(), 0);
  }
  // Before 08:00 the same trip rides.
  EXPECT_THAT(
      Types(Ask(*router, pb::ROUTE_TYPE_BUS, AoiPos(lines.h[0]), AoiPos(lines.h[4]), 7 * 3600)),
      ElementsAre(pb::JOURNEY_TYPE_BY_BUS));
}

TEST(TransitTest, RequestsAdmitTheirKindOfLine) {
  Lines lines;
  const std::unique_ptr<Router> router = MustBuild(lines.city.map());
  // Only buses along row 2, only the subway along row 4.
  EXPECT_EQ(Ask(*router, pb::ROUTE_TYPE_SUBWAY, AoiPos(lines.h[0]), AoiPos(lines.h[3]), 7 * 3600,
                SearchCode::kNoPath)
                .journeys_size(),
            0);
  const pb::GetRouteResponse subway =
      Ask(*router, pb::ROUTE_TYPE_SUBWAY, AoiPos(lines.s[0]), AoiPos(lines.s[3]), 7 * 3600);
  ASSERT_THAT(Types(subway), ElementsAre(pb::JOURNEY_TYPE_BY_BUS));
  EXPECT_EQ(subway.journeys(0).by_bus().transfers(0).subline_id(), 5);
  EXPECT_DOUBLE_EQ(subway.journeys(0).by_bus().eta(), 3 * (15 + 20));
  EXPECT_EQ(Ask(*router, pb::ROUTE_TYPE_BUS, AoiPos(lines.s[0]), AoiPos(lines.s[4]), 7 * 3600,
                SearchCode::kNoPath)
                .journeys_size(),
            0);
}

// Stations of one zone within 200 m of each other are joined by walking
// transfers of 300 s plus the walk; farther ones are not.
TEST(TransitTest, WalkingTransfersJoinNearStations) {
  city::map::v2::Map map;
  map.mutable_header()->set_taz_x_step(1000);
  map.mutable_header()->set_taz_y_step(1000);
  for (auto [id, x] : {std::pair{1, 0.0}, {2, 150.0}, {3, 400.0}}) {
    auto* aoi = map.add_aois();
    aoi->set_id(id);
    auto* p = aoi->add_positions();
    p->set_x(x);
    p->set_y(10);
  }
  auto* line = map.add_sublines();
  line->set_id(9);
  line->set_type(city::map::v2::SUBLINE_TYPE_BUS);
  for (int32_t id : {1, 2, 3}) {
    line->add_aoi_ids(id);
    auto* cost = line->add_taz_costs();
    cost->set_aoi_id(id);
    cost->set_cost(60);
  }
  line->mutable_schedules()->add_offset_times(100);
  line->mutable_schedules()->add_offset_times(100);
  line->mutable_schedules()->add_departure_times(0);
  const std::unique_ptr<Router> router = MustBuild(map);
  const auto& graph = router->bus_graph();
  std::map<std::pair<int32_t, int32_t>, double> transfers;
  for (uint32_t e = 0; e < graph.EdgeCount(); ++e) {
    const auto& attr = graph.EdgeAttr(e);
    if (attr.subline_id == 2147483647 && attr.from_station != attr.to_station) {
      transfers[{attr.from_station, attr.to_station}] = graph.Cost(e, 0);
    }
  }
  EXPECT_EQ(transfers.size(), 2u);
  EXPECT_DOUBLE_EQ((transfers[{1, 2}]), 300 + 150 / 1.1);
  EXPECT_DOUBLE_EQ((transfers[{2, 1}]), 300 + 150 / 1.1);
}

TEST(TransitTest, MapsThatCannotCarryPublicTransport) {
  Lines lines;
  city::map::v2::Map map = lines.city.map();
  map.mutable_header()->clear_taz_x_step();
  Result<std::unique_ptr<Router>> router = Router::New(map, {});
  ASSERT_FALSE(router.ok());
  EXPECT_THAT(router.error(), ::testing::HasSubstr("zone grid"));

  map.mutable_header()->set_taz_x_step(400);
  map.mutable_sublines(0)->set_aoi_ids(0, 77);
  router = Router::New(map, {});
  ASSERT_FALSE(router.ok());
  EXPECT_THAT(router.error(), ::testing::HasSubstr("AOI 77"));
}

}  // namespace
}  // namespace veloria::routing
