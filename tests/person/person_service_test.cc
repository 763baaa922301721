// The person service called in the process, and the remote control of
// vehicles it serves: what each call refuses with which message, what the
// queries return, and the exchange of one step between the vehicles and an
// outside program, including a program that answers badly or not at all.

#include "person/person_service.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/parallel.h"
#include "city/person/v2/person_service.pb.h"
#include "map/lane.h"
#include "map/lane_manager.h"
#include "map/road.h"
#include "person/person.h"
#include "person/person_manager.h"
#include "person/remote_control.h"
#include "car_attribute.h"
#include "vehicle_fixture.h"
#include "world_fixture.h"
#include "../map/four_way_junction.h"

namespace veloria::person {
namespace {

namespace pb = ::city::person::v2;
using city::routing::v2::Journey;
using map::testing::FourWayInRoadId;
using map::testing::FourWayOutRoadId;
using map::testing::FourWayRoadLaneId;
using rpc::Code;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// Road 1 comes in from the east and goes straight on into road 6 (west),
// left into road 8 and right into road 4; it has no way into road 2.
const int32_t kInRoad = FourWayInRoadId(0);
// The argument is the arm of the junction, and arm 0 is the one the cars come in by. Arms 0, 1 and
// 2 give the outgoing roads 2, 4 and 6, which are the U-turn, the right turn and the way straight
// on.
const int32_t kStraightOut = FourWayOutRoadId(2);
// Reachable from kInRoad but not the destination, for a journey that is connected and still ends
// in the wrong place.
const int32_t kRightOut = FourWayOutRoadId(1);
// A road that exists but cannot be reached from kInRoad, so a journey to it fails on the
// connection and not on an unknown id.
const int32_t kUTurnOut = FourWayOutRoadId(0);
const int32_t kInLane = FourWayRoadLaneId(kInRoad, 0);
const int32_t kStraightOutLane = FourWayRoadLaneId(kStraightOut, 0);

// The tests place cars as far as s = 370 on the incoming lane, which relies on the road length of
// 400.
city::map::v2::Map TestMap() {
  return map::testing::FourWayJunctionMap({.road_length = 400, .fixed_program = true});
}

pb::VehicleAttribute Car() { return testing::TestCityCarAttribute(); }

// A person at home on lane `lane` who drives to the straight-on road at
// `departure`.
pb::Person Driver(int32_t id, int32_t lane, double s, double departure) {
  pb::Person p;
  p.set_id(id);
  p.mutable_home()->mutable_lane_position()->set_lane_id(lane);
  p.mutable_home()->mutable_lane_position()->set_s(s);
  *p.mutable_vehicle_attribute() = Car();
  city::trip::v2::Trip* trip = p.add_schedules()->add_trips();
  trip->set_mode(city::trip::v2::TRIP_MODE_DRIVE_ONLY);
  // Departure 0 lets the person leave at the start, while 3600 keeps it asleep for the few steps a
  // test runs.
  trip->set_departure_time(departure);
  trip->mutable_end()->mutable_lane_position()->set_lane_id(kStraightOutLane);
  trip->mutable_end()->mutable_lane_position()->set_s(200);
  return p;
}

// No lane change target is set here, which leaves the vehicle in its lane. Tests that want one add
// it afterwards.
pb::VehicleAction Action(int32_t id, double acc) {
  pb::VehicleAction action;
  action.set_id(id);
  action.set_acc(acc);
  return action;
}

// The roads go into the driving part whatever the type, so a walking journey with good roads is
// wrong in its type alone. With an empty list mutable_driving() is not called, and the journey has
// a type but no driving part.
pb::VehicleRouteAction Route(
    int32_t id, std::vector<int32_t> roads,
    city::routing::v2::JourneyType type = city::routing::v2::JOURNEY_TYPE_DRIVING) {
  pb::VehicleRouteAction route;
  route.set_id(id);
  route.mutable_journey()->set_type(type);
  for (int32_t road : roads) route.mutable_journey()->mutable_driving()->add_road_ids(road);
  return route;
}

// Finds the handler by name and calls it directly, without a connection. Request and Response may
// also be the protobuf base class, which lets the table of refused requests keep messages of
// different types.
template <typename Response, typename Request>
rpc::Status Call(const rpc::Service& service, const std::string& method, const Request& request,
                 Response* response) {
  const rpc::Method* m = service.FindMethod(method);
  EXPECT_NE(m, nullptr) << method;
  rpc::CallContext context;
  return m->handler(request, response, context);
}

// For calls that have to succeed. A refusal marks the test as failed with the method and its
// message, but the test goes on with whatever the response holds. The caller names Response, since
// it cannot be deduced from the arguments.
template <typename Response, typename Request>
Response MustCall(const rpc::Service& service, const std::string& method, const Request& request) {
  Response response;
  rpc::Status status = Call(service, method, request, &response);
  EXPECT_TRUE(status.ok()) << method << ": " << status.message;
  return response;
}

// A small town stepped like the simulation does: prepare (persons' keys,
// lanes and lights, persons), then update (persons, network).
class PersonServiceTest : public ::testing::Test {
 protected:
  // The manager needs the finished map and the service needs the manager, hence this order. A
  // second call in one test starts again with a new town, but it leaves step_ alone; the caller
  // has to reset that.
  void Build(const std::vector<pb::Person>& records) {
    fx_.Build(TestMap());
    persons_ = std::make_unique<PersonManager>(fx_.world);
    persons_->Init(records);
    service_ = MakePersonService(persons_.get());
  }
  // The step number moves on first, so that the whole prepare belongs to the new step. What a test
  // reads from a snapshot afterwards is the state at the start of this step.
  void Prepare() {
    fx_.SetStep(++step_);
    persons_->PrepareNode();
    fx_.network->PrepareLanesAndLights();
    fx_.network->PrepareAois();
    persons_->Prepare();
  }
  // With a controlled vehicle this blocks until the outside program has answered or the time-out
  // has passed. Tests that play that program therefore run it on a thread of its own.
  void Update() {
    persons_->Update(fx_.ctx.clock().DT);
    fx_.network->Update(fx_.ctx.clock().DT);
  }
  // Runs on the calling thread, so it suits steps in which nobody has to answer a vehicle, or in
  // which running into the time-out is what is tested.
  void Step() {
    Prepare();
    Update();
  }
  // The id must already be in the population: Get returns null for an unknown or still pending
  // person, and the result is dereferenced here.
  Person& person(int32_t id) { return *persons_->Get(id); }

