// Routes of a person: positions, driving routes through junctions and the
// lane-change scan, given routes, walks, rides and the chain of legs, and
// requests answered by the in-process router.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <array>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "../map/four_way_junction.h"
#include "../map/map_builder.h"
#include "core/options.h"
#include "map/aoi.h"
#include "map/aoi_manager.h"
#include "map/junction.h"
#include "map/junction_manager.h"
#include "map/lane.h"
#include "map/lane_manager.h"
#include "map/road.h"
#include "map/subline.h"
#include "map/subline_manager.h"
#include "person/route/multimodal_route.h"
#include "tools/citygen/grid_city.h"
#include "tools/citygen/transit.h"
#include "world_fixture.h"

namespace veloria::person {
namespace {

namespace pb = ::city::routing::v2;
using map::testing::FourWayJunctionLaneId;
using map::testing::FourWayTurn;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::WorldFixture;

// This id comes back in the printed form of a route, where the String check expects the prefix
// `VehicleRoute<person=7>`, so changing it breaks that expectation.
constexpr int kPerson = 7;

// The road ids are stored in travel order, since the route is read from the start road to the end
// road. The eta is a value the journey merely claims: tests give it a recognisable number to tell
// a given journey from one that a search produced.
pb::Journey Drive(std::vector<int32_t> roads, double eta = 0,
                  pb::JourneyType type = pb::JOURNEY_TYPE_DRIVING) {
  pb::Journey journey;
  journey.set_type(type);
  for (int32_t id : roads) journey.mutable_driving()->add_road_ids(id);
  journey.mutable_driving()->set_eta(eta);
  return journey;
}

// Each lane becomes one segment walked forward. With an empty list the loop never touches
// `mutable_walking()`, so the journey has the walking type but no walking part; a test below
// relies on that to get an answer without segments.
pb::Journey Walk(std::vector<int32_t> lanes) {
  pb::Journey journey;
  journey.set_type(pb::JOURNEY_TYPE_WALKING);
  for (int32_t id : lanes) {
    pb::WalkingRouteSegment* segment = journey.mutable_walking()->add_route();
    segment->set_lane_id(id);
    segment->set_moving_direction(pb::MOVING_DIRECTION_FORWARD);
  }
  return journey;
}

struct Ride {
  int32_t subline;
  int32_t from;
  int32_t to;
};

// All rides go into one journey as consecutive transfers, so a change of line lies between two
// segments of the same journey and not between two journeys. `Bus({})` gives a bus journey without
// any ride.
pb::Journey Bus(std::vector<Ride> rides) {
  pb::Journey journey;
  journey.set_type(pb::JOURNEY_TYPE_BY_BUS);
  for (const Ride& ride : rides) {
    pb::TransferSegment* segment = journey.mutable_by_bus()->add_transfers();
    segment->set_subline_id(ride.subline);
    segment->set_start_station_id(ride.from);
    segment->set_end_station_id(ride.to);
  }
  return journey;
}

// The list is taken by value, so its journeys can be moved into the response without touching the
// caller's. An empty list gives a response without journeys, which the tests use as the answer of
// a search that found nothing.
pb::GetRouteResponse Response(std::vector<pb::Journey> journeys) {
  pb::GetRouteResponse response;
  for (pb::Journey& journey : journeys) *response.add_journeys() = std::move(journey);
  return response;
}

// Works for any range of pointers to things with an `ID()`, such as roads and lanes. Comparing ids
// instead of pointers makes a failed `ElementsAre` print readable numbers.
std::vector<int32_t> Ids(const auto& entities) {
  std::vector<int32_t> ids;
  for (const auto* entity : entities) ids.push_back(entity->ID());
  return ids;
}

// The signalled four-way junction with three driving lanes per road, roads of
// 300 m. Road 1 comes in from the east; from it road 6 (west) is straight
// on from lanes 101 and 102, road 8 (south) a left turn from lane 100 and
// road 4 (north) a right turn from lane 102.
struct FourWay : WorldFixture {
  // `speed` becomes the map's speed limit. The free-flow times below are worked out with the
  // default of 20, and the lane-change scan builds a second map with 2 to get shorter distances.
  explicit FourWay(double speed = 20) {
    Build(map::testing::FourWayJunctionMap(
        {.driving_lanes = 3, .road_length = 300, .max_speed = speed, .fixed_program = true}));
  }
  map::Lane* Lane(int32_t id) const { return network->lanes().Get(id); }
  RoutePosition On(int32_t lane, double s) const { return RoutePositionOnLane(Lane(lane), s); }
  // Hands the journey over directly, so the test sends no request and has nothing to wait for. The
  // ends must lie on the first and last road of `roads`: a route through `{1, 6}` starts on a 10x
  // lane and ends on a 60x lane.
  VehicleRoute Route(std::vector<int32_t> roads, RoutePosition start, RoutePosition end,
                     double eta = 0) const {
    VehicleRoute route(&world, kPerson);
    route.ProcessInputJourney(Drive(std::move(roads), eta), start, end);
    return route;
  }
};

// Junction lane that goes straight on from road 1, which has index 0 here. `lane` counts from the
// left, so `Straight(1)` continues lane 101 and `Straight(2)` lane 102.
int32_t Straight(int lane) { return FourWayJunctionLaneId(0, FourWayTurn::kStraight, lane); }

// A generated town with AOIs beside its roads, bus loops and a subway.
struct Town : WorldFixture {
  citygen::TransitPlan plan;
  Town() {
    // The order of the steps matters: `MakeGridCity` fills `layout`, `AddTransit` reads it and
    // adds the lines and stations to `records`, and only then is the network built, so that the
    // stations in `plan` can be looked up as AOIs of the network.
    citygen::GridLayout layout;
    city::map::v2::Map records =
        citygen::MakeGridCity({.rows = 4, .cols = 4, .block = 150}, &layout);
    plan = citygen::AddTransit({.bus_line_spacing = 3, .bus_station_every = 1}, layout, &records);
    Build(records);
  }
  map::Aoi* Aoi(int32_t id) const { return network->aois().Get(id); }
  // The first bus line with at least `n` stations.
  const citygen::TransitLine& BusLine(size_t n) const {
    for (const citygen::TransitLine& line : plan.lines) {
      if (line.type == city::map::v2::SUBLINE_TYPE_BUS && line.stations.size() >= n) return line;
    }
    // `ADD_FAILURE` marks the test as failed but does not leave the function, so a line still has
    // to be returned after it.
    ADD_FAILURE() << "no bus line with " << n << " stations";
    return plan.lines.front();
  }
  // The walking lanes are keyed by lane id, so the key of the first entry is the id. The AOI must
  // have at least one walking lane, because `begin()` is dereferenced without a check.
  int32_t FirstWalkingLane(int32_t aoi) const { return Aoi(aoi)->WalkingLanes().begin()->first; }
};

TEST(RoutePositionTest, RecordsConvertBothWays) {
  Town town;
  const int32_t aoi = citygen::kAoiIdBase + 3;
  const int32_t lane = town.FirstWalkingLane(aoi);
  // In the expected values -1 stands for a null lane or AOI pointer; exactly one of the two is set
  // in each case.
  struct Case {
    std::string record;  // a Position in text form
    int32_t lane = -1;
    double s = 0;
    int32_t aoi = -1;
    bool xy = false;
  };
  const std::vector<Case> cases = {
      {fmt::format("aoi_position {{ aoi_id: {} }}", aoi), -1, 0, aoi, false},
      {fmt::format("aoi_position {{ aoi_id: {} }} xy_position {{ x: 3 y: 4 }}", aoi), -1, 0, aoi,
       true},
      // An AOI wins over a lane given with it.
      {fmt::format("aoi_position {{ aoi_id: {} }} lane_position {{ lane_id: {} s: 5 }}", aoi, lane),
       -1, 0, aoi, false},
      {fmt::format("lane_position {{ lane_id: {} s: 12.5 }}", lane), lane, 12.5, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    city::geo::v2::Position record;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.record, &record));
    const RoutePosition position = NewRoutePosition(town.world, record);
    EXPECT_EQ(position.Lane == nullptr ? -1 : position.Lane->ID(), c.lane);
    // When an AOI is named, S stays 0 even if the record also carries a lane position: the third
    // case gives s = 5 and still expects 0. Exact comparison works because 12.5 has an exact
    // binary form.
    EXPECT_EQ(position.S, c.s);
    EXPECT_EQ(position.Aoi == nullptr ? -1 : position.Aoi->ID(), c.aoi);
    ASSERT_EQ(position.XY.has_value(), c.xy);
    if (c.xy) {
      EXPECT_EQ(position.XY->X, 3);
      EXPECT_EQ(position.XY->Y, 4);
      // The record gives only x and y, so the missing z must read as 0.
      EXPECT_EQ(position.XY->Z, 0);
    }
    // Back to a record: the AOI (with its point) or the lane.
    const city::geo::v2::Position back = ToPbPosition(position);
    EXPECT_EQ(back.has_aoi_position(), c.aoi >= 0);
    EXPECT_EQ(back.has_lane_position(), c.aoi < 0);
    EXPECT_EQ(back.has_xy_position(), c.xy);
    if (c.aoi < 0) {
      EXPECT_EQ(back.lane_position().s(), c.s);
    }
  }
}

TEST(RoutePositionDeathTest, PositionNamingNothingStopsTheProcess) {
  // In this style each `EXPECT_EXIT` starts the test program anew and runs this test up to the
  // statement in the child. That is slower than a plain fork but does not depend on the state of
  // other threads at the moment of the fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Town town;
  // A longitude and latitude alone are a filled position, but they name neither a lane nor an AOI,
  // and the message has to show what was given instead.
  city::geo::v2::Position nothing;
  nothing.mutable_longlat_position()->set_longitude(1);
  EXPECT_EXIT(NewRoutePosition(town.world, nothing), ::testing::ExitedWithCode(1),
              HasSubstr("invalid route position: longlat_position"));
  city::geo::v2::Position unknown;
  unknown.mutable_lane_position()->set_lane_id(987654);
  EXPECT_EXIT(NewRoutePosition(town.world, unknown), ::testing::ExitedWithCode(1),
              HasSubstr("invalid route position: lane_position { lane_id: 987654"));
  // The way back has the same rule: a default `RoutePosition` has no lane and no AOI, so there is
  // nothing to write into a record.
  EXPECT_EXIT(ToPbPosition(RoutePosition{}), ::testing::ExitedWithCode(1),
              HasSubstr("invalid route position"));
}

TEST(VehicleRouteTest, DrivingJourneyBecomesRoadsAndJunctionLanes) {
  FourWay fx;
  VehicleRoute route = fx.Route({1, 6}, fx.On(101, 10), fx.On(601, 50), /*eta=*/21);
  ASSERT_TRUE(route.Ok());
  EXPECT_TRUE(route.AtRoad());
  EXPECT_THAT(Ids(route.Roads()), ElementsAre(1, 6));
  // Two roads have one junction between them, so one candidate is expected. Its `Lanes` and
  // `PreLanes` run in parallel: lane 101 leads into `Straight(1)` and lane 102 into `Straight(2)`.
  ASSERT_EQ(route.Candidates().size(), 1u);
  const JunctionCandidate& candidate = route.Candidates()[0];
  EXPECT_EQ(candidate.Junction->ID(), 300000000);
  EXPECT_THAT(Ids(candidate.Lanes), ElementsAre(Straight(1), Straight(2)));
  EXPECT_THAT(Ids(candidate.PreLanes), ElementsAre(101, 102));
  EXPECT_TRUE(candidate.HasTrafficLight);
  // The journey's own eta is kept as given, apart from the free-flow time computed from the map.
  // That time is 14.5 + 2.5 = 17 here, so the stretch inside the junction adds nothing to it.
  EXPECT_EQ(route.Eta(), 21);
  // (300 - 10) / 20 on the first road, 50 / 20 on the last.
  EXPECT_DOUBLE_EQ(route.EtaFreeFlow(), 17);
  const pb::Journey remaining = route.ToPb();
  EXPECT_EQ(remaining.type(), pb::JOURNEY_TYPE_DRIVING);
  EXPECT_THAT(remaining.driving().road_ids(), ElementsAre(1, 6));
  EXPECT_EQ(remaining.driving().eta(), 21);
  EXPECT_THAT(route.String(),
              HasSubstr("VehicleRoute<person=7>{Start: {Lane: 101, S: 10, Aoi: none}, End: {Lane: "
                        "601, S: 50, Aoi: none}, AtRoad: true, Roads: [1 6], JuncLaneGroups: "
                        "[JunctionCandidate{id: 300000000}], Eta: 21, EtaFreeFlow: 17}"));

  // Within one road the free-flow time is the distance between start and end.
  EXPECT_DOUBLE_EQ(fx.Route({6}, fx.On(601, 10), fx.On(601, 250)).EtaFreeFlow(), 12);

  // A response is accepted between the ends handed over before.
  VehicleRoute answered(&fx.world, kPerson);
  // The ends have to be set before the answer is processed, since a response carries only roads.
  // Lane 102 is the only one with a right turn to road 4, hence the single pre-lane.
  answered.SetEnds(fx.On(102, 0), fx.On(402, 30));
  answered.ProcessRouting(Response({Drive({1, 4}, 9)}));
  ASSERT_TRUE(answered.Ok());
  EXPECT_THAT(Ids(answered.Candidates()[0].PreLanes), ElementsAre(102));
  // An empty answer also invalidates a route that was valid before, so roads from the earlier
  // answer cannot be mistaken for the new one.
  answered.ProcessRouting(Response({}));
  EXPECT_FALSE(answered.Ok());
}

// Router answers that do not fit the map are broken invariants.
TEST(VehicleRouteDeathTest, AnswersThatDoNotFitTheMapStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FourWay fx;
  VehicleRoute route(&fx.world, kPerson);
  // Each exit below happens in a child process, so `route` keeps these ends in the parent and
  // every check starts from the same state.
  route.SetEnds(fx.On(101, 0), fx.On(402, 30));
  // The end lane 402 belongs to road 4 while the answer stops at road 6: the last road has to
  // match the end handed over before.
  EXPECT_EXIT(route.ProcessRouting(Response({Drive({1, 6})})), ::testing::ExitedWithCode(1),
              HasSubstr("VehicleRoute: last road 6 in route result"));
  // The last road is right this time, but a vehicle route accepts just one journey per answer.
  EXPECT_EXIT(route.ProcessRouting(Response({Drive({1, 4}), Drive({4})})),
              ::testing::ExitedWithCode(1), HasSubstr("VehicleRoute: wrong res"));
  EXPECT_EXIT(
      route.ProcessInputJourney(Drive({1, 2}), fx.On(101, 0), fx.On(201, 0)),
      ::testing::ExitedWithCode(1),
      HasSubstr("VehicleRoute: road 1 and 2 are not connected, please patch the map first"));
  // Road 2 only leads away from the junction, so the route fails for lack of any successor, a
  // different message from the one for two roads that both lead somewhere but not to each other.
  EXPECT_EXIT(route.ProcessInputJourney(Drive({2, 1}), fx.On(201, 0), fx.On(101, 0)),
              ::testing::ExitedWithCode(1), HasSubstr("VehicleRoute: road 2 has no successor"));
}

TEST(VehicleRouteTest, NextCrossesTheJunctionAndEndsWithTheRoute) {
  FourWay fx;
  struct Case {
    std::vector<int32_t> roads;
    int32_t lane;           // at the end of which the vehicle arrives
    int32_t junction_lane;  // taken next
    int32_t out_lane;       // after the junction
  };
  const std::vector<Case> cases = {
      {{1, 6}, 101, Straight(1), 601},
      {{1, 6}, 102, Straight(2), 602},
      // Outside the lanes that lead on: the nearest side's junction lane.
      {{1, 6}, 100, Straight(1), 601},
      {{1, 8}, 102, FourWayJunctionLaneId(0, FourWayTurn::kLeft, 0), 800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lane);
    VehicleRoute route = fx.Route(c.roads, fx.On(c.lane, 0), fx.On(c.out_lane, 100));
    // The vehicle is at s = 300, the end of the road. From lane 100, which does not lead to road
    // 6, `Next` still returns a junction lane: 101 is nearer than 102, so it is the one that
    // continues 101.
    map::Lane* in_junction = route.Next(fx.Lane(c.lane), 300, 10);
    ASSERT_NE(in_junction, nullptr);
    EXPECT_EQ(in_junction->ID(), c.junction_lane);
    EXPECT_FALSE(route.AtRoad());
    // Entering the junction already drops the road left behind, so the next road is now the front
    // of the list. The candidate goes only when the vehicle leaves the junction, as checked after
    // the second `Next`.
    EXPECT_THAT(Ids(route.Roads()), ElementsAre(c.roads[1]));
    map::Lane* out = route.Next(in_junction, in_junction->Length(), 10);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->ID(), c.out_lane);
    EXPECT_TRUE(route.AtRoad());
    EXPECT_TRUE(route.Candidates().empty());
    // On the last road there is nothing to move to. Null marks the end of the route, and the
    // remaining journey still names the road the vehicle is on.
    EXPECT_EQ(route.Next(out, 300, 10), nullptr);
    EXPECT_THAT(route.ToPb().driving().road_ids(), ElementsAre(c.roads[1]));
  }
}

