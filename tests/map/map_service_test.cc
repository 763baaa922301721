// The lane, road, traffic-light and AOI services called in the process on a
// signalled four-way junction with one AOI: what they read, what they
// refuse with which code and message, and when their changes show.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "aoi_fixture.h"
#include "city/map/v2/aoi_service.pb.h"
#include "city/map/v2/lane_service.pb.h"
#include "city/map/v2/road_service.pb.h"
#include "city/map/v2/traffic_light_service.pb.h"
#include "four_way_junction.h"
#include "map/aoi_service.h"
#include "map/lane_manager.h"
#include "map/lane_service.h"
#include "map/road_network.h"
#include "map/road_service.h"
#include "map/traffic_light_service.h"
#include "test_context.h"
#include "test_person.h"

namespace veloria::map::testing {
namespace {

namespace pb = ::city::map::v2;
using rpc::Code;

constexpr int32_t kJunction = 300000000;
constexpr int32_t kAoi = 500000000;
const int32_t kRoad = FourWayInRoadId(0);
const int32_t kRoadLane = FourWayRoadLaneId(kRoad, 0);
const int32_t kWalkLane = FourWayWalkingLaneId(kRoad);
const int32_t kJunctionLane = FourWayJunctionLaneId(0, FourWayTurn::kStraight, 0);

// Runs the method's handler directly with a fresh call context, so no server or connection is
// needed. The status goes back unchecked, which lets the tests of refusals examine it.
template <typename Response, typename Request>
rpc::Status Call(const rpc::Service& service, const std::string& method, const Request& request,
                 Response* response) {
  const rpc::Method* m = service.FindMethod(method);
  EXPECT_NE(m, nullptr) << method;
  rpc::CallContext context;
  return m->handler(request, response, context);
}

// For calls that have to succeed. Response is named by the caller, while Request is deduced. A
// refused call is reported as a test failure without ending the test, and whatever is in the
// response is returned.
template <typename Response, typename Request>
Response MustCall(const rpc::Service& service, const std::string& method, const Request& request) {
  Response response;
  rpc::Status status = Call(service, method, request, &response);
  EXPECT_TRUE(status.ok()) << method << ": " << status.message;
  return response;
}

// The whole message must match, not just a part of it. When the code differs, the message received
// is printed to show which error came instead.
void ExpectError(const rpc::Status& status, Code code, const std::string& message) {
  EXPECT_EQ(status.code, code) << status.message;
  EXPECT_EQ(status.message, message);
}

// Member order matters: the network takes the address of ctx_, and the services take the address
// of the network, so each is declared after what it points to. The services exist before the map
// is loaded, since Init runs only in Build. That lets a test call them on a network that is still
// empty.
class MapServiceTest : public ::testing::Test {
 protected:
  MapServiceTest() {
    // Has to be set before Build. Without it the junction runs adaptively and refuses a program,
    // as MapServiceAdaptiveTest shows with the same junction map.
    ctx_.mutable_runtime_config().C.prefer_fixed_light = true;
    map_ = FourWayJunctionMap({.fixed_program = true});
    pb::Aoi* aoi = AddSquareAoi(map_, kAoi, 20, -40, 10, false);
    AddDrivingPosition(aoi, kRoadLane, 50);
  }

  void Build() { network_.Init(map_); }
  // The rest of the current step and the next prepare.
  void NextStep() {
    // One second passes here. Update comes first, so a change requested through a service before
    // this call is in force, and can be read, once the prepares are done.
    network_.Update(1);
    network_.PrepareLanesAndLights();
    network_.PrepareAois();
  }

  pb::GetTrafficLightResponse Light() {
    pb::GetTrafficLightRequest request;
    request.set_junction_id(kJunction);
    return MustCall<pb::GetTrafficLightResponse>(*lights_, "GetTrafficLight", request);
  }