  // The service works on a plain pointer to the manager, and the manager on the fixture's world.
  // Declared in this order, they are destroyed from the service back to the world.
  testing::WorldFixture fx_;
  std::unique_ptr<PersonManager> persons_;
  std::shared_ptr<rpc::Service> service_;
  int32_t step_ = 0;
};

TEST_F(PersonServiceTest, RefusesBadRequestsWithTheirMessages) {
  // Both persons sleep until 3600, so the position requests for person 1 get as far as the checks
  // of the position and are not turned down because the person is travelling.
  Build({Driver(1, kInLane, 10, 3600), Driver(2, kInLane, 50, 3600)});
  Step();

  pb::GetPersonRequest unknown_person;
  unknown_person.set_person_id(99);
  pb::SetScheduleRequest unknown_schedule;
  unknown_schedule.set_person_id(99);
  pb::GetPersonByLongLatBBoxRequest no_box;
  pb::GetPersonByLongLatBBoxRequest swapped;
  // The longitudes are the wrong way round and the latitudes are in order, so one bad axis is
  // enough for a refusal.
  swapped.mutable_bbox()->set_min_longitude(10);
  swapped.mutable_bbox()->set_max_longitude(-10);
  swapped.mutable_bbox()->set_min_latitude(-10);
  swapped.mutable_bbox()->set_max_latitude(10);
  pb::AddPersonRequest taken_id;
  *taken_id.mutable_person() = Driver(2, kInLane, 0, 0);
  pb::AddPersonRequest bad_car;
  *bad_car.mutable_person() = Driver(0, kInLane, 0, 0);
  bad_car.mutable_person()->mutable_vehicle_attribute()->set_length(-1);
  pb::AddPersonRequest homeless;
  *homeless.mutable_person() = Driver(0, 12345, 0, 0);
  // Id 2 stands in both lists and is the one the message names. Id 3 is not in the population, yet
  // the overlap is what gets reported.
  pb::SetControlledVehicleIDsRequest overlap;
  for (int32_t id : {1, 2}) overlap.add_vehicle_ids(id);
  for (int32_t id : {2, 3}) overlap.add_route_vehicle_ids(id);

  // Builds the request around a callable that fills the position, so a case can set a lane, an
  // AOI, several kinds at once or an empty one.
  auto reset = [](int32_t id, auto fill) {
    pb::ResetPersonPositionRequest request;
    request.set_person_id(id);
    fill(*request.mutable_position());
    return request;
  };
  auto lane_at = [](int32_t lane) {
    // The lane is captured by value because this callable is used after lane_at has returned.
    return [lane](city::geo::v2::Position& p) {
      p.mutable_lane_position()->set_lane_id(lane);
      p.mutable_lane_position()->set_s(1);
    };
  };
  const auto aoi_at = [](int32_t aoi) {
    return [aoi](city::geo::v2::Position& p) { p.mutable_aoi_position()->set_aoi_id(aoi); };
  };

  // Requests and responses are of many message types, so a case owns them through pointers to the
  // protobuf base class.
  struct Case {
    const char* method;
    std::unique_ptr<google::protobuf::Message> request;
    std::unique_ptr<google::protobuf::Message> response;
    std::string message;  // a prefix of the error
  };
  auto with = [](const google::protobuf::Message& request,
                 const google::protobuf::Message& response_type) {
    // New() gives an empty message of the same concrete type, which CopyFrom then fills. The base
    // class itself cannot be copied by value.
    std::unique_ptr<google::protobuf::Message> copy(request.New());
    copy->CopyFrom(request);
    // Of the response only the type matters, so an empty one is made for the handler to fill.
    return std::make_pair(std::move(copy),
                          std::unique_ptr<google::protobuf::Message>(response_type.New()));
  };
  std::vector<Case> cases;
  auto add = [&](const char* method, const google::protobuf::Message& request,
                 const google::protobuf::Message& response_type, std::string message) {
    auto [req, resp] = with(request, response_type);
    cases.push_back(Case{method, std::move(req), std::move(resp), std::move(message)});
  };
  add("GetPerson", unknown_person, pb::GetPersonResponse(), "no id 99 in person data");
  add("SetSchedule", unknown_schedule, pb::SetScheduleResponse(), "person id does not exist");
  add("GetPersonByLongLatBBox", no_box, pb::GetPersonByLongLatBBoxResponse(), "bbox is nil");
  add("GetPersonByLongLatBBox", swapped, pb::GetPersonByLongLatBBoxResponse(),
      "wrong bound: " + swapped.bbox().ShortDebugString());
  add("AddPerson", taken_id, pb::AddPersonResponse(), "Person ID 2 already exists!");
  // The record asks for an automatic id, and the message names the one it would have got: 3, after
  // persons 1 and 2. The homeless record below also names 3, because the refusal before it used up
  // no id.
  add("AddPerson", bad_car, pb::AddPersonResponse(), "person 3 (vehicle_attr=");
  add("AddPerson", homeless, pb::AddPersonResponse(), "person 3 home: no id 12345 in lane data");
  add("SetControlledVehicleIDs", overlap, pb::SetControlledVehicleIDsResponse(),
      "vehicleIds and routeVehicleIds overlap: [2]");
  const pb::ResetPersonPositionResponse reset_response;
  add("ResetPersonPosition", reset(99, lane_at(kInLane)), reset_response,
      "person id does not exist");
  add("ResetPersonPosition",
      reset(1,
            [&](city::geo::v2::Position& p) {
              lane_at(kInLane)(p);
              aoi_at(500000000)(p);
            }),
      reset_response, "both aoi and lane position exist");
  // A longitude and latitude alone count as no position. Beside a lane position, as in the last
  // case, they get a message of their own.
  add("ResetPersonPosition",
      reset(1, [](city::geo::v2::Position& p) { p.mutable_longlat_position(); }), reset_response,
      "no position");
  add("ResetPersonPosition", reset(1, aoi_at(500000077)), reset_response,
      "no id 500000077 in aoi data");
  add("ResetPersonPosition", reset(1, lane_at(4242)), reset_response, "no id 4242 in lane data");
  add("ResetPersonPosition",
      reset(1,
            [&](city::geo::v2::Position& p) {
              lane_at(kInLane)(p);
              p.mutable_longlat_position();
            }),
      reset_response, "longlat position is not supported");

  // The code is the same for the whole table. Messages are compared by their beginning, as some go
  // on with details such as the printed vehicle attributes.
  for (Case& c : cases) {
    SCOPED_TRACE(c.method);
    rpc::Status status = Call(*service_, c.method, *c.request, c.response.get());
    EXPECT_EQ(status.code, Code::kInvalidArgument) << status.message;
    EXPECT_THAT(status.message, ::testing::StartsWith(c.message));
  }
  // Nothing refused was added.
  Step();
  // The step before this matters: an accepted person would join only then, and without it the
  // count would be 2 in either case.
  EXPECT_EQ(persons_->persons().size(), 2u);
  EXPECT_EQ(persons_->Get(3), nullptr);
}

TEST_F(PersonServiceTest, QueriesReadTheSnapshotsAndAddedPersonsJoinAtTheNextStep) {
  // Person 1 drives from step 1 on, person 2 sleeps on the same road far
  // behind it, person 3 sleeps on another road.
  Build({Driver(1, kInLane, 10, 0), Driver(2, kInLane, 300, 3600),
         Driver(3, kStraightOutLane, 10, 3600)});
  // The number of steps until the car drives is not fixed, so the loop stops as soon as it does.
  // The check after it catches a car that did not start within five steps.
  for (int i = 0; i < 5 && person(1).Status() != pb::STATUS_DRIVING; ++i) Step();
  ASSERT_EQ(person(1).Status(), pb::STATUS_DRIVING);

  auto vehicles = MustCall<pb::GetAllVehiclesResponse>(*service_, "GetAllVehicles",
                                                       pb::GetAllVehiclesRequest());
  ASSERT_EQ(vehicles.vehicles_size(), 1);
  EXPECT_EQ(vehicles.vehicles(0).base().id(), 1);
  EXPECT_EQ(vehicles.vehicles(0).base().position().lane_position().lane_id(), kInLane);

  pb::GetPersonsRequest some;
  // Both filters apply together: of the listed persons 3 and 1, the excluded status takes out the
  // driving 1 and leaves 3.
  some.add_person_ids(3);
  some.add_person_ids(1);
  some.add_exclude_statuses(pb::STATUS_DRIVING);
  some.set_return_base(true);
  auto listed = MustCall<pb::GetPersonsResponse>(*service_, "GetPersons", some);
  ASSERT_EQ(listed.persons_size(), 1);
  EXPECT_EQ(listed.persons(0).motion().id(), 3);
  EXPECT_TRUE(listed.persons(0).has_base());
  // An empty request filters nothing and returns the three persons. The base record is left out
  // unless return_base asks for it.
  auto all = MustCall<pb::GetPersonsResponse>(*service_, "GetPersons", pb::GetPersonsRequest());
  ASSERT_EQ(all.persons_size(), 3);
  EXPECT_FALSE(all.persons(0).has_base());

  // The box spanned by persons 1 and 2 on the incoming road; its bounds
  // count as inside.
  const geometry::Point at1 = person(1).snapshot.XYZ;
  const geometry::Point at2 = person(2).snapshot.XYZ;
  pb::GetPersonByLongLatBBoxRequest box;
  // Taking the minimum and maximum gives a well-formed box whichever way the lane runs. Both
  // persons then lie exactly on its bounds, so a strict comparison would lose them.
  box.mutable_bbox()->set_min_longitude(std::min(at1.X, at2.X));
  box.mutable_bbox()->set_max_longitude(std::max(at1.X, at2.X));
  box.mutable_bbox()->set_min_latitude(std::min(at1.Y, at2.Y));
  box.mutable_bbox()->set_max_latitude(std::max(at1.Y, at2.Y));
  auto in_box = MustCall<pb::GetPersonByLongLatBBoxResponse>(*service_, "GetPersonByLongLatBBox",
                                                             box);
  std::vector<int32_t> ids;
  for (const pb::PersonRuntime& p : in_box.persons()) ids.push_back(p.motion().id());
  EXPECT_THAT(ids, UnorderedElementsAre(1, 2));
  // Person 2 sleeps and drops out, although its place is still inside the box.
  box.add_exclude_statuses(pb::STATUS_SLEEP);
  in_box = MustCall<pb::GetPersonByLongLatBBoxResponse>(*service_, "GetPersonByLongLatBBox", box);
  ASSERT_EQ(in_box.persons_size(), 1);
  EXPECT_EQ(in_box.persons(0).motion().id(), 1);

  // An added person is seen from the next step on, with the next free id.
  pb::AddPersonRequest add;
  *add.mutable_person() = Driver(0, kStraightOutLane, 30, 3600);
  EXPECT_EQ(MustCall<pb::AddPersonResponse>(*service_, "AddPerson", add).person_id(), 4);
  pb::GetPersonRequest get;
  get.set_person_id(4);
  pb::GetPersonResponse got;
  // The id has been handed out, but the person is not in the population before the next step, so
  // the query is refused.
  EXPECT_FALSE(Call(*service_, "GetPerson", get, &got).ok());
  Step();
  got = MustCall<pb::GetPersonResponse>(*service_, "GetPerson", get);
  EXPECT_EQ(got.person().motion().id(), 4);
  // Unlike GetPersons, this query gives the base record without being asked for it.
  EXPECT_TRUE(got.person().has_base());

  // A driving person cannot be moved.
  pb::ResetPersonPositionRequest move;
  // The target lane exists, so the refusal comes from the state of the person and not from the
  // position.
  move.set_person_id(1);
  move.mutable_position()->mutable_lane_position()->set_lane_id(kInLane);
  pb::ResetPersonPositionResponse moved;
  rpc::Status status = Call(*service_, "ResetPersonPosition", move, &moved);
  EXPECT_EQ(status.message, "person is not sleeping at aoi or lane, unsupported");
}

TEST_F(PersonServiceTest, ScheduleOfACarInAJunctionIsRefusedUntilItHasLeftIt) {
  // The car starts at 370 on a road of length 400, close enough to the junction to be inside it
  // within the steps allowed below.
  Build({Driver(1, kInLane, 370, 0)});
  pb::SetScheduleRequest request;
  request.set_person_id(1);
  // This same request is accepted at the end of the test, so its refusal in between can only come
  // from where the car is.
  request.add_schedules()->add_trips()->set_departure_time(7200);
  bool refused_inside = false;
  // Sixty steps are an upper bound, so a car that gets stuck ends the test instead of running it
  // forever.
  for (int i = 0; i < 60; ++i) {
    Step();
    const map::Lane* lane = person(1).SnapshotLane();
    // The snapshot may have no lane at all, so the null check has to come before InJunction.
    if (lane == nullptr || !lane->InJunction()) continue;
    pb::SetScheduleResponse response;
    rpc::Status status = Call(*service_, "SetSchedule", request, &response);
    EXPECT_EQ(status.code, Code::kInvalidArgument);
    EXPECT_EQ(status.message, "person in a junction dose support schedule setting");
    refused_inside = true;
    while (person(1).SnapshotLane() != nullptr && person(1).SnapshotLane()->InJunction()) Step();
    break;
  }
  // Without this flag a car that did not reach the junction would pass the test with nothing
  // checked.
  ASSERT_TRUE(refused_inside) << "the car never entered the junction";
  MustCall<pb::SetScheduleResponse>(*service_, "SetSchedule", request);
}

// The remote control's protocol, with vehicles played by threads that ask
// the way a vehicle's controller does.
class RemoteControlTest : public ::testing::Test {
 protected:
  // Serial map building: the exchange's threads are the only ones, so that
  // ThreadSanitizer (which cannot see into the task pool) checks them alone.
  RemoteControlTest() : was_serial_(NoParallel()) {
    // The setting is shared by the whole process. Its old value is saved in the initializer,
    // before this line changes it, and the destructor puts it back for the tests that follow.
    SetNoParallel(true);
    fx_.Build(TestMap());
  }
  ~RemoteControlTest() override { SetNoParallel(was_serial_); }