TEST(VehicleRouteTest, LaneChangeScan) {
  // With roads of 300 m the cases lie just on either side of the view limit: on the fast map s =
  // 61 leaves 239 m and s = 59 leaves 241 m, and on the slow map s = 251 leaves 49 m and s = 249
  // leaves 51 m.
  FourWay fast(20);  // view distance 240 m, forced change done 30 m before the end
  FourWay slow(2);   // 50 m and 10 m
  struct Case {
    const char* name;
    const FourWay* fx;
    std::vector<int32_t> roads;
    int32_t end_lane;
    int32_t lane;
    double s;
    // Side 0 is left and 1 is right, and Count is the number of lanes to cross. Neighbors are
    // offsets to the first and last lane that lead on: with 101 and 102 leading on, lane 101 has
    // {1 - 1, 2 - 1} = {0, 1}, and lane 100 has {0 - 1, 2 - 0} = {-1, 2}. A negative value
    // therefore means the lane itself does not lead on.
    LaneChangeScan want;
  };
  // A lane that does not lead on still counts as InCandidate while the junction is out of view,
  // because no change is forced yet. On the last road the target is the end lane instead of a
  // junction, so DeltaLCDistance keeps its default there.
  const std::vector<Case> cases = {
      {"leftmost straight lane",
       &fast,
       {1, 6},
       601,
       101,
       0,
       {.InCandidate = true, .Neighbors = {0, 1}}},
      {"rightmost straight lane",
       &fast,
       {1, 6},
       601,
       102,
       0,
       {.InCandidate = true, .Neighbors = {1, 0}}},
      {"left-turn lane, junction in view",
       &fast,
       {1, 6},
       601,
       100,
       61,
       {.Side = 1, .Count = 1, .DeltaLCDistance = 30}},
      {"left-turn lane, junction out of view",
       &fast,
       {1, 6},
       601,
       100,
       59,
       {.InCandidate = true, .Neighbors = {-1, 2}}},
      {"two lanes right of the left turn",
       &fast,
       {1, 8},
       800,
       102,
       290,
       {.Side = 0, .Count = 2, .DeltaLCDistance = 30}},
      {"slow road, junction in view",
       &slow,
       {1, 6},
       601,
       100,
       251,
       {.Side = 1, .Count = 1, .DeltaLCDistance = 10}},
      {"slow road, junction out of view",
       &slow,
       {1, 6},
       601,
       100,
       249,
       {.InCandidate = true, .Neighbors = {-1, 2}}},
      {"last road, in the end lane", &fast, {6}, 602, 602, 0, {.InCandidate = true}},
      {"last road, end lane two to the right", &fast, {6}, 602, 600, 250, {.Side = 1, .Count = 2}},
      {"last road, end lane one to the left", &fast, {6}, 600, 601, 250, {.Side = 0, .Count = 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VehicleRoute route = c.fx->Route(c.roads, c.fx->On(c.lane, 0), c.fx->On(c.end_lane, 100));
    // The position is passed in and not taken from the route, which starts at 0 in each case. The
    // scan can therefore be asked at any s without moving along the route first.
    const LaneChangeScan scan = route.GetLCScan(c.fx->Lane(c.lane), c.s, 10);
    // Compared field by field, so a failure names the field that differs.
    EXPECT_EQ(scan.InCandidate, c.want.InCandidate);
    EXPECT_EQ(scan.Neighbors[0], c.want.Neighbors[0]);
    EXPECT_EQ(scan.Neighbors[1], c.want.Neighbors[1]);
    EXPECT_EQ(scan.Side, c.want.Side);
    EXPECT_EQ(scan.Count, c.want.Count);
    EXPECT_EQ(scan.DeltaLCDistance, c.want.DeltaLCDistance);
  }
}

// Sets the process options for one test and restores them after it.
class ScopedOptions {
 public:
  // The old options are copied in the initializer list, before the body replaces them. The other
  // order would save the new options and restore nothing.
  explicit ScopedOptions(const core::Options& options) : saved_(core::GetOptions()) {
    core::SetOptions(options);
  }
  // Runs also when a failed `ASSERT` leaves the test early, so the changed process-wide options do
  // not reach the tests that follow.
  ~ScopedOptions() { core::SetOptions(saved_); }

 private:
  core::Options saved_;
};

TEST(VehicleRouteTest, FilteredScanForcesNoChangeBeforeJunctionsWithoutSignal) {
  struct Case {
    bool filter;
    bool signalled;
    // A change is forced unless the filter is on and the junction has no signal. Without the
    // filter the signal makes no difference, which the first row shows with an unsignalled
    // junction.
    bool forced;
  };
  for (const Case& c :
       {Case{false, false, true}, Case{true, true, true}, Case{true, false, false}}) {
    SCOPED_TRACE(::testing::Message() << "filter " << c.filter << " signalled " << c.signalled);
    // Starts from the current options, so only the two fields set here differ from the other
    // tests.
    core::Options options = core::GetOptions();
    options.veh.filter_no_traffic_light_junction = c.filter;
    options.tl.all_green_ratio = c.signalled ? 0 : 1;  // 1: every signal switched off
    // The options have to be in place before the map is built, since the junction's signal state
    // is expected to follow them. Being declared first, they are also restored only after the
    // fixture is gone.
    ScopedOptions scoped(options);
    FourWay fx;
    ASSERT_EQ(fx.network->junctions().Get(300000000)->HasTrafficLight(), c.signalled);
    VehicleRoute route = fx.Route({1, 6}, fx.On(100, 0), fx.On(601, 100));
    // The candidate's flag is not simply the junction's: with the filter off it is true even for a
    // junction without a signal, so such a junction is handled like a signalled one. The first row
    // has false on the junction and true on the candidate.
    EXPECT_EQ(route.Candidates()[0].HasTrafficLight, c.signalled || !c.filter);
    // Lane 100 at s = 290 is 10 m before the junction and one lane left of 101, so the change is
    // well in view. Only the filter can keep the scan from asking for it.
    const LaneChangeScan scan = route.GetLCScan(fx.Lane(100), 290, 10);
    EXPECT_EQ(scan.InCandidate, !c.forced);
    EXPECT_EQ(scan.Count, c.forced ? 1 : 0);
  }
}

// Three roads of three lanes in a row, east to west: road 1 (lanes 10-12),
// junction 901, road 2 (30-32), junction 902, road 3 (50-52). Junction 901
// leads on from lanes 10 and 12 only (to 30 and 32); junction 902 from lane
// `second_from` of road 2 only.
city::map::v2::Map ChainMap(int second_from) {
  using map::testing::AddLane;
  using map::testing::Connect;
  city::map::v2::Map map;
  map.mutable_header()->set_projection("+proj=tmerc +lat_0=0 +lon_0=0");
  map.mutable_header()->set_east(1000);
  map.mutable_header()->set_west(-10);
  map.mutable_header()->set_north(50);
  map.mutable_header()->set_south(-50);
  const auto driving = city::map::v2::LANE_TYPE_DRIVING;
  const int32_t road_ids[3] = {1, 2, 3};
  for (int r = 0; r < 3; ++r) {
    const double x0 = r * 220.0;
    for (int i = 0; i < 3; ++i) {
      const double y = -3.5 * i;
      // Lane ids are 10 + 20 * road index + lane index, so lane 2 of road 2 is 10 + 20 + 2 = 32.
      // The tests and the lambda below repeat this formula and must change together with it.
      AddLane(map, (10 + 20 * r) + i, driving, {{x0, y}, {x0 + 200, y}})
          ->set_parent_id(road_ids[r]);
    }
    map::testing::AddRoad(map, road_ids[r], {10 + 20 * r, 11 + 20 * r, 12 + 20 * r});
  }
  // Adds a junction whose lanes keep their index from one road to the next. A junction lane's id
  // is the junction's id * 10 + index, so 9012 joins lane 12 to lane 32. Road ids start at 1,
  // hence the `- 1` wherever an offset is computed.
  auto junction = [&](int32_t id, int32_t in_road, int32_t out_road, std::vector<int> from) {
    city::map::v2::Junction* j = map.add_junctions();
    j->set_id(id);
    city::map::v2::JunctionLaneGroup* group = j->add_driving_lane_groups();
    group->set_in_road_id(in_road);
    group->set_out_road_id(out_road);
    const double x0 = (in_road - 1) * 220.0 + 200;
    for (int i : from) {
      const int32_t lane = id * 10 + i;
      const double y = -3.5 * i;
      AddLane(map, lane, driving, {{x0, y}, {x0 + 20, y}})->set_parent_id(id);
      // Both links are needed for a path from road to road: one leads from the incoming road into
      // the junction lane, the other from it to the outgoing road.
      Connect(map, 10 + 20 * (in_road - 1) + i, lane);
      Connect(map, lane, 10 + 20 * (out_road - 1) + i);
      // Each lane is registered twice, with the junction itself and with the group that says which
      // pair of roads it serves.
      j->add_lane_ids(lane);
      group->add_lane_ids(lane);
    }
  };
  // Index 1 is left out on purpose of the test below: from lane 11 the lanes 10 and 12 are equally
  // near, so distance alone cannot decide.
  junction(901, 1, 2, {0, 2});
  junction(902, 2, 3, {second_from});
  return map;
}

TEST(VehicleRouteTest, EquallyNearPreLanesAreDecidedByTheNextJunction) {
  struct Case {
    int second_from;  // the lane of road 2 that leads on at junction 902
    std::vector<int32_t> roads;
    int32_t want_lane;
    // Lanes still to be crossed on road 2 after leaving by `want_lane`. With `second_from` = 1 the
    // way out is lane 30 or 32 and junction 902 starts at 31, so the difference is 1 either way.
    int want_difference;
  };
  const std::vector<Case> cases = {
      {2, {1, 2, 3}, 9012, 0},  // lane 12 leads to lane 32, where junction 902 starts
      {0, {1, 2, 3}, 9010, 0},
      {1, {1, 2, 3}, 9010, 1},  // both one lane away: the first
      {2, {1, 2}, 9010, 0},     // no junction after: the first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.second_from << " " << c.roads.size());
    WorldFixture fx;
    fx.Build(ChainMap(c.second_from));
    VehicleRoute route(&fx.world, kPerson);
    // The end is put on the leftmost lane of the last road: lane 50 for three roads (10 + 20 * 2)
    // and lane 30 for two (10 + 20 * 1).
    map::Lane* last = fx.network->lanes().Get(10 + 20 * (static_cast<int>(c.roads.size()) - 1));
    route.ProcessInputJourney(Drive(c.roads), RoutePositionOnLane(fx.network->lanes().Get(11), 0),
                              RoutePositionOnLane(last, 10));
    ASSERT_TRUE(route.Ok());
    auto [lane, difference] = route.GetJunctionLaneByPreLane(fx.network->lanes().Get(11), 0);
    ASSERT_NE(lane, nullptr);
    EXPECT_EQ(lane->ID(), c.want_lane);
    EXPECT_EQ(difference, c.want_difference);
    // From a lane that is a pre-lane: that lane, no difference.
    auto [own, none] = route.GetJunctionLaneByPreLane(fx.network->lanes().Get(12), 0);
    EXPECT_EQ(own->ID(), 9012);
    EXPECT_EQ(none, 0);
    // The second argument is the index of the junction along the route. These routes have at most
    // two, so 5 lies past the end and must give null.
    EXPECT_EQ(route.GetJunctionLaneByPreLane(fx.network->lanes().Get(11), 5).first, nullptr);
  }
}

TEST(MultiModalRouteTest, GivenRouteIsFollowedOnlyWhenItFitsTheStartAndTheMap) {
  FourWay fx;
  // Serves as a mark: a searched route is expected to have another eta. In the "not allowed" case
  // the roads are {1, 6} either way, so only the eta shows which route was taken.
  constexpr double kGivenEta = 1234;
  struct Case {
    const char* name;
    int32_t start_lane;
    std::vector<int32_t> given;
    bool may_use_given;
    bool followed;
    std::vector<int32_t> want_roads;
  };
  const std::vector<Case> cases = {
      {"fits", 101, {1, 6}, true, true, {1, 6}},
      {"not allowed", 101, {1, 6}, false, false, {1, 6}},
      {"starts on another road", 301, {1, 6}, true, false, {3, 6}},
      {"roads not connected", 101, {1, 2, 6}, true, false, {1, 6}},
      {"ends on another road", 101, {1, 4}, true, false, {1, 6}},
      {"unknown road", 101, {1, 66}, true, false, {1, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    city::trip::v2::Trip trip;
    trip.set_mode(city::trip::v2::TRIP_MODE_DRIVE_ONLY);
    trip.mutable_end()->mutable_lane_position()->set_lane_id(601);
    trip.mutable_end()->mutable_lane_position()->set_s(50);
    *trip.add_routes() = Drive(c.given, kGivenEta);
    MultiModalRoute route(&fx.world, kPerson);
    route.ProduceRouting(trip, fx.On(c.start_lane, 10), pb::ROUTE_TYPE_DRIVING, c.may_use_given);
    // Needed for the cases that fall back to a search, whose answer arrives later. The same call
    // does no harm when the given route was taken at once.
    route.Wait();
    ASSERT_TRUE(route.Ok());
    EXPECT_EQ(route.Type(), MultiModalType::kDrive);
    EXPECT_THAT(Ids(route.Vehicle().Roads()), ElementsAreArray(c.want_roads));
    EXPECT_EQ(route.Vehicle().Eta() == kGivenEta, c.followed);
    EXPECT_EQ(route.GetCurrentStartPosition().Lane->ID(), c.start_lane);
    EXPECT_EQ(route.GetCurrentEndPosition().Lane->ID(), 601);
  }
}

TEST(MultiModalRouteTest, AnswerToAnEarlierRequestDoesNotOverwriteTheNextRoute) {
  FourWay fx;
  city::trip::v2::Trip trip;
  trip.set_mode(city::trip::v2::TRIP_MODE_DRIVE_ONLY);
  trip.mutable_end()->mutable_lane_position()->set_lane_id(601);
  *trip.add_routes() = Drive({1, 6}, 1234);
  MultiModalRoute route(&fx.world, kPerson);
  // Each round starts a search and replaces it at once with the given route. Repeating this gives
  // late answers many chances to arrive after the replacement, and the last call leaves the given
  // route as the one that must survive.
  for (int i = 0; i < 20; ++i) {
    route.ProduceRouting(trip, fx.On(101, 10), pb::ROUTE_TYPE_DRIVING, /*may_use_given=*/false);
    route.ProduceRouting(trip, fx.On(101, 10), pb::ROUTE_TYPE_DRIVING, /*may_use_given=*/true);
  }
  // `Wait` is not used here because the current route has nothing outstanding. Taking down the
  // router settles the older searches, so none can still change the route after the checks.
  fx.router.reset();  // every search has answered
  ASSERT_TRUE(route.Ok());
  EXPECT_EQ(route.Vehicle().Eta(), 1234);
}

TEST(MultiModalRouteTest, RequestIsAnsweredOnABackgroundTaskAndWaitedFor) {
  Town town;
  const int32_t from = citygen::kAoiIdBase + 0;
  const int32_t to = citygen::kAoiIdBase + 20;
  city::trip::v2::Trip trip;
  trip.set_mode(city::trip::v2::TRIP_MODE_DRIVE_ONLY);
  trip.mutable_end()->mutable_aoi_position()->set_aoi_id(to);
  MultiModalRoute route(&town.world, kPerson);
  // A given route is allowed, but the trip has none, so the request goes to the router.
  route.ProduceRouting(trip, RoutePositionInAoi(town.Aoi(from)), pb::ROUTE_TYPE_DRIVING, true);
  route.Wait();
  ASSERT_TRUE(route.Ok());
  EXPECT_EQ(route.Type(), MultiModalType::kDrive);
  const VehicleRoute& drive = route.Vehicle();
  ASSERT_FALSE(drive.Roads().empty());
  // One junction lies between each pair of consecutive roads, so n roads need n - 1 candidates.
  EXPECT_EQ(drive.Candidates().size(), drive.Roads().size() - 1);
  // Both ends are the AOIs' driving positions on the first and last road.
  const RoutePosition start = route.GetCurrentStartPosition();
  const RoutePosition end = route.GetCurrentEndPosition();
  EXPECT_EQ(start.Lane->ParentRoad(), drive.Roads().front());
  EXPECT_EQ(start.S, town.Aoi(from)->DrivingS(start.Lane->ID()));
  EXPECT_EQ(end.Lane->ParentRoad(), drive.Roads().back());
  EXPECT_EQ(end.S, town.Aoi(to)->DrivingS(end.Lane->ID()));
  EXPECT_EQ(end.Aoi, town.Aoi(to));
  EXPECT_GT(drive.Eta(), 0);
  EXPECT_GT(drive.EtaFreeFlow(), 0);
  // The vehicle can follow it lane by lane to the end.
  VehicleRoute follow = drive;
  const map::Lane* lane = start.Lane;
  int lanes = 0;
  while (const map::Lane* next = follow.Next(lane, lane->Length(), 10)) {
    lane = next;
    // A bound on the loop: a route that kept returning lanes would otherwise hang the test instead
    // of failing it.
    ASSERT_LT(++lanes, 100);
  }
  EXPECT_EQ(lane->ParentRoad(), drive.Roads().back());
  // Each junction takes two steps, one onto the junction lane and one onto the next road. A route
  // of 4 roads has 3 junctions and so 6 steps.
  EXPECT_EQ(lanes, 2 * static_cast<int>(drive.Candidates().size()));
}

// The persons of a step ask and wait from inside the parallel loop, on the
// threads that also run the searches; with a single thread the search of a
// request may not have run when its person waits.
TEST(MultiModalRouteTest, RequestsAskedAndWaitedForInsideParallelLoopsOnOneThread) {
  Town town;
  // The limit lasts as long as this object, so it covers both loops below. With one thread, a wait
  // that merely blocked would hold up the very thread that has to run the search.
  tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
  constexpr int kRoutes = 64;
  // Declared after the town, so the routes are destroyed before the world they were given.
  std::vector<std::unique_ptr<MultiModalRoute>> routes;
  for (int i = 0; i < kRoutes; ++i) {
    routes.push_back(std::make_unique<MultiModalRoute>(&town.world, i));
  }
  city::trip::v2::Trip trip;
  trip.set_mode(city::trip::v2::TRIP_MODE_DRIVE_ONLY);
  trip.mutable_end()->mutable_aoi_position()->set_aoi_id(citygen::kAoiIdBase + 20);
  tbb::parallel_for(0, kRoutes, [&](int i) {
    // The starts repeat after 40 AOIs, so routes 0 to 23 share theirs with 40 to 63. Route 20
    // starts in the destination AOI itself and must still get a valid answer.
    routes[i]->ProduceRouting(trip, RoutePositionInAoi(town.Aoi(citygen::kAoiIdBase + i % 40)),
                              pb::ROUTE_TYPE_DRIVING, false);
  });
  // A separate loop, so that all 64 requests have been made before the first wait begins.
  tbb::parallel_for(0, kRoutes, [&](int i) { routes[i]->Wait(); });
  // The checks run on the test's own thread after the loops, where a failed `ASSERT` can leave the
  // whole test; inside a loop body it would leave only the lambda.
  for (int i = 0; i < kRoutes; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(routes[i]->Ok());
    EXPECT_EQ(routes[i]->Vehicle().End().Aoi, town.Aoi(citygen::kAoiIdBase + 20));
  }
  routes.clear();  // searches still running drop their answers
}

TEST(MultiModalRouteTest, FailedSearchLeavesTheRouteNotValid) {
  FourWay fx;
  city::trip::v2::Trip trip;
  trip.set_mode(city::trip::v2::TRIP_MODE_DRIVE_ONLY);
  trip.mutable_end()->mutable_lane_position()->set_lane_id(101);
  MultiModalRoute route(&fx.world, kPerson);
  // Road 2 leaves the junction and leads nowhere.
  route.ProduceRouting(trip, fx.On(201, 10), pb::ROUTE_TYPE_DRIVING, true);
  // The wait has to return for a failed search too. Failure shows only in `Ok()`, so a caller must
  // check that before using the route.
  route.Wait();
  EXPECT_FALSE(route.Ok());
  EXPECT_FALSE(route.Vehicle().Ok());
}

TEST(MultiModalRouteDeathTest, WalkCanOnlyBeFollowedByARide) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FourWay fx;
  MultiModalRoute route(&fx.world, kPerson);
  // The two walks are rejected for their order alone, before any ride or end position comes into
  // play.
  EXPECT_EXIT(route.ProcessRouting(Response({Walk({109}), Walk({609})})),
              ::testing::ExitedWithCode(1),
              HasSubstr("MultiModalRoute: In routes containing multiple journeys, a walking "
                        "journey can only be followed by a bus journey"));
  PedestrianRoute walk(&fx.world, kPerson);
  // The start lane set here is what the next two checks are measured against: a journey of the
  // wrong type is refused first, and a walk starting on lane 609 is refused because the start is
  // on 109.
  walk.SetEnds(fx.On(109, 0), fx.On(109, 50));
  EXPECT_EXIT(walk.ProcessRouting(Response({Drive({1, 6})})), ::testing::ExitedWithCode(1),
              HasSubstr("PedestrianRoute: unsupported journeyType JOURNEY_TYPE_DRIVING"));
  EXPECT_EXIT(walk.ProcessRouting(Response({Walk({609})})), ::testing::ExitedWithCode(1),
              HasSubstr("PedestrianRoute: wrong start lane when processing"));
  // A driving journey has to be the only one in its answer, even when a second one would carry on
  // from the first.
  EXPECT_EXIT(
      route.ProcessRouting(Response({Drive({1, 6}), Drive({6})})), ::testing::ExitedWithCode(1),
      HasSubstr("MultiModalRoute: length of routes containing driving journey should be 1"));
}

TEST(PedestrianRouteTest, SegmentsAreWalkedInOrder) {
  FourWay fx;
  const int32_t crosswalk = map::testing::FourWayCrosswalkId(1);
  PedestrianRoute walk(&fx.world, kPerson);
  walk.ProcessInputJourney(Walk({109, crosswalk, 409}), fx.On(109, 3), fx.On(409, 5));
  ASSERT_TRUE(walk.Ok());
  EXPECT_EQ(walk.Current()->Lane->ID(), 109);
  // `Next` only looks ahead and `Step` moves, so reading it leaves the current segment at 109.
  EXPECT_EQ(walk.Next()->Lane->ID(), crosswalk);
  EXPECT_EQ(walk.Last()->Lane->ID(), 409);
  EXPECT_FALSE(walk.AtLast());
  // The text shows just the segments around the current one: [0] and [1] at the start, and [-1] as
  // well once a step has been made. Doubled braces are how fmt writes a single one.
  EXPECT_EQ(walk.String(),
            fmt::format("PedestrianRoute: ok=true, indexJourney=0, indexRoute=0, start=({{Lane: "
                        "109, S: 3, Aoi: none}}), end=({{Lane: 409, S: 5, Aoi: none}}), "
                        "[0]={{Lane: 109, Direction: MOVING_DIRECTION_FORWARD}}, [1]={{Lane: {}, "
                        "Direction: MOVING_DIRECTION_FORWARD}}",
                        crosswalk));
  ASSERT_TRUE(walk.Step());
  EXPECT_THAT(walk.String(), HasSubstr(", [-1]={Lane: 109"));
  ASSERT_TRUE(walk.Step());
  EXPECT_TRUE(walk.AtLast());
  EXPECT_EQ(walk.Next(), nullptr);
  // A refused step must change nothing, so a caller can try it to learn whether the walk is over.
  EXPECT_FALSE(walk.Step());  // stays on the last
  EXPECT_EQ(walk.Current()->Lane->ID(), 409);

  // A walking answer without segments leaves the route not valid.
  walk.SetEnds(fx.On(109, 0), fx.On(409, 0));
  walk.ProcessRouting(Response({Walk({})}));
  EXPECT_FALSE(walk.Ok());
}

TEST(MultiModalRouteTest, WalkThenRideThenWalk) {
  Town town;
  const citygen::TransitLine& line = town.BusLine(3);
  const int32_t first = line.stations[0];
  const int32_t second = line.stations[1];
  // Stations are AOIs, so their walking lanes are found like those of any other AOI. Using these
  // lanes makes the given walks touch the stations where the ride starts and ends.
  const int32_t walk_in = town.FirstWalkingLane(first);
  const int32_t walk_out = town.FirstWalkingLane(second);
  MultiModalRoute route(&town.world, kPerson);
  // A given route; its empty ride is dropped and the walk leads to the ride.
  city::trip::v2::Trip trip;
  trip.set_mode(city::trip::v2::TRIP_MODE_BUS_WALK);
  trip.mutable_end()->mutable_aoi_position()->set_aoi_id(second);
  for (const pb::Journey& journey :
       {Walk({walk_in}), Bus({}), Bus({{line.subline_id, first, second}}), Walk({walk_out})}) {
    *trip.add_routes() = journey;
  }
  route.ProduceRouting(trip, RoutePositionOnLane(town.network->lanes().Get(walk_in), 0),
                       pb::ROUTE_TYPE_BUS, true);
  ASSERT_TRUE(route.Ok());  // taken at once: nothing to wait for
  EXPECT_EQ(route.Type(), MultiModalType::kWalk);
  // The walk ends at the station, at its walking position on the walk's lane.
  const RoutePosition walk_end = route.Pedestrian().End();
  EXPECT_EQ(walk_end.Aoi, town.Aoi(first));
  EXPECT_EQ(walk_end.Lane->ID(), walk_in);
  EXPECT_EQ(walk_end.S, town.Aoi(first)->WalkingS(walk_in));

  ASSERT_TRUE(route.NextRoute());
  EXPECT_EQ(route.Type(), MultiModalType::kByBus);
  EXPECT_EQ(route.Passenger().StartStation(), town.Aoi(first));
  EXPECT_EQ(route.Passenger().EndStation(), town.Aoi(second));
  EXPECT_EQ(route.Passenger().SublineID(), line.subline_id);
  EXPECT_FALSE(route.Passenger().NeedWalkingRoute());
  const RoutePosition boarding = route.GetCurrentStartPosition();
  // For a ride, the start position is on the station's lane for this subline, not on a walking
  // lane.
  EXPECT_EQ(boarding.Lane->ID(), town.Aoi(first)->GetSublineLaneID(line.subline_id));

  ASSERT_TRUE(route.NextRoute());
  EXPECT_EQ(route.Type(), MultiModalType::kWalk);
  EXPECT_EQ(route.Pedestrian().Start().Lane->ID(), walk_out);
  // The last walk has no ride after it, so its end comes from the trip.
  EXPECT_EQ(route.Pedestrian().End().Aoi, town.Aoi(second));

  // The chain is used up. `ForceEnd` stays false because the trip was completed; it turns true
  // only when a trip is cut short, as in the last test of this file.
  EXPECT_FALSE(route.NextRoute());
  EXPECT_FALSE(route.Ok());
  EXPECT_FALSE(route.ForceEnd());
}

TEST(MultiModalRouteTest, ChangeOfLineWalksOnlyBetweenDifferentStations) {
  Town town;
  const citygen::TransitLine& line = town.BusLine(4);
  const std::vector<int32_t>& s = line.stations;
  const int32_t id = line.subline_id;
  struct Case {
    const char* name;
    std::vector<Ride> rides;
    // Whether the person has to walk between the rides: not when the second ride starts at `s[1]`,
    // where the first ended, but when it starts at `s[2]`.
    bool transfer_walk;
  };
  const std::vector<Case> cases = {
      {"same station", {{id, s[0], s[1]}, {id, s[1], s[2]}}, false},
      {"another station", {{id, s[0], s[1]}, {id, s[2], s[3]}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MultiModalRoute route(&town.world, kPerson);
    city::trip::v2::Trip trip;
    trip.set_mode(city::trip::v2::TRIP_MODE_BUS_WALK);
    trip.mutable_end()->mutable_aoi_position()->set_aoi_id(c.rides.back().to);
    *trip.add_routes() = Bus(c.rides);
    // The person starts in the AOI of the first station, so the trip begins with the ride itself
    // and no walk comes before it.
    route.ProduceRouting(trip, RoutePositionInAoi(town.Aoi(c.rides[0].from)), pb::ROUTE_TYPE_BUS,
                         true);
    ASSERT_TRUE(route.Ok());
    EXPECT_EQ(route.Type(), MultiModalType::kByBus);
    ASSERT_EQ(route.Passenger().NeedWalkingRoute(), c.transfer_walk);
    if (c.transfer_walk) {
      EXPECT_EQ(route.Passenger().WalkStart().Aoi, town.Aoi(c.rides[0].to));
      EXPECT_EQ(route.Passenger().WalkEnd().Aoi, town.Aoi(c.rides[1].from));
      // The walk is searched at once and the person can set off.
      ASSERT_TRUE(route.NextRoute());
      EXPECT_EQ(route.Type(), MultiModalType::kTransfer);
      ASSERT_TRUE(route.Pedestrian().Ok());
      // The request names only the two stations, so the test does not fix which walking lane is
      // chosen at either end, only that it belongs to the right station.
      EXPECT_TRUE(town.Aoi(c.rides[0].to)
                      ->WalkingLanes()
                      .Contains(route.GetCurrentStartPosition().Lane->ID()));
      EXPECT_TRUE(town.Aoi(c.rides[1].from)
                      ->WalkingLanes()
                      .Contains(route.GetCurrentEndPosition().Lane->ID()));
      // Once the transfer walk has begun the need is settled. If the flag stayed set, the next
      // step would lead to another walk instead of the second ride.
      EXPECT_FALSE(route.Passenger().NeedWalkingRoute());
    }
    // Both cases meet here: one comes straight from the first ride, the other from the transfer
    // walk, and each must now be on the second ride.
    ASSERT_TRUE(route.NextRoute());
    EXPECT_EQ(route.Type(), MultiModalType::kByBus);
    EXPECT_EQ(route.Passenger().StartStation(), town.Aoi(c.rides[1].from));
    EXPECT_FALSE(route.NextRoute());
    EXPECT_FALSE(route.ForceEnd());
  }
}

// A router that finds nothing.
class NoWayRouter : public routing::IRouter {
 public:
  // Answers on the calling thread: `done` has run before the function returns, and the future is
  // already fulfilled, so a wait on it returns at once.
  std::shared_future<void> GetRoute(pb::GetRouteRequest request, Done done) override {
    done(GetRouteSync(request));
    std::promise<void> finished;
    finished.set_value();
    return finished.get_future().share();
  }
  // The empty response has no journeys, which a route takes as a search without result.
  pb::GetRouteResponse GetRouteSync(const pb::GetRouteRequest&) override { return {}; }
};

TEST(MultiModalRouteTest, ChangeOfLineWithoutAWalkEndsTheTrip) {
  Town town;
  NoWayRouter no_way;
  // Replaces the router the world uses before any route is made. The trip has a given route, so
  // the first ride needs no search and only the change from `s[1]` to `s[2]` reaches this router.
  town.world.router = &no_way;
  const citygen::TransitLine& line = town.BusLine(4);
  const std::vector<int32_t>& s = line.stations;
  city::trip::v2::Trip trip;
  trip.set_mode(city::trip::v2::TRIP_MODE_BUS_WALK);
  trip.mutable_end()->mutable_aoi_position()->set_aoi_id(s[3]);
  *trip.add_routes() = Bus({{line.subline_id, s[0], s[1]}, {line.subline_id, s[2], s[3]}});
  MultiModalRoute route(&town.world, kPerson);
  route.ProduceRouting(trip, RoutePositionInAoi(town.Aoi(s[0])), pb::ROUTE_TYPE_BUS, true);
  ASSERT_TRUE(route.Ok());
  // The second ride exists but cannot be reached, so the step fails as it does at the normal end
  // of a chain. `ForceEnd` is what tells the two apart.
  EXPECT_FALSE(route.NextRoute());
  EXPECT_TRUE(route.ForceEnd());
  EXPECT_FALSE(route.Ok());
  // The next trip starts afresh.
  route.ProduceRouting(trip, RoutePositionInAoi(town.Aoi(s[0])), pb::ROUTE_TYPE_BUS, true);
  EXPECT_FALSE(route.ForceEnd());
  EXPECT_TRUE(route.Ok());
}

}  // namespace
}  // namespace veloria::person