  TestContext ctx_;
  pb::Map map_;
  RoadNetwork network_{&ctx_};
  std::shared_ptr<rpc::Service> lanes_ = MakeLaneService(&network_);
  std::shared_ptr<rpc::Service> roads_ = MakeRoadService(&network_);
  std::shared_ptr<rpc::Service> lights_ = MakeTrafficLightService(&network_);
  std::shared_ptr<rpc::Service> aois_ = MakeAoiService(&network_);
};

// Build is left out on purpose. A request without ids asks for every lane and gets an empty list,
// while a road asked for by id is still refused.
TEST_F(MapServiceTest, BeforeTheFirstDayTheNetworkIsEmpty) {
  EXPECT_EQ(MustCall<pb::GetLaneResponse>(*lanes_, "GetLane", pb::GetLaneRequest()).states_size(),
            0);
  pb::GetRoadRequest road;
  road.add_road_ids(kRoad);
  pb::GetRoadResponse response;
  ExpectError(Call(*roads_, "GetRoad", road, &response), Code::kInvalidArgument,
              "road [" + std::to_string(kRoad) + "] not found");
}

TEST_F(MapServiceTest, GetLaneListsEveryUnknownIdOrAnswersInRequestOrder) {
  Build();
  pb::GetLaneRequest request;
  // The unknown ids 7 and 9 stand between known ones. The message has to name both in request
  // order, and the known lanes must not be answered in part.
  for (int32_t id : {kRoadLane, 7, kWalkLane, 9}) request.add_lane_ids(id);
  pb::GetLaneResponse response;
  ExpectError(Call(*lanes_, "GetLane", request, &response), Code::kInvalidArgument,
              "lane [7 9] not found");
  EXPECT_EQ(response.states_size(), 0);

  request.clear_lane_ids();
  // An order that differs from the one above, so that the answer has to follow the request.
  for (int32_t id : {kWalkLane, kJunctionLane, kRoadLane}) request.add_lane_ids(id);
  response = MustCall<pb::GetLaneResponse>(*lanes_, "GetLane", request);
  ASSERT_EQ(response.states_size(), 3);
  EXPECT_EQ(response.states(0).id(), kWalkLane);
  EXPECT_EQ(response.states(1).id(), kJunctionLane);
  EXPECT_EQ(response.states(2).id(), kRoadLane);

  // No ids at all means every lane of the map, not none.
  response = MustCall<pb::GetLaneResponse>(*lanes_, "GetLane", pb::GetLaneRequest());
  EXPECT_EQ(response.states_size(), map_.lanes_size());
}

TEST_F(MapServiceTest, LaneSpeedLimitAndClosureShowFromTheNextPrepare) {
  Build();
  // The pointer stays in use across the steps below, so the test sees the lane's own state beside
  // the answers of the services.
  Lane* lane = network_.lanes().Get(kRoadLane);
  pb::SetLaneMaxVRequest close;
  close.set_lane_id(kRoadLane);
  // A limit of 0 closes the lane: after the next prepare it reports a restriction as well as a
  // limit of 0.
  close.set_max_v(0);
  MustCall<pb::SetLaneMaxVResponse>(*lanes_, "SetLaneMaxV", close);
  EXPECT_FALSE(lane->Restriction()) << "in force before the next prepare";
  NextStep();
  EXPECT_TRUE(lane->Restriction());
  EXPECT_EQ(lane->MaxV(), 0);

  // The road's only driving lane is closed: the road is restricted.
  pb::GetRoadRequest road;
  road.add_road_ids(kRoad);
  pb::GetRoadResponse roads = MustCall<pb::GetRoadResponse>(*roads_, "GetRoad", road);
  ASSERT_EQ(roads.states_size(), 1);
  EXPECT_EQ(roads.states(0).level(), pb::ROAD_LEVEL_RESTRICTED);
  EXPECT_EQ(roads.states(0).reason(), pb::INTERRUPTION_REASON_RUINED);
  EXPECT_EQ(roads.states(0).avg_v(), 0);
  EXPECT_EQ(roads.states(0).lanes_size(), 2);  // driving and walking lane
  // The flag stays set in this request, so the later GetRoad call also comes back without lanes;
  // only level and reason are read there.
  road.set_exclude_lane(true);
  EXPECT_EQ(MustCall<pb::GetRoadResponse>(*roads_, "GetRoad", road).states(0).lanes_size(), 0);

  pb::SetLaneMaxVRequest reopen = close;
  // A positive limit lifts the closure that the limit of 0 brought, with no separate call to clear
  // the restriction.
  reopen.set_max_v(10);
  MustCall<pb::SetLaneMaxVResponse>(*lanes_, "SetLaneMaxV", reopen);
  NextStep();
  EXPECT_FALSE(lane->Restriction());
  EXPECT_EQ(lane->MaxV(), 10);
  roads = MustCall<pb::GetRoadResponse>(*roads_, "GetRoad", road);
  EXPECT_NE(roads.states(0).level(), pb::ROAD_LEVEL_RESTRICTED);
  EXPECT_EQ(roads.states(0).reason(), pb::INTERRUPTION_REASON_UNSPECIFIED);

  // Closing by restriction is independent of the limit: the lane is reported as restricted but
  // keeps its limit of 10, as the last check shows.
  pb::SetLaneRestrictionRequest restrict;
  restrict.set_lane_id(kRoadLane);
  restrict.set_restriction(true);
  MustCall<pb::SetLaneRestrictionResponse>(*lanes_, "SetLaneRestriction", restrict);
  NextStep();
  pb::GetLaneRequest get;
  get.add_lane_ids(kRoadLane);
  EXPECT_TRUE(MustCall<pb::GetLaneResponse>(*lanes_, "GetLane", get).states(0).restriction());
  EXPECT_EQ(lane->MaxV(), 10);
}

TEST_F(MapServiceTest, LaneSettersRefuseBadLanesAndLimits) {
  Build();
  // Each case has one thing wrong: a bad lane comes with a good limit and a bad limit with a good
  // lane. So the message tells which check refused it. NaN needs its own case because every
  // ordered comparison with it is false, and a plain test for negative values would let it
  // through.
  struct Case {
    int32_t lane;
    double max_v;
    std::string message;
  };
  const Case cases[] = {
      {123456, 10, "lane id does not exist"},
      {kJunctionLane, 10, "lane is not in road"},
      {kRoadLane, -1, "invalid max_v -1"},
      {kRoadLane, std::numeric_limits<double>::quiet_NaN(), "invalid max_v nan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    pb::SetLaneMaxVRequest request;
    request.set_lane_id(c.lane);
    request.set_max_v(c.max_v);
    pb::SetLaneMaxVResponse response;
    ExpectError(Call(*lanes_, "SetLaneMaxV", request, &response), Code::kInvalidArgument,
                c.message);
  }
  pb::SetLaneRestrictionRequest restrict;
  restrict.set_lane_id(kJunctionLane);
  restrict.set_restriction(true);
  pb::SetLaneRestrictionResponse response;
  ExpectError(Call(*lanes_, "SetLaneRestriction", restrict, &response), Code::kInvalidArgument,
              "lane is not in road");
  // A refused request must leave nothing behind that the next prepare would apply: after a full
  // step the junction lane is still open and the road lane still has its limit of 15.
  NextStep();
  EXPECT_FALSE(network_.lanes().Get(kJunctionLane)->Restriction());
  EXPECT_EQ(network_.lanes().Get(kRoadLane)->MaxV(), 15);
}

TEST_F(MapServiceTest, GetLaneByBoxTakesCentresStrictlyInside) {
  Build();
  // The box is laid around this lane's own centre and reaches 0.01 to each side, which takes in no
  // other lane's centre.
  const geometry::Point centre = network_.lanes().Get(kRoadLane)->CenterLngLat();
  pb::GetLaneByLongLatBBoxRequest request;
  request.mutable_bbox()->set_min_longitude(centre.X - 0.01);
  request.mutable_bbox()->set_max_longitude(centre.X + 0.01);
  request.mutable_bbox()->set_min_latitude(centre.Y - 0.01);
  request.mutable_bbox()->set_max_latitude(centre.Y + 0.01);
  auto response =
      MustCall<pb::GetLaneByLongLatBBoxResponse>(*lanes_, "GetLaneByLongLatBBox", request);
  ASSERT_EQ(response.states_size(), 1);
  EXPECT_EQ(response.states(0).id(), kRoadLane);
  // Only the lower longitude moves, to exactly the centre's value. The comparison is strict, so
  // the lane drops out although the other three borders still enclose it.
  request.mutable_bbox()->set_min_longitude(centre.X);  // on the border: outside
  EXPECT_EQ(MustCall<pb::GetLaneByLongLatBBoxResponse>(*lanes_, "GetLaneByLongLatBBox", request)
                .states_size(),
            0);
}

// No map is built, as the answer does not depend on one. The message carries the full name of the
// method.
TEST_F(MapServiceTest, RoadServiceOffersNeitherRuinInfoNorEvents) {
  pb::GetRuinInfoResponse ruin;
  ExpectError(Call(*roads_, "GetRuinInfo", pb::GetRuinInfoRequest(), &ruin), Code::kUnimplemented,
              "city.map.v2.RoadService.GetRuinInfo is not implemented");
  pb::GetEventsResponse events;
  ExpectError(Call(*roads_, "GetEvents", pb::GetEventsRequest(), &events), Code::kUnimplemented,
              "city.map.v2.RoadService.GetEvents is not implemented");
}

TEST_F(MapServiceTest, TrafficLightProgramAndPhaseChangeAtTheNextStep) {
  Build();
  NextStep();
  pb::GetTrafficLightResponse before = Light();
  ASSERT_EQ(before.traffic_light().phases_size(), 4);
  // A copy, so the new program can be built from it and keeps the junction id and the states of
  // every phase.
  const pb::TrafficLight old_program = before.traffic_light();

  pb::SetTrafficLightRequest set;
  *set.mutable_traffic_light() = old_program;
  // Every phase gets the same new duration, while index and remaining time are set on their own:
  // the program starts in phase 2 with 5 seconds left, not at the start of phase 0.
  for (pb::Phase& phase : *set.mutable_traffic_light()->mutable_phases()) phase.set_duration(20);
  set.set_phase_index(2);
  set.set_time_remaining(5);
  MustCall<pb::SetTrafficLightResponse>(*lights_, "SetTrafficLight", set);
  NextStep();
  pb::GetTrafficLightResponse after = Light();
  EXPECT_EQ(after.traffic_light().phases(0).duration(), 20);
  EXPECT_EQ(after.phase_index(), 2);
  EXPECT_DOUBLE_EQ(after.time_remaining(), 4);  // set to 5, then one second passed

  pb::SetTrafficLightPhaseRequest phase;
  phase.set_junction_id(kJunction);
  phase.set_phase_index(0);
  // This request carries no program, just a phase and its time. The 8 seconds become 7 because the
  // step that brings the change in also runs for one second.
  phase.set_time_remaining(8);
  MustCall<pb::SetTrafficLightPhaseResponse>(*lights_, "SetTrafficLightPhase", phase);
  NextStep();
  EXPECT_EQ(Light().phase_index(), 0);
  EXPECT_DOUBLE_EQ(Light().time_remaining(), 7);
}

TEST_F(MapServiceTest, RefusedTrafficLightRequestsLeaveTheRunningProgram) {
  Build();
  NextStep();
  const pb::GetTrafficLightResponse before = Light();
  // Each phase needs one state per lane of the junction, so the expected message is made from the
  // lane count in the map record.
  const std::string lanes = std::to_string(map_.junctions(0).lane_ids_size());

  pb::SetTrafficLightRequest valid;
  *valid.mutable_traffic_light() = before.traffic_light();
  // Duration 40, phase 1 and 3 seconds are there to leave a trace: if a refused request were
  // applied even in part, the comparison at the end of the test would show it.
  for (pb::Phase& phase : *valid.mutable_traffic_light()->mutable_phases()) phase.set_duration(40);
  valid.set_phase_index(1);
  valid.set_time_remaining(3);

  struct Case {
    std::string name;
    pb::SetTrafficLightRequest request;
    std::string message;
  };
  // Each case but the last starts from a copy of the valid request and spoils one field, so no
  // other check can be the one that refuses it.
  std::vector<Case> cases;
  cases.push_back({"unknown junction", valid, "junction id does not exist"});
  cases.back().request.mutable_traffic_light()->set_junction_id(42);
  cases.push_back({"negative time", valid, "invalid remaining time"});
  cases.back().request.set_time_remaining(-1);
  cases.push_back({"phase past the end", valid, "phase index 4 out of range [0, 4)"});
  // There are four phases, so 4 is the first index past the end.
  cases.back().request.set_phase_index(4);
  cases.push_back({"states per phase", valid,
                   "number of lanes " + lanes + " and traffic light states 1 does not match"});
  // Just the last phase is cut down to one state. The check has to go through all the phases to
  // find it; looking at the first would not do.
  cases.back().request.mutable_traffic_light()->mutable_phases(3)->mutable_states()->Truncate(1);
  cases.push_back({"no program", pb::SetTrafficLightRequest(), "traffic_light is required"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::SetTrafficLightResponse response;
    ExpectError(Call(*lights_, "SetTrafficLight", c.request, &response), Code::kInvalidArgument,
                c.message);
  }
  // The faults pile up in this one request, which pins the order of the checks. Index 9 is refused
  // first; with a negative time added, the time is reported; with an unknown junction added as
  // well, the junction is reported. So the junction is checked before the time, and the time
  // before the index.
  pb::SetTrafficLightPhaseRequest phase;
  phase.set_junction_id(kJunction);
  phase.set_phase_index(9);
  pb::SetTrafficLightPhaseResponse phase_response;
  ExpectError(Call(*lights_, "SetTrafficLightPhase", phase, &phase_response),
              Code::kInvalidArgument, "phase index 9 out of range [0, 4)");
  phase.set_time_remaining(-0.5);
  ExpectError(Call(*lights_, "SetTrafficLightPhase", phase, &phase_response),
              Code::kInvalidArgument, "invalid remaining time");
  phase.set_junction_id(42);
  ExpectError(Call(*lights_, "SetTrafficLightPhase", phase, &phase_response),
              Code::kInvalidArgument, "junction id does not exist");

  // After all the refusals one ordinary step passes: the same durations, the same phase, and one
  // second less on the clock.
  NextStep();
  const pb::GetTrafficLightResponse after = Light();
  EXPECT_EQ(after.traffic_light().phases(0).duration(),
            before.traffic_light().phases(0).duration());
  EXPECT_EQ(after.phase_index(), before.phase_index());
  EXPECT_DOUBLE_EQ(after.time_remaining(), before.time_remaining() - 1);
}

TEST_F(MapServiceTest, ProgramWithoutPhasesAndSwitchedOffSignalsShowGreen) {
  Build();
  NextStep();
  Lane* lane = network_.lanes().Get(kJunctionLane);
  // Steps until the lane shows red, for at most 60 seconds, and returns at the first red. It
  // proves that the program is really running, so the checks for steady green below mean
  // something.
  auto some_red = [&] {
    for (int k = 0; k < 60; ++k) {
      NextStep();
      if (lane->Light().first == pb::LIGHT_STATE_RED) return true;
    }
    return false;
  };
  ASSERT_TRUE(some_red());

  pb::SetTrafficLightStatusRequest off;
  off.set_junction_id(kJunction);
  off.set_ok(false);
  MustCall<pb::SetTrafficLightStatusResponse>(*lights_, "SetTrafficLightStatus", off);
  // The switch takes effect at the next prepare. Without this step the loop's first check could
  // still see a light of the running program.
  NextStep();
  // The check comes before the step in each round, so 60 states in a row have to be green, longer
  // than some_red needed to find a red one.
  for (int k = 0; k < 60; ++k, NextStep()) ASSERT_EQ(lane->Light().first, pb::LIGHT_STATE_GREEN);
  off.set_ok(true);
  MustCall<pb::SetTrafficLightStatusResponse>(*lights_, "SetTrafficLightStatus", off);
  ASSERT_TRUE(some_red());

  pb::SetTrafficLightRequest stop;
  // Only the junction id is filled in. A program without phases is accepted and removes the
  // running one, unlike a request with no traffic_light at all, which is refused.
  stop.mutable_traffic_light()->set_junction_id(kJunction);
  MustCall<pb::SetTrafficLightResponse>(*lights_, "SetTrafficLight", stop);
  NextStep();
  NextStep();
  EXPECT_FALSE(Light().has_traffic_light());
  EXPECT_EQ(lane->Light().first, pb::LIGHT_STATE_GREEN);
  // With no program there is no change ahead, so the time left is infinite.
  EXPECT_EQ(lane->Light().second, std::numeric_limits<double>::infinity());
}

// Makes its own context instead of using the fixture, whose constructor turns on the preference
// for fixed programs.
TEST(MapServiceAdaptiveTest, AdaptiveJunctionHasNoProgramAndRefusesOne) {
  TestContext ctx;
  RoadNetwork network(&ctx);
  pb::Map map = FourWayJunctionMap({.fixed_program = true});  // not preferred: adaptive
  network.Init(map);
  auto lights = MakeTrafficLightService(&network);
  pb::GetTrafficLightRequest get;
  get.set_junction_id(kJunction);
  pb::GetTrafficLightResponse response =
      MustCall<pb::GetTrafficLightResponse>(*lights, "GetTrafficLight", get);
  EXPECT_FALSE(response.has_traffic_light());
  EXPECT_EQ(response.phase_index(), 0);

  pb::SetTrafficLightRequest set;
  *set.mutable_traffic_light() = map.junctions(0).fixed_program();
  pb::SetTrafficLightResponse set_response;
  ExpectError(Call(*lights, "SetTrafficLight", set, &set_response), Code::kInvalidArgument,
              "mp: cannot set traffic light with traffic light algorithm");
}

TEST_F(MapServiceTest, GetAoiListsThePersonsInside) {
  Build();
  // Two different ids whose sum is 10. The check below adds up the ids it gets, so it passes in
  // whichever order the persons are listed.
  TestPerson a(7), b(3);
  Aoi* aoi = network_.aois().Get(kAoi);
  aoi->AddPerson(&a, false);
  aoi->AddPerson(&b, false);
  NextStep();
  pb::GetAoiRequest request;
  request.add_aoi_ids(kAoi);
  pb::GetAoiResponse response = MustCall<pb::GetAoiResponse>(*aois_, "GetAoi", request);
  ASSERT_EQ(response.states_size(), 1);
  EXPECT_EQ(response.states(0).id(), kAoi);
  ASSERT_EQ(response.states(0).persons_size(), 2);
  EXPECT_EQ(response.states(0).persons(0).id() + response.states(0).persons(1).id(), 10);

  // The known AOI stays in the request, and the message names only the two unknown ids.
  request.add_aoi_ids(1);
  request.add_aoi_ids(2);
  ExpectError(Call(*aois_, "GetAoi", request, &response), Code::kInvalidArgument,
              "aoi [1 2] not found");
  EXPECT_EQ(MustCall<pb::GetAoiResponse>(*aois_, "GetAoi", pb::GetAoiRequest()).states_size(), 1);
}

}  // namespace
}  // namespace veloria::map::testing