  // A vehicle on the incoming road bound for the straight-on road.
  static pb::VehicleEnv Env(int32_t id) {
    // The position puts the vehicle on kInRoad, and the journey's last road is its destination.
    // The checks of a returned journey measure its first and last road against these two.
    pb::VehicleEnv env;
    env.set_id(id);
    auto* lane = env.mutable_runtime()->mutable_base()->mutable_position()->mutable_lane_position();
    lane->set_lane_id(kInLane);
    lane->set_s(20);
    env.mutable_journey()->set_type(city::routing::v2::JOURNEY_TYPE_DRIVING);
    env.mutable_journey()->mutable_driving()->add_road_ids(kInRoad);
    env.mutable_journey()->mutable_driving()->add_road_ids(kStraightOut);
    return env;
  }
  std::future<DriveAction> AskAction(int32_t id) {
    // std::launch::async forces a real thread. A deferred call would not ask before get(), so a
    // fetch waiting for the vehicle would not be served. The destructor of such a future also
    // waits for its thread, so an unanswered vehicle holds up the end of the test.
    return std::async(std::launch::async, [this, id] { return rc_.ExchangeAction(id, Env(id)); });
  }
  std::future<Journey> AskRoute(int32_t id) {
    return std::async(std::launch::async, [this, id] { return rc_.ExchangeRoute(id, Env(id)); });
  }
  // The prepare of internal step `step` with groups of these sizes.
  void Begin(int32_t step, size_t actions, size_t routes) {
    // The clock and the announced step have to agree. Group sizes announced for another step are
    // ignored, as the step without BeginStep in the first test shows.
    fx_.SetStep(step);
    // The sizes say how many vehicles are going to ask, which is how a fetch knows when its list
    // is complete.
    rc_.BeginStep(step, actions, routes);
  }
  template <typename T>
  static bool Waiting(std::future<T>& answer) {
    // A time-out after 50 ms means that no answer has come so far. It does not prove that the
    // thread has already asked.
    return answer.wait_for(50ms) == std::future_status::timeout;
  }

  bool was_serial_;
  testing::WorldFixture fx_;
  // It is constructed before the constructor body builds the map, so at that moment it receives
  // just the address of the world. Declared after fx_, it is destroyed before it.
  RemoteControl rc_{&fx_.world};
};

TEST_F(RemoteControlTest, WithoutControlledVehiclesFetchAnswersAtOnceOncePerStep) {
  Begin(1, 0, 0);
  // With both groups empty there is nobody to wait for, so the fetch can run on the test's own
  // thread.
  Result<ControlledEnvs> envs = rc_.FetchEnvs();
  ASSERT_TRUE(envs.ok()) << envs.error();
  EXPECT_TRUE(envs->vehicle_envs.empty());
  EXPECT_TRUE(envs->route_vehicle_envs.empty());
  Result<ControlledEnvs> again = rc_.FetchEnvs();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "fetch controlled vehicle envs twice in the same step");
  // Answers for nobody are taken and ignored.
  pb::SetControlledVehicleActionsRequest ignored;
  *ignored.add_vehicle_actions() = Action(5, 1);
  EXPECT_TRUE(rc_.SetActions(ignored).ok());
  Begin(2, 0, 0);
  EXPECT_TRUE(rc_.FetchEnvs().ok());
  // A step whose prepare announced nothing (no persons) controls nobody,
  // whatever an earlier step had.
  Begin(3, 1, 0);
  // One vehicle is announced, so it has to ask on another thread: the fetch below waits for it,
  // and it waits in turn for the actions.
  std::future<DriveAction> vehicle = AskAction(7);
  ASSERT_TRUE(rc_.FetchEnvs().ok());
  *ignored.mutable_vehicle_actions(0) = Action(7, 1);
  ASSERT_TRUE(rc_.SetActions(ignored).ok());
  EXPECT_EQ(vehicle.get().A, 1);
  // The clock moves on without BeginStep. If the group size of step 3 still counted, this fetch
  // would wait for a vehicle that does not ask.
  fx_.SetStep(4);
  Result<ControlledEnvs> unannounced = rc_.FetchEnvs();
  ASSERT_TRUE(unannounced.ok()) << unannounced.error();
  EXPECT_TRUE(unannounced->vehicle_envs.empty());
}

TEST_F(RemoteControlTest, VehiclesGetTheirActionsOnlyFromAWholeAnswer) {
  Begin(1, 2, 0);
  std::future<DriveAction> a = AskAction(7);
  std::future<DriveAction> b = AskAction(9);
  Result<ControlledEnvs> envs = rc_.FetchEnvs();
  ASSERT_TRUE(envs.ok()) << envs.error();
  std::vector<int32_t> ids;
  for (const pb::VehicleEnv& env : envs->vehicle_envs) ids.push_back(env.id());
  // The order depends on which thread asked first, so the ids are compared without it.
  EXPECT_THAT(ids, UnorderedElementsAre(7, 9));
  EXPECT_TRUE(envs->route_vehicle_envs.empty());

  const int32_t target = FourWayRoadLaneId(kInRoad, 0);
  struct Case {
    std::vector<pb::VehicleAction> actions;
    std::vector<pb::VehicleRouteAction> routes;
    std::string message;
  };
  // The first unusable action names a lane that does not exist, the second has an acceleration
  // that is not a number. Each comes with a good action for vehicle 7, which must not get through
  // alone.
  pb::VehicleAction unknown_lane = Action(9, 1);
  unknown_lane.set_lc_target_id(4242);
  pb::VehicleAction not_a_number = Action(9, std::nan(""));
  // The count is taken over distinct vehicles, before the ids are matched. Actions for 7 and 8
  // pass the count of two and then fail because 9 has none.
  const std::vector<Case> refused = {
      {{Action(7, 1)}, {}, "actions count does not match controlled vehicles count"},
      // A later duplicate replaces the earlier one: still one vehicle short.
      {{Action(7, 1), Action(7, 2)}, {}, "actions count does not match controlled vehicles count"},
      {{Action(7, 1), Action(8, 1)}, {}, "no action for controlled vehicles [9]"},
      {{Action(7, 1), unknown_lane}, {}, "invalid actions: [no id 4242 in lane data]"},
      {{Action(7, 1), not_a_number}, {}, "invalid actions: [vehicle 9: acceleration nan"},
      {{Action(7, 1), Action(9, 1)},
       {Route(7, {kInRoad})},
       "routes count does not match route controlled vehicles count"},
  };
  // A refused answer does not use up the step: the table sends six in a row, and a correct one is
  // still accepted afterwards.
  for (const Case& c : refused) {
    pb::SetControlledVehicleActionsRequest request;
    for (const auto& action : c.actions) *request.add_vehicle_actions() = action;
    for (const auto& route : c.routes) *request.add_vehicle_journeys() = route;
    Result<void> set = rc_.SetActions(request);
    ASSERT_FALSE(set.ok()) << c.message;
    EXPECT_THAT(set.error(), ::testing::StartsWith(c.message));
  }
  // Vehicle 7 had a valid action in the refused answers, yet it still waits. Nothing is handed out
  // from an answer that is refused as a whole.
  EXPECT_TRUE(Waiting(a));
  EXPECT_TRUE(Waiting(b));

  pb::SetControlledVehicleActionsRequest whole;
  *whole.add_vehicle_actions() = Action(9, -2);
  // Vehicle 9 comes first in the answer although 7 was started first, so actions have to be
  // matched by id and not by place.
  whole.mutable_vehicle_actions(0)->set_lc_target_id(target);
  *whole.add_vehicle_actions() = Action(7, 1.5);
  Result<void> set = rc_.SetActions(whole);
  ASSERT_TRUE(set.ok()) << set.error();
  const DriveAction got_a = a.get();
  const DriveAction got_b = b.get();
  EXPECT_EQ(got_a.A, 1.5);
  EXPECT_EQ(got_a.LCTarget, nullptr);
  EXPECT_EQ(got_b.A, -2);
  // The lane id of the action reaches the vehicle as a pointer to the network's lane; without a
  // target it gets null.
  EXPECT_EQ(got_b.LCTarget, fx_.network->lanes().Get(target));

  // One answer per step.
  Result<void> twice = rc_.SetActions(whole);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), "actions of step 1 were already set");
  Result<ControlledEnvs> fetch_again = rc_.FetchEnvs();
  ASSERT_FALSE(fetch_again.ok());
  EXPECT_EQ(fetch_again.error(), "fetch controlled vehicle envs twice in the same step");
}

TEST_F(RemoteControlTest, JourneysMustBeDrivingRoutesFromTheVehiclesRoadToItsDestination) {
  // No vehicle asks for an action and one asks for a route, so the answers below carry journeys
  // only.
  Begin(1, 0, 1);
  std::future<Journey> answer = AskRoute(5);
  Result<ControlledEnvs> envs = rc_.FetchEnvs();
  ASSERT_TRUE(envs.ok()) << envs.error();
  ASSERT_EQ(envs->route_vehicle_envs.size(), 1u);
  EXPECT_EQ(envs->route_vehicle_envs[0].id(), 5);

  struct Case {
    pb::VehicleRouteAction route;
    std::string message;
  };
  // The cases break one rule at a time: the type, an empty route, an unknown road, the start, the
  // connection and the end. The last one has a perfect journey for vehicle 6, so the count of one
  // is right and vehicle 5 is found to have none.
  const std::vector<Case> refused = {
      {Route(5, {kInRoad, kStraightOut}, city::routing::v2::JOURNEY_TYPE_WALKING),
       "invalid journeys: [journey of vehicle 5 is not a driving route]"},
      {Route(5, {}), "invalid journeys: [journey of vehicle 5 is not a driving route]"},
      {Route(5, {kInRoad, 99}), "invalid journeys: [journey of vehicle 5 names unknown road 99]"},
      {Route(5, {kStraightOut}),
       fmt::format("invalid journeys: [journey of vehicle 5 starts on road {}, not on its road {}]",
                   kStraightOut, kInRoad)},
      {Route(5, {kInRoad, kUTurnOut}),
       fmt::format("invalid journeys: [journey of vehicle 5: road {} does not lead to road {}]",
                   kInRoad, kUTurnOut)},
      {Route(5, {kInRoad, kRightOut}),
       fmt::format("invalid journeys: [journey of vehicle 5 ends on road {}, not on its "
                   "destination road {}]",
                   kRightOut, kStraightOut)},
      {Route(6, {kInRoad, kStraightOut}), "no route for route controlled vehicles [5]"},
  };
  for (const Case& c : refused) {
    pb::SetControlledVehicleActionsRequest request;
    *request.add_vehicle_journeys() = c.route;
    Result<void> set = rc_.SetActions(request);
    ASSERT_FALSE(set.ok()) << c.message;
    // The whole text is compared here, including the brackets and the road ids.
    EXPECT_EQ(set.error(), c.message);
  }
  EXPECT_TRUE(Waiting(answer));

  pb::SetControlledVehicleActionsRequest good;
  *good.add_vehicle_journeys() = Route(5, {kInRoad, kStraightOut});
  ASSERT_TRUE(rc_.SetActions(good).ok());
  EXPECT_THAT(answer.get().driving().road_ids(), ElementsAre(kInRoad, kStraightOut));
}

TEST_F(RemoteControlTest, AnAnswerSentBeforeTheFetchWaitsForIt) {
  Begin(1, 1, 0);
  pb::SetControlledVehicleActionsRequest request;
  *request.add_vehicle_actions() = Action(7, 0.5);
  // SetActions blocks until the fetch has happened, so it needs a thread of its own. It reads the
  // request by reference; the request is declared earlier and therefore outlives the future, whose
  // destructor waits for the thread.
  std::future<Result<void>> early =
      std::async(std::launch::async, [&] { return rc_.SetActions(request); });
  std::future<DriveAction> vehicle = AskAction(7);
  // An answer refused for coming too early would be ready by now.
  EXPECT_TRUE(Waiting(early));
  // The fetch returns once vehicle 7 has asked, and that lets the waiting answer go on to be
  // checked and handed out.
  ASSERT_TRUE(rc_.FetchEnvs().ok());
  EXPECT_TRUE(early.get().ok());
  EXPECT_EQ(vehicle.get().A, 0.5);
}

TEST_F(RemoteControlTest, ASilentControllerDoesNotHoldTheCity) {
  rc_.set_partner_timeout(100ms);
  // Step 1: nobody fetches. The vehicle stops waiting and decides itself
  // (outside a group update there is no controller to ask: it keeps its speed).
  Begin(1, 1, 0);
  std::future<DriveAction> first = AskAction(7);
  // Ten seconds are a generous limit against a time-out of 100 ms, so a slow machine does not fail
  // the test. Asserting it first keeps get() from blocking without end.
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first.get().A, 0);
  pb::SetControlledVehicleActionsRequest late;
  *late.add_vehicle_actions() = Action(7, 1);
  Result<void> late_set = rc_.SetActions(late);
  ASSERT_FALSE(late_set.ok());
  // The vehicle has already decided for itself, so the late answer is refused rather than kept for
  // a later step.
  EXPECT_THAT(late_set.error(), HasSubstr("no longer wait"));

  // Step 2: the controller counts as gone, so the vehicles do not wait at
  // all, whatever the time-out; a fetch is refused and brings it back.
  rc_.set_partner_timeout(1h);
  Begin(2, 1, 0);
  std::future<DriveAction> second = AskAction(7);
  // The time-out is now an hour, so being ready within ten seconds shows that the vehicle did not
  // wait for it.
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  Result<ControlledEnvs> refused = rc_.FetchEnvs();
  ASSERT_FALSE(refused.ok());
  // The fetch comes too late for this step, but it shows that the controller is back, and from the
  // next step on the vehicles wait for it again.
  EXPECT_THAT(refused.error(), HasSubstr("fetch again in the next step"));

  // Step 3: back in lock step. Then step 4: fetched but never answered.
  Begin(3, 1, 0);
  std::future<DriveAction> third = AskAction(7);
  ASSERT_TRUE(rc_.FetchEnvs().ok());
  // The time-out is still an hour, so the vehicle waits here for the actions and does not decide
  // itself.
  EXPECT_TRUE(Waiting(third));
  *late.mutable_vehicle_actions(0) = Action(7, 2);
  ASSERT_TRUE(rc_.SetActions(late).ok());
  EXPECT_EQ(third.get().A, 2);

  // The short time-out returns because this step is meant to run into it.
  rc_.set_partner_timeout(100ms);
  Begin(4, 1, 0);
  std::future<DriveAction> fourth = AskAction(7);
  ASSERT_TRUE(rc_.FetchEnvs().ok());
  // The fetch alone does not keep the vehicle waiting: the time-out also covers the time between
  // the fetch and the answer.
  ASSERT_EQ(fourth.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fourth.get().A, 0);
}

TEST_F(RemoteControlTest, AClosingCityStopsTheWaitAtOnce) {
  // Two vehicles are announced but one asks before the stop, so both a waiting and a late vehicle
  // can be checked. Nothing is fetched meanwhile.
  Begin(1, 2, 0);
  std::future<DriveAction> asked = AskAction(7);
  // The vehicle must still be waiting at this point, or its release below would prove nothing
  // about StopWaiting.
  ASSERT_TRUE(Waiting(asked));
  rc_.StopWaiting();
  // The one that asked is let go, and the one still to ask does not wait.
  ASSERT_EQ(asked.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(asked.get().A, 0);
  // The stop stays in force for the rest of the step, so a vehicle that asks afterwards goes
  // straight on.
  std::future<DriveAction> late = AskAction(9);
  ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
  Result<ControlledEnvs> fetch = rc_.FetchEnvs();
  ASSERT_FALSE(fetch.ok());
  EXPECT_THAT(fetch.error(), HasSubstr("fetch again in the next step"));
}

// A car driven from outside through the service: each step the program
// fetches the car's environment and sends an acceleration, and the car's
// speed follows it within the car's limits (the noise is off here).
TEST_F(PersonServiceTest, RemoteControlDrivesACarByGivenAccelerations) {
  testing::QuietOptions quiet;
  Build({Driver(1, kInLane, 10, 0)});
  for (int i = 0; i < 5 && person(1).Status() != pb::STATUS_DRIVING; ++i) Step();
  ASSERT_EQ(person(1).Status(), pb::STATUS_DRIVING);
  pb::SetControlledVehicleIDsRequest control;
  control.add_vehicle_ids(1);
  MustCall<pb::SetControlledVehicleIDsResponse>(*service_, "SetControlledVehicleIDs", control);

  const double max_a = person(1).VehicleAttr().max_acceleration();
  const double max_braking = person(1).VehicleAttr().max_braking_acceleration();
  // The values cover gentle and excessive demands in both directions. With limits of 3 and -10,
  // for example, 10 would be cut to 3 and -40 to -10.
  for (double acc : {2.0, 10.0, 1.0, -1.5, -40.0}) {
    Prepare();
    // Speed and position are read between the prepare and the start of the update thread, while
    // nothing changes them. They are the values the step starts from.
    const double v = person(1).runtime.V;
    const double s = person(1).runtime.S;
    // The update blocks inside the car's decision until the answer arrives, so it runs on a thread
    // while the test plays the outside program.
    std::thread update([this] { Update(); });
    auto envs = MustCall<pb::FetchControlledVehicleEnvsResponse>(
        *service_, "FetchControlledVehicleEnvs", pb::FetchControlledVehicleEnvsRequest());
    ASSERT_EQ(envs.vehicle_envs_size(), 1);
    EXPECT_EQ(envs.vehicle_envs(0).id(), 1);
    // The environment shows the car as it was before this update.
    EXPECT_DOUBLE_EQ(envs.vehicle_envs(0).runtime().base().v(), v);
    pb::SetControlledVehicleActionsRequest actions;
    *actions.add_vehicle_actions() = Action(1, acc);
    MustCall<pb::SetControlledVehicleActionsResponse>(*service_, "SetControlledVehicleActions",
                                                      actions);
    // The results may be read only after the join: until then the update thread is still writing
    // them.
    update.join();
    const double taken = std::clamp(acc, max_braking, max_a);
    EXPECT_DOUBLE_EQ(person(1).runtime.Action.A, taken) << "acc " << acc;
    // The new speed is v plus the acceleration over a step of one second, and it stops at zero:
    // from 6 with -10 the car comes to 0, not to -4.
    EXPECT_NEAR(person(1).runtime.V, std::max(0.0, v + taken), 1e-9) << "acc " << acc;
    EXPECT_GT(person(1).runtime.S, s);
  }
}

// A route-controlled car is asked for its route only in the step in which
// it has entered a new road, and follows the route it is given.
TEST_F(PersonServiceTest, ARouteControlledCarIsAskedOnlyOnEnteringANewRoad) {
  Build({Driver(1, kInLane, 350, 0)});
  for (int i = 0; i < 5 && person(1).Status() != pb::STATUS_DRIVING; ++i) Step();
  ASSERT_EQ(person(1).Status(), pb::STATUS_DRIVING);
  pb::SetControlledVehicleIDsRequest control;
  // This list hands over the choice of the route only; the car keeps deciding its own
  // acceleration.
  control.add_route_vehicle_ids(1);
  MustCall<pb::SetControlledVehicleIDsResponse>(*service_, "SetControlledVehicleIDs", control);

  std::vector<int32_t> asked_on_roads;
  std::vector<int32_t> roads_entered;
  // The car is already on kInRoad when the control begins, so that road does not count as newly
  // entered.
  int32_t last_road = kInRoad;
  for (int i = 0; i < 30 && person(1).Status() == pb::STATUS_DRIVING; ++i) {
    Prepare();
    const map::Lane* lane = person(1).snapshot.Lane;
    // Lanes inside the junction belong to no road, so InRoad has to be checked before the parent
    // road is used. Crossing the junction therefore does not count as entering a road.
    if (lane->InRoad() && lane->ParentRoad()->ID() != last_road) {
      last_road = lane->ParentRoad()->ID();
      roads_entered.push_back(last_road);
    }
    std::thread update([this] { Update(); });
    // The fetch is made in each step, also when no car asks. Its list is then empty, and the empty
    // answer below matches it.
    auto envs = MustCall<pb::FetchControlledVehicleEnvsResponse>(
        *service_, "FetchControlledVehicleEnvs", pb::FetchControlledVehicleEnvsRequest());
    pb::SetControlledVehicleActionsRequest answer;
    for (const pb::VehicleEnv& env : envs.route_vehicle_envs()) {
      // The first road of the journey is the one the car is on when it asks.
      asked_on_roads.push_back(env.journey().driving().road_ids(0));
      pb::VehicleRouteAction* route = answer.add_vehicle_journeys();
      // The journey goes back unchanged. It starts on the car's road and ends at its destination,
      // so it passes the checks.
      route->set_id(env.id());
      *route->mutable_journey() = env.journey();
    }
    MustCall<pb::SetControlledVehicleActionsResponse>(*service_, "SetControlledVehicleActions",
                                                      answer);
    update.join();
  }
  EXPECT_THAT(roads_entered, ElementsAre(kStraightOut));
  // Being asked in a step without a new road would add an entry here, and a missed request would
  // leave one out.
  EXPECT_EQ(asked_on_roads, roads_entered);
}

// A controller that takes a car and then never fetches: the step goes on
// after the time-out with the car deciding by its own controller, exactly as
// the same car does without remote control, and later steps do not wait.
TEST_F(PersonServiceTest, ACarWhoseControllerIsSilentDrivesItselfAfterTheTimeOut) {
  // Speeds of car 1 in the steps after it started driving, and how long
  // each of those steps took.
  auto drive = [this](bool silent_controller) {
    // Build does not reset the step number. Both runs have to start at the same step for their
    // speeds to be comparable.
    step_ = 0;
    Build({Driver(1, kInLane, 10, 0)});
    for (int i = 0; i < 5 && person(1).Status() != pb::STATUS_DRIVING; ++i) Step();
    EXPECT_EQ(person(1).Status(), pb::STATUS_DRIVING);
    // The control is taken after the car has started, so both runs are alike up to the first
    // measured step.
    if (silent_controller) {
      persons_->remote_control().set_partner_timeout(100ms);
      pb::SetControlledVehicleIDsRequest control;
      control.add_vehicle_ids(1);
      MustCall<pb::SetControlledVehicleIDsResponse>(*service_, "SetControlledVehicleIDs", control);
    }
    std::vector<double> speeds;
    std::vector<std::chrono::steady_clock::duration> took;
    for (int i = 0; i < 4; ++i) {
      const auto start = std::chrono::steady_clock::now();
      // Nobody answers, so this can run on the test's own thread: the first such step returns when
      // the time-out has passed.
      Step();
      took.push_back(std::chrono::steady_clock::now() - start);
      speeds.push_back(person(1).runtime.V);
    }
    return std::make_pair(speeds, took);
  };
  const auto [free_speeds, free_took] = drive(false);
  const auto [speeds, took] = drive(true);
  // The speeds are compared exactly, because the car is expected to take the same decisions in
  // both runs and not merely similar ones.
  EXPECT_EQ(speeds, free_speeds);
  // The car must really have sped up. Two runs that both just held their speed would also compare
  // equal.
  EXPECT_GT(speeds.back(), speeds.front());
  // The first step waits out the full time-out. From then on the controller counts as gone, so the
  // later steps must stay below it.
  EXPECT_GE(took[0], 100ms);
  for (size_t i = 1; i < took.size(); ++i) {
    EXPECT_LT(took[i], 100ms) << "step " << i << " waited for a controller that is gone";
  }
}

}  // namespace
}  // namespace veloria::person
