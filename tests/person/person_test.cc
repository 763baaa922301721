// A person's life cycle on small maps: creation and its checks, departures
// by schedule, the route request of each trip mode, failed routes, the
// events of a drive and its trip-log row.

#include "person/person.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/options.h"
#include "map/aoi.h"
#include "map/aoi_manager.h"
#include "map/lane.h"
#include "map/lane_manager.h"
#include "map/road.h"
#include "person/person_manager.h"
#include "base/parallel.h"
#include "tools/citygen/city.h"
#include "tools/citygen/grid_city.h"
#include "car_attribute.h"
#include "world_fixture.h"
#include "../map/four_way_junction.h"

namespace veloria::person {
namespace {

namespace pb = city::person::v2;
using city::trip::v2::TripMode;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Both ids name AOIs of the generated grid towns. The tests on the junction map put homes and trip
// ends on lanes and do not use them.
constexpr int32_t kAoiA = citygen::kAoiIdBase;      // beside the first road
constexpr int32_t kAoiB = citygen::kAoiIdBase + 5;  // beside another road

// The vehicle record the tests start from. It has to pass the attribute checks as it stands, since
// the "good" case accepts it unchanged and the other cases spoil one or two fields of it.
pb::VehicleAttribute GoodVehicle() {
  pb::VehicleAttribute v = testing::TestCityCarAttribute();
  v.set_lane_change_length(10);
  return v;
}

// Builds a valid record without schedules, so a person made from it stays asleep. Callers that
// want a home on a lane clear the AOI position afterwards, which makes the AOI id they pass
// irrelevant; some pass 0.
pb::Person MakePerson(int32_t id, int32_t home_aoi) {
  pb::Person p;
  p.set_id(id);
  p.set_type(pb::PERSON_TYPE_NORMAL);
  p.mutable_home()->mutable_aoi_position()->set_aoi_id(home_aoi);
  *p.mutable_vehicle_attribute() = GoodVehicle();
  return p;
}

// A schedule run once.
city::trip::v2::Schedule* OneRound(pb::Person& p) {
  // The returned pointer refers into `p`, which keeps ownership. Trips have to be added before the
  // record is handed to Init, because the initializer list there copies it.
  city::trip::v2::Schedule* s = p.add_schedules();
  // The count has to be set: 0 means that the schedule loops for ever, as the endless-loop test
  // relies on.
  s->set_loop_count(1);
  return s;
}

// Leaves departure and wait time unset, which makes the trip due in the first update that looks at
// it. The trip stays owned by the schedule and is returned so that callers can chain a time or
// change the end.
city::trip::v2::Trip* AddTrip(city::trip::v2::Schedule* schedule, TripMode mode, int32_t end_aoi) {
  city::trip::v2::Trip* trip = schedule->add_trips();
  trip->set_mode(mode);
  trip->mutable_end()->mutable_aoi_position()->set_aoi_id(end_aoi);
  return trip;
}

// Forwards to the in-process router and keeps every request a person sent.
// The synchronous form is not recorded: a person waiting for an answer whose
// search has not started yet answers it itself through it.
class RecordingRouter : public routing::IRouter {
 public:
  // The inner router is borrowed. In Town it belongs to the fixture, which is declared before the
  // recorder and so outlives it.
  explicit RecordingRouter(routing::IRouter* inner) : inner_(inner) {}
  std::shared_future<void> GetRoute(city::routing::v2::GetRouteRequest request,
                                    Done done) override {
    {
      // Persons are updated in parallel and may ask at the same moment. The order of the stored
      // requests is therefore not fixed, and tests have to sort them or tell them apart by type.
      std::lock_guard lock(mutex_);
      // The copy is stored before the request is moved on, as its content is unspecified after the
      // move.
      requests_.push_back(request);
    }
    // Forwarded after the lock is released, so neither the inner router nor its callback runs with
    // the mutex held.
    return inner_->GetRoute(std::move(request), std::move(done));
  }
  city::routing::v2::GetRouteResponse GetRouteSync(
      const city::routing::v2::GetRouteRequest& request) override {
    return inner_->GetRouteSync(request);
  }
  // Returns a copy taken under the lock, so a test can go through it while later requests are
  // being added. Indexing straight into the result is fine within one expression, as the temporary
  // lives that long.
  std::vector<city::routing::v2::GetRouteRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  routing::IRouter* inner_;
  // Mutable so that the const accessor can lock it.
  mutable std::mutex mutex_;
  std::vector<city::routing::v2::GetRouteRequest> requests_;
};

// A 2 x 2 grid town with an AOI beside every road, a manager over it, and the
// step of the simulation: persons' list keys, the lanes' and AOIs' prepare,
// the persons' prepare and update, the lanes' update, then the clock.
struct Town {
  // Members are destroyed in reverse order: the manager first, then the recorder, then the fixture
  // that owns the router behind it. Reordering the declarations would leave the recorder with a
  // pointer to a destroyed router.
  testing::WorldFixture fx;
  std::unique_ptr<RecordingRouter> router;
  std::unique_ptr<PersonManager> manager;

  explicit Town(const city::map::v2::Map& map,
                std::function<void(map::testing::TestContext&)> configure = {}) {
    // Runs before the map is built, so that settings such as enable_indoor are already in place
    // when the AOIs are created.
    if (configure) configure(fx.ctx);
    fx.Build(map);
    router = std::make_unique<RecordingRouter>(fx.router.get());
    // Swapped in before the manager is created, so the persons' route requests pass through the
    // recorder from the first step.
    fx.world.router = router.get();
    manager = std::make_unique<PersonManager>(fx.world);
  }
  // The default town: 2 x 2 blocks of 200 with one driving lane per direction setting, which keeps
  // the routes between the two AOIs short.
  Town() : Town(citygen::MakeGridCity({.rows = 2, .cols = 2, .block = 200, .lanes = 1})) {}

  void Step() { fx.Step(*manager); }
  // Steps until `done` holds (checked after each step) or `limit` steps ran.
  template <typename F>
  bool StepUntil(F done, int limit) {
    // At least one step runs even if `done` already holds, and a limit of 0 gives false. On
    // success the clock is one past the update that fulfilled the condition, because Step advances
    // it last.
    for (int i = 0; i < limit; ++i) {
      Step();
      if (done()) return true;
    }
    return false;
  }
};

// A plain copy of the event fields the tests compare. Equality is exact, also for the time, which
// suits whole-second steps and the comparison of two runs.
struct EventSeen {
  std::string topic;
  std::string content;
  double t;
  bool operator==(const EventSeen&) const = default;
};

// Shows the list as of the last prepare. Events of the latest update are still missing, so callers
// run one more step first. The result holds copies and stays usable after the town is gone.
std::vector<EventSeen> EventsOf(const Person& p) {
  std::vector<EventSeen> out;
  for (const auto& e : p.Events()) out.push_back({e.topic(), e.content(), e.t()});
  return out;
}

TEST(PersonCreateTest, BadRecordsAreRefusedWithTheirMessage) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, as the lambdas in the table capture nothing.
    void (*change)(pb::Person&);
    std::string message;  // empty: accepted
  };
  // Zero is already refused for max speed, max braking, usual acceleration, length and width,
  // while headway 0 passes. Max acceleration, usual braking, min gap and headway are tried with a
  // value of the wrong sign.
  const std::vector<Case> cases = {
      {"good", [](pb::Person&) {}, ""},
      {"headway 0 is drawn later", [](pb::Person& p) { p.mutable_vehicle_attribute()->set_headway(0); }, ""},
      {"max speed", [](pb::Person& p) { p.mutable_vehicle_attribute()->set_max_speed(0); },
       "vehicle max speed is less than 0, please check the data"},
      {"max acceleration",
       [](pb::Person& p) { p.mutable_vehicle_attribute()->set_max_acceleration(-1); },
       "vehicle max acceleration is less than 0, please check the data"},
      {"max braking",
       [](pb::Person& p) { p.mutable_vehicle_attribute()->set_max_braking_acceleration(0); },
       "vehicle max braking acceleration is greater than 0, please check the data"},
      {"usual acceleration",
       [](pb::Person& p) { p.mutable_vehicle_attribute()->set_usual_acceleration(0); },
       "vehicle usual acceleration is less than 0, please check the data"},
      {"usual braking",
       [](pb::Person& p) { p.mutable_vehicle_attribute()->set_usual_braking_acceleration(1); },
       "vehicle usual braking acceleration is greater than 0, please check the data"},
      {"length", [](pb::Person& p) { p.mutable_vehicle_attribute()->set_length(0); },
       "vehicle length is less than 0, please check the data"},
      {"width", [](pb::Person& p) { p.mutable_vehicle_attribute()->set_width(0); },
       "vehicle width is less than 0, please check the data"},
      {"min gap", [](pb::Person& p) { p.mutable_vehicle_attribute()->set_min_gap(-0.5); },
       "vehicle min gap is less than 0, please check the data"},
      {"headway", [](pb::Person& p) { p.mutable_vehicle_attribute()->set_headway(-1); },
       "vehicle headway is less than 0, please check the data"},
      // The first failing attribute wins.
      {"two at once",
       [](pb::Person& p) {
         // Width is spoiled first, yet the max speed is reported: what counts is the order of the
         // checks, not that of the assignments.
         p.mutable_vehicle_attribute()->set_width(0);
         p.mutable_vehicle_attribute()->set_max_speed(-3);
       },
       "vehicle max speed is less than 0"},
      {"no home", [](pb::Person& p) { p.clear_home(); }, "person 4 has no home position"},
      {"unknown home aoi",
       [](pb::Person& p) { p.mutable_home()->mutable_aoi_position()->set_aoi_id(42); },
       "person 4 home: no id 42 in aoi data"},
      {"unknown home lane",
       [](pb::Person& p) {
         // The AOI position is removed first, so that the lane is the home that gets looked up.
         p.mutable_home()->clear_aoi_position();
         p.mutable_home()->mutable_lane_position()->set_lane_id(987654);
       },
       "person 4 home: no id 987654 in lane data"},
  };
  Town town;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record per case, so that changes do not add up. The id 4 appears in the expected
    // messages.
    pb::Person p = MakePerson(4, kAoiA);
    c.change(p);
    Result<void> check = Person::CheckRecord(p, &town.fx.world);
    if (c.message.empty()) {
      EXPECT_TRUE(check.ok()) << check.error();
    } else {
      // Ends the test before error() is read from a result that succeeded.
      ASSERT_FALSE(check.ok());
      EXPECT_THAT(check.error(), HasSubstr(c.message));
      // rfind with position 0 is a starts-with test. Attribute messages carry a prefix with the
      // person's id and attributes, which is checked here; the home messages begin with "person 4"
      // themselves and are covered by the check above.
      if (c.message.rfind("vehicle", 0) == 0) {
        EXPECT_THAT(check.error(), HasSubstr("person 4 (vehicle_attr="));
      }
    }
  }
}

// Where CheckRecord returns an error, Create ends the process for the same kind of record.
// EXPECT_EXIT runs the call in a child process and matches exit code 1 and the text on stderr, so
// the test process itself goes on.
TEST(PersonCreateDeathTest, InputRecordWithBadAttributeStopsTheProcess) {
  Town town;
  pb::Person p = MakePerson(9, kAoiA);
  p.mutable_vehicle_attribute()->set_headway(-1);
  EXPECT_EXIT(Person::Create(&town.fx.world, p), ::testing::ExitedWithCode(1),
              HasSubstr("person 9 (vehicle_attr="));
}

TEST(PersonCreateTest, PerturbationAndControlTypeFollowTheSeedAndId) {
  Town town;
  core::Options options = core::GetOptions();
  // The options are global to the process, so they are saved here and put back at the end;
  // otherwise later tests would run with this seed and ratio. The checks in between are EXPECTs,
  // which do not return early, so the restoring call is reached.
  const core::Options saved = options;
  options.rand.seed_offset = 77;
  options.vehicle.auto_ratio = 0.5;
  core::SetOptions(options);

  // Creates a person under the options in force at the moment of the call. The label has to be in
  // the record beforehand, because the control type is already fixed when Create returns.
  auto make = [&](int32_t id, bool auto_label = false) {
    pb::Person p = MakePerson(id, kAoiA);
    if (auto_label) (*p.mutable_labels())["auto"] = "";
    return Person::Create(&town.fx.world, p);
  };
  std::vector<std::unique_ptr<Person>> first, second;
  for (int32_t id = 1; id <= 40; ++id) first.push_back(make(id));
  // The second batch is made after the whole first one. Equal values therefore show that a draw
  // depends on seed offset and id, and not on how many persons were created before.
  for (int32_t id = 1; id <= 40; ++id) second.push_back(make(id));
  int autos = 0;
  // Start values outside the possible range, so the first person replaces both.
  double min_speed = 1e9, max_speed = 0;
  for (size_t i = 0; i < first.size(); ++i) {
    const pb::VehicleAttribute& a = first[i]->VehicleAttr();
    const pb::VehicleAttribute& b = second[i]->VehicleAttr();
    EXPECT_EQ(a.max_speed(), b.max_speed());
    EXPECT_EQ(a.max_braking_acceleration(), b.max_braking_acceleration());
    EXPECT_EQ(first[i]->vehicle.ControlType, second[i]->vehicle.ControlType);
    EXPECT_EQ(first[i]->pedestrian.WalkingSpeed, second[i]->pedestrian.WalkingSpeed);
    // The perturbation stays within its bounds: ±5 m/s, ±0.5 m/s², capped.
    EXPECT_GE(a.max_speed(), 10);
    // The range 10 to 20 is 15 ± 5. Braking is negative, so its range of -10 ± 0.5 reads from
    // -10.5 up to -9.5.
    EXPECT_LE(a.max_speed(), 20);
    EXPECT_LE(a.max_braking_acceleration(), -9.5);
    EXPECT_GE(a.max_braking_acceleration(), -10.5);
    // The range is 1.34 ± 0.5 m/s; the 1e-9 allows for rounding in the sum.
    EXPECT_GE(first[i]->pedestrian.WalkingSpeed, 0.84 - 1e-9);
    EXPECT_LE(first[i]->pedestrian.WalkingSpeed, 1.84 + 1e-9);
    // The comparison adds 1 for an automatic vehicle and 0 otherwise.
    autos += first[i]->vehicle.ControlType == VehicleControlType::kAuto;
    min_speed = std::min(min_speed, a.max_speed());
    max_speed = std::max(max_speed, a.max_speed());
  }
  // Each person draws its own numbers: speeds differ and about half are automatic.
  EXPECT_LT(min_speed, max_speed);
  // With 40 persons and a ratio of 0.5 about 20 are expected. Counts from 6 to 34 pass, so the
  // check fails for a ratio that is ignored or a draw shared by all persons, not for ordinary
  // scatter.
  EXPECT_GT(autos, 5);
  EXPECT_LT(autos, 35);

  // Another seed offset gives other draws.
  options.rand.seed_offset = 78;
  // The same id 1 is used again below, so the seed offset is what makes the speed differ.
  core::SetOptions(options);
  EXPECT_NE(make(1)->VehicleAttr().max_speed(), first[0]->VehicleAttr().max_speed());

  // The label makes a vehicle automatic whatever the draw.
  options.vehicle.auto_ratio = 0;
  // With a ratio of 0 no draw yields an automatic vehicle, so kAuto for the labelled person can
  // come from the label alone. The same id without it is the counter-check.
  core::SetOptions(options);
  EXPECT_EQ(make(3)->vehicle.ControlType, VehicleControlType::kHuman);
  EXPECT_EQ(make(3, true)->vehicle.ControlType, VehicleControlType::kAuto);
  core::SetOptions(saved);
}

TEST(PersonCreateTest, HomeInAnAoiOrOnALane) {
  Town town;
  // A home in an AOI gives a position at the centroid and no lane; a home on a lane gives lane, s
  // and the point at that s, and no AOI. The two fields exclude each other in both cases.
  auto in_aoi = Person::Create(&town.fx.world, MakePerson(1, kAoiA));
  const map::Aoi* aoi = town.fx.world.aois().Get(kAoiA);
  EXPECT_EQ(in_aoi->runtime.Aoi, aoi);
  EXPECT_EQ(in_aoi->runtime.Lane, nullptr);
  EXPECT_EQ(in_aoi->runtime.XYZ.X, aoi->Centroid().X);
  EXPECT_EQ(in_aoi->runtime.XYZ.Y, aoi->Centroid().Y);
  EXPECT_EQ(in_aoi->runtime.Status, pb::STATUS_SLEEP);

  // Any driving lane of the AOI would do; the first entry is taken.
  map::Lane* lane = aoi->DrivingLanes().begin()->second;
  pb::Person on_lane = MakePerson(2, kAoiA);
  on_lane.mutable_home()->clear_aoi_position();
  on_lane.mutable_home()->mutable_lane_position()->set_lane_id(lane->ID());
  on_lane.mutable_home()->mutable_lane_position()->set_s(12);
  auto p = Person::Create(&town.fx.world, on_lane);
  EXPECT_EQ(p->runtime.Lane, lane);
  EXPECT_EQ(p->runtime.S, 12);
  EXPECT_EQ(p->runtime.Aoi, nullptr);
  EXPECT_DOUBLE_EQ(p->runtime.XYZ.X, lane->GetPositionByS(12).X);
  EXPECT_DOUBLE_EQ(p->runtime.XYZ.Y, lane->GetPositionByS(12).Y);
  // MatchesRegex has to match the whole text, so the pattern fixes that the snapshot is printed
  // before the runtime, and `.*` skips the fields not under test. A person without a trip counts
  // as being at a trip end.
  EXPECT_THAT(p->String(), ::testing::MatchesRegex(
                               "Person 2 Snapshot: PersonRuntime\\{Status: STATUS_SLEEP, "
                               "IsTripEnd: true, .*\\} Runtime: PersonRuntime\\{.*Lane: "
                               "Lane\\{ID: [0-9]+\\}, S: 12, .*Carbon: \\{Enable: false.*\\}\\}"));
}

// A drive from A to B, departing at t = 5: the request in the first update at
// t = 5, the drive from the next, the arrival in B with its events and trip row.
TEST(PersonDayTest, DriveDepartsByScheduleArrivesAndLogsTheTrip) {
  Town town;
  // The clock starts at the departure time, so the first update already asks for the route.
  town.fx.SetStep(5);
  pb::Person record = MakePerson(1, kAoiA);
  AddTrip(OneRound(record), city::trip::v2::TRIP_MODE_DRIVE_ONLY, kAoiB)
      ->set_departure_time(5);
  town.manager->Init({record});
  Person* p = town.manager->Get(1);

  town.Step();  // t = 5
  // Asking and leaving take two updates: the first sends the request and sets WAIT_ROUTE, the next
  // one takes the answer and puts the person on the road.
  EXPECT_EQ(p->runtime.Status, pb::STATUS_WAIT_ROUTE);
  ASSERT_EQ(town.router->requests().size(), 1u);
  town.Step();  // t = 6
  ASSERT_EQ(p->runtime.Status, pb::STATUS_DRIVING);
  EXPECT_EQ(p->runtime.Aoi, nullptr);
  EXPECT_NE(p->runtime.Lane, nullptr);
  // The trip starts when the route is taken at t = 6, not at the scheduled departure of 5. The
  // "go-out" event and the trip row below carry the same time.
  EXPECT_EQ(p->vehicle_trip.StartTime, 6);

  ASSERT_TRUE(town.StepUntil([&] { return p->runtime.Status != pb::STATUS_DRIVING; }, 600))
      << p->String();
  // Step advances the clock after the update, so the update that ended the drive ran one second
  // earlier: with the clock at 61, the arrival was at 60.
  const double arrival = town.fx.ctx.clock().T - 1;
  EXPECT_EQ(p->runtime.Status, pb::STATUS_SLEEP);
  EXPECT_EQ(p->runtime.Aoi, town.fx.world.aois().Get(kAoiB));
  EXPECT_EQ(p->runtime.Lane, nullptr);
  // The single trip of a single round is used up by the arrival itself.
  EXPECT_TRUE(p->schedule().Empty());

  town.Step();  // the events of the last step move to the list in the prepare
  EXPECT_THAT(EventsOf(*p), ElementsAre(EventSeen{"request-route", "检索路线", 5},
                                        EventSeen{"go-out", "出发前往下一个目的地", 6},
                                        EventSeen{"arrive-aoi", "到达目的地", arrival}));
  // The event keeps the place where it happened: the route was requested in A, although the person
  // is in B by now.
  const auto& first = p->Events().front();
  EXPECT_EQ(first.subject().type(), city::event::v2::ENTITY_TYPE_PERSON);
  EXPECT_EQ(first.subject().id(), 1);
  EXPECT_EQ(first.position().aoi_position().aoi_id(), kAoiA);

  const std::vector<TripLifetime> rows = town.fx.trip_log.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, 1);
  EXPECT_EQ(rows[0].start_time, 6);
  EXPECT_EQ(rows[0].end_time, arrival);
  EXPECT_EQ(rows[0].mode, "drive");
  EXPECT_GT(rows[0].distance, 50);

  // Nothing more to do: no request in the rest of the day.
  for (int i = 0; i < 20; ++i) town.Step();
  EXPECT_EQ(town.router->requests().size(), 1u);
  EXPECT_EQ(p->runtime.Status, pb::STATUS_SLEEP);
}

// A schedule of one trip repeated twice, waiting 30 s after each arrival; then
// a second schedule that starts 100 s after the loop ends.
TEST(PersonDayTest, LoopCountsAndWaitTimesSetTheDepartures) {
  Town town;
  pb::Person record = MakePerson(1, kAoiA);
  city::trip::v2::Schedule* loop = record.add_schedules();
  loop->set_loop_count(2);
  loop->set_departure_time(3);
  // The trip's end is fixed, so the second round starts in B and ends in B again. It still counts
  // as a full trip with its own request, arrival and trip row.
  AddTrip(loop, city::trip::v2::TRIP_MODE_DRIVE_ONLY, kAoiB)->set_wait_time(30);
  // This schedule has no departure time of its own, so its start follows from the last arrival of
  // the loop. Its trip adds no further wait.
  city::trip::v2::Schedule* later = OneRound(record);
  later->set_wait_time(100);
  AddTrip(later, city::trip::v2::TRIP_MODE_DRIVE_ONLY, kAoiA);
  town.manager->Init({record});
  Person* p = town.manager->Get(1);

  // The schedule runs empty with the third arrival; the extra step afterwards brings that arrival
  // into the event list.
  ASSERT_TRUE(town.StepUntil([&] { return p->schedule().Empty(); }, 3000));
  town.Step();
  std::vector<double> requests, arrivals;
  for (const auto& e : p->Events()) {
    if (e.topic() == "request-route") requests.push_back(e.t());
    if (e.topic() == "arrive-aoi") arrivals.push_back(e.t());
  }
  // The counts are asserted first because the checks below index into both lists.
  ASSERT_EQ(requests.size(), 3u);
  ASSERT_EQ(arrivals.size(), 3u);
  EXPECT_EQ(requests[0], 3 + 30);               // first trip: schedule start + trip wait
  EXPECT_EQ(requests[1], arrivals[0] + 30);     // second loop: arrival + trip wait
  EXPECT_EQ(requests[2], arrivals[1] + 100);    // next schedule: arrival + schedule wait
  EXPECT_EQ(town.fx.trip_log.rows().size(), 3u);
  EXPECT_EQ(p->runtime.Aoi, town.fx.world.aois().Get(kAoiA));
}

// Each trip mode asks the router for its route type, from the person's AOI,
// to the trip's end, at the clock time.
TEST(PersonRouteTest, RequestIsBuiltFromTheTripMode) {
  namespace r = city::routing::v2;
  struct Case {
    TripMode mode;
    r::RouteType type;
  };
  // Walking and walking with a bike share one route type, so seven modes lead to six types and one
  // type is expected twice.
  const std::vector<Case> cases = {
      {city::trip::v2::TRIP_MODE_DRIVE_ONLY, r::ROUTE_TYPE_DRIVING},
      {city::trip::v2::TRIP_MODE_TAXI, r::ROUTE_TYPE_TAXI},
      {city::trip::v2::TRIP_MODE_WALK_ONLY, r::ROUTE_TYPE_WALKING},
      {city::trip::v2::TRIP_MODE_BIKE_WALK, r::ROUTE_TYPE_WALKING},
      {city::trip::v2::TRIP_MODE_BUS_WALK, r::ROUTE_TYPE_BUS},
      {city::trip::v2::TRIP_MODE_SUBWAY_WALK, r::ROUTE_TYPE_SUBWAY},
      {city::trip::v2::TRIP_MODE_BUS_SUBWAY_WALK, r::ROUTE_TYPE_BUS_SUBWAY},
  };
  Town town;
  // A clock of 2 instead of 0 makes the time in the request distinguishable from a field left
  // unset.
  town.fx.SetStep(2);
  std::vector<pb::Person> records;
  // One person per mode, all due in the same update, so a single step produces the whole set of
  // requests.
  for (size_t i = 0; i < cases.size(); ++i) {
    pb::Person p = MakePerson(static_cast<int32_t>(i + 1), kAoiA);
    AddTrip(OneRound(p), cases[i].mode, kAoiB)->set_departure_time(2);
    records.push_back(p);
  }
  town.manager->Init(records);
  town.Step();
  std::vector<r::GetRouteRequest> requests = town.router->requests();
  ASSERT_EQ(requests.size(), cases.size());
  // Sorted by type because the recording order varies with the threads. The comparison is thus
  // between two sorted lists of types with duplicates kept; a request is not traced back to its
  // person.
  std::sort(requests.begin(), requests.end(),
            [](const auto& a, const auto& b) { return a.type() < b.type(); });
  std::vector<r::RouteType> want;
  for (const Case& c : cases) want.push_back(c.type);
  std::sort(want.begin(), want.end());
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].type(), want[i]);
    EXPECT_EQ(requests[i].start().aoi_position().aoi_id(), kAoiA);
    EXPECT_EQ(requests[i].end().aoi_position().aoi_id(), kAoiB);
    EXPECT_EQ(requests[i].time(), 2);
  }
  for (const Person* p : town.manager->persons()) {
    EXPECT_EQ(p->runtime.Status, pb::STATUS_WAIT_ROUTE);
  }
}

// A person resting on a walking lane who drives starts from the nearest
// driving lane of the road; one resting on a driving lane who walks starts
// from the road's walking lane.
TEST(PersonRouteTest, LaneStartIsProjectedToTheLaneKindOfTheMode) {
  Town town;
  const map::Aoi* aoi = town.fx.world.aois().Get(kAoiA);
  map::Lane* driving = aoi->DrivingLanes().begin()->second;
  map::Lane* walking = aoi->WalkingLanes().begin()->second;
  // Both lanes must belong to one road, as the expected projection stays within the road.
  ASSERT_EQ(driving->ParentRoad(), walking->ParentRoad());

  auto on_lane = [&](int32_t id, const map::Lane* lane, TripMode mode) {
    pb::Person p = MakePerson(id, kAoiA);
    p.mutable_home()->clear_aoi_position();
    p.mutable_home()->mutable_lane_position()->set_lane_id(lane->ID());
    // Both persons rest at the same s, so one expectation of about 30 fits both directions of the
    // projection.
    p.mutable_home()->mutable_lane_position()->set_s(30);
    AddTrip(OneRound(p), mode, kAoiB)->set_departure_time(0);
    return p;
  };
  town.manager->Init({on_lane(1, walking, city::trip::v2::TRIP_MODE_DRIVE_ONLY),
                      on_lane(2, driving, city::trip::v2::TRIP_MODE_WALK_ONLY)});
  town.Step();
  std::vector<city::routing::v2::GetRouteRequest> requests = town.router->requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    // The route type tells which of the two persons asked, since their order in the list is not
    // fixed.
    if (request.type() == city::routing::v2::ROUTE_TYPE_DRIVING) {
      EXPECT_EQ(request.start().lane_position().lane_id(),
                driving->ParentRoad()->RightestDrivingLane()->ID());
    } else {
      EXPECT_EQ(request.start().lane_position().lane_id(), walking->ID());
    }
    // Compared with a tolerance of 1, because s is carried over to a neighbouring lane and need
    // not stay exactly the same there.
    EXPECT_NEAR(request.start().lane_position().s(), 30, 1);
  }
}

// On the four-way junction every outgoing road is a dead end: a drive from
// one of them cannot be routed.
struct DeadEndTown : Town {
  DeadEndTown() : Town(map::testing::FourWayJunctionMap({})) {}
  static int32_t DeadEndLane() {
    // Lane 0 of outgoing road 0. It can be the end of a drive that comes in from another road, as
    // the lane arrival test shows, but not the start of one.
    return map::testing::FourWayRoadLaneId(map::testing::FourWayOutRoadId(0), 0);
  }
  // Lane 0 of a different outgoing road. A drive can only get there through the junction, which a
  // person on the dead-end lane cannot return to.
  static int32_t ReachableLane() {
    return map::testing::FourWayRoadLaneId(map::testing::FourWayOutRoadId(1), 0);
  }
  static pb::Person OnDeadEnd(int32_t id) {
    pb::Person p = MakePerson(id, 0);
    p.mutable_home()->clear_aoi_position();
    p.mutable_home()->mutable_lane_position()->set_lane_id(DeadEndLane());
    // The home is at s = 80 and the trips end at s = 50, so a test can tell a person that stayed
    // put from one that was moved to the trip's end.
    p.mutable_home()->mutable_lane_position()->set_s(80);
    return p;
  }
  // Adds a drive and returns the trip, so that a test can set times or, as for the taxi, replace
  // the mode.
  static city::trip::v2::Trip* AddLaneTrip(city::trip::v2::Schedule* s, int32_t lane) {
    city::trip::v2::Trip* trip = s->add_trips();
    trip->set_mode(city::trip::v2::TRIP_MODE_DRIVE_ONLY);
    trip->mutable_end()->mutable_lane_position()->set_lane_id(lane);
    trip->mutable_end()->mutable_lane_position()->set_s(50);
    return trip;
  }
};

TEST(PersonRouteTest, FailedRouteSkipsTheTripAndThePersonStaysAsleep) {
  DeadEndTown town;
  pb::Person record = DeadEndTown::OnDeadEnd(1);
  city::trip::v2::Schedule* s = OneRound(record);
  // Both trips start from the dead end and both fail; the second checks how its wait counts after
  // a skipped trip.
  DeadEndTown::AddLaneTrip(s, DeadEndTown::ReachableLane())->set_departure_time(0);
  DeadEndTown::AddLaneTrip(s, DeadEndTown::ReachableLane())->set_wait_time(50);
  town.manager->Init({record});
  Person* p = town.manager->Get(1);
  const map::Lane* home = town.fx.world.lanes().Get(DeadEndTown::DeadEndLane());

  town.Step();  // t = 0: asks
  EXPECT_EQ(p->runtime.Status, pb::STATUS_WAIT_ROUTE);
  town.Step();  // t = 1: no route
  EXPECT_EQ(p->runtime.Status, pb::STATUS_SLEEP);
  EXPECT_EQ(p->runtime.Lane, home);
  // A failed route leaves lane and s untouched, unlike the taxi's case below.
  EXPECT_EQ(p->runtime.S, 80);
  EXPECT_EQ(p->schedule().trip_index(), 1);
  EXPECT_EQ(p->schedule().GetDepartureTime(), 1 + 50);  // from the time it was given up
  // These steps cover t = 2 to 41. The second trip is due at 51, so no further request may appear
  // yet.
  for (int i = 0; i < 40; ++i) town.Step();
  EXPECT_EQ(town.router->requests().size(), 1u);
  // The second request goes out at t = 51 and is given up at 52, well within the 20 steps from t =
  // 42.
  EXPECT_TRUE(town.StepUntil([&] { return p->schedule().Empty(); }, 20));
  EXPECT_EQ(town.router->requests().size(), 2u);
  EXPECT_EQ(p->runtime.Status, pb::STATUS_SLEEP);
  EXPECT_EQ(p->runtime.Lane, home);
  town.Step();
  // A skipped trip leaves just its request in the list: there is neither a "go-out" nor an arrival
  // event.
  for (const auto& e : p->Events()) EXPECT_EQ(e.topic(), "request-route");
}

// A taxi whose trip cannot be routed is placed at the trip's end instead.
TEST(PersonRouteTest, TaxiWithoutRouteIsPlacedAtTheTripEnd) {
  DeadEndTown town;
  pb::Person taxi = DeadEndTown::OnDeadEnd(1);
  // The person's type makes the difference here: a normal person on the same lane keeps its place
  // when the route fails.
  taxi.set_type(pb::PERSON_TYPE_TAXI);
  DeadEndTown::AddLaneTrip(OneRound(taxi), DeadEndTown::ReachableLane())
      ->set_mode(city::trip::v2::TRIP_MODE_TAXI);
  town.manager->Init({taxi});
  Person* p = town.manager->Get(1);
  // The first step asks, the second takes the failure and places the taxi, without any driving in
  // between.
  town.Step();
  town.Step();
  ASSERT_EQ(town.router->requests().size(), 1u);
  EXPECT_EQ(town.router->requests()[0].type(), city::routing::v2::ROUTE_TYPE_TAXI);
  EXPECT_EQ(p->runtime.Status, pb::STATUS_SLEEP);
  EXPECT_EQ(p->runtime.Lane, town.fx.world.lanes().Get(DeadEndTown::ReachableLane()));
  EXPECT_EQ(p->runtime.S, 50);
  // Being placed at the end completes the trip, so the one-round schedule is used up.
  EXPECT_TRUE(p->schedule().Empty());
}

// A schedule that loops for ever and none of whose trips can be routed would
// ask again every other step; it is given up after one full round.
TEST(PersonRouteTest, EndlessLoopOfUnroutableTripsIsGivenUp) {
  DeadEndTown town;
  pb::Person record = DeadEndTown::OnDeadEnd(1);
  city::trip::v2::Schedule* s = record.add_schedules();
  s->set_loop_count(0);
  DeadEndTown::AddLaneTrip(s, DeadEndTown::ReachableLane());
  DeadEndTown::AddLaneTrip(s, DeadEndTown::ReachableLane());
  town.manager->Init({record});
  Person* p = town.manager->Get(1);
  // Two updates per trip, one to ask and one to fail, use up the round at t = 3. Without the
  // giving up, 30 steps would produce 15 requests instead of 2.
  for (int i = 0; i < 30; ++i) town.Step();
  EXPECT_EQ(town.router->requests().size(), 2u);
  EXPECT_TRUE(p->schedule().Empty());
  EXPECT_EQ(p->runtime.Status, pb::STATUS_SLEEP);
}

// A drive ending on a lane without AOI: "arrive-lane", asleep on the lane.
// The label "debug" traces every update and the end of the trip.
TEST(PersonDayTest, DriveEndingOnALaneArrivesThere) {
  DeadEndTown town;
  pb::Person record = MakePerson(1, 0);
  // The start is on an incoming road, from which the junction and the outgoing roads can be
  // reached. The lane that serves as dead end in the other tests is the destination here.
  const int32_t start = map::testing::FourWayRoadLaneId(map::testing::FourWayInRoadId(2), 0);
  record.mutable_home()->clear_aoi_position();
  record.mutable_home()->mutable_lane_position()->set_lane_id(start);
  record.mutable_home()->mutable_lane_position()->set_s(10);
  DeadEndTown::AddLaneTrip(OneRound(record), DeadEndTown::DeadEndLane());
  (*record.mutable_labels())["debug"] = "";
  // Init runs before the capture starts, so the trace holds just the output of the steps.
  town.manager->Init({record});
  Person* p = town.manager->Get(1);
  ::testing::internal::CaptureStderr();
  // The result is kept and checked after the capture has ended. An assertion that returned in
  // between would leave stderr captured and hide the failure output.
  const bool done = town.StepUntil([&] { return p->schedule().Empty(); }, 600);
  const std::string trace = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done) << p->String();
  EXPECT_THAT(trace, HasSubstr("Person(1) (Status:(STATUS_DRIVING) XYZ:("));
  EXPECT_THAT(trace, HasSubstr("GetTrip:(mode: TRIP_MODE_DRIVE_ONLY"));
  EXPECT_THAT(trace, HasSubstr("GetTrip:(<nil>, true)"));  // a trip is printed once
  EXPECT_THAT(trace, HasSubstr("Person(1) (multiModalRouteType:(1) RouteForceEnd:(false) "
                               "tripFinished:(true)"));
  town.Step();
  // Three events are expected at least, for request, departure and arrival; the check also guards
  // the calls of back().
  ASSERT_GE(p->Events().size(), 3u);
  EXPECT_EQ(p->Events().back().topic(), "arrive-lane");
  EXPECT_EQ(p->Events().back().content(), "到达目的地");
  EXPECT_EQ(p->runtime.Status, pb::STATUS_SLEEP);
  EXPECT_EQ(p->runtime.Lane, town.fx.world.lanes().Get(DeadEndTown::DeadEndLane()));
  EXPECT_EQ(p->runtime.Aoi, nullptr);
  EXPECT_EQ(town.fx.trip_log.rows().size(), 1u);
}

// A walk: the walker leaves its AOI onto the walking lane, walks along its
// route and arrives in the destination AOI, with its trip row.
TEST(PersonDayTest, WalkLeavesOnTheWalkingLaneAndArrives) {
  Town town;
  pb::Person record = MakePerson(1, kAoiA);
  AddTrip(OneRound(record), city::trip::v2::TRIP_MODE_WALK_ONLY, kAoiB);
  town.manager->Init({record});
  Person* p = town.manager->Get(1);
  // No departure time is set, so the request goes out in the first step and the walk starts in the
  // second.
  town.Step();
  town.Step();
  ASSERT_EQ(p->runtime.Status, pb::STATUS_WALKING);
  ASSERT_NE(p->runtime.Lane, nullptr);
  EXPECT_TRUE(p->runtime.Lane->IsWalkLane());
  EXPECT_EQ(p->runtime.Aoi, nullptr);
  town.Step();
  // The runtime moved to the lane in the second step, but list membership follows in the prepare
  // of the third. The head count of the AOI is brought up to date the same way, which is why both
  // are checked after the extra step.
  EXPECT_EQ(p->pedestrian.Node().Parent(), &p->runtime.Lane->Pedestrians());
  EXPECT_EQ(town.fx.world.aois().Get(kAoiA)->HeadCount(), 0);
  EXPECT_GT(p->runtime.V, 0);
  ASSERT_TRUE(town.StepUntil([&] { return p->runtime.Status == pb::STATUS_SLEEP; }, 3000));
  EXPECT_EQ(p->runtime.Aoi, town.fx.world.aois().Get(kAoiB));
  EXPECT_EQ(p->runtime.Lane, nullptr);
  // Arrival shows in the runtime at once, whereas B's head count and the arrival event need one
  // more prepare.
  town.Step();
  EXPECT_EQ(town.fx.world.aois().Get(kAoiB)->HeadCount(), 1);
  const std::vector<TripLifetime> rows = town.fx.trip_log.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].mode, "walk");
  EXPECT_GT(rows[0].distance, 100);
  // At its speed, with the crossings it waited at.
  EXPECT_GE(rows[0].end_time - rows[0].start_time,
            rows[0].distance / (2 * p->pedestrian.WalkingSpeed));
  std::vector<std::string> topics;
  for (const auto& e : p->Events()) topics.push_back(e.topic());
  EXPECT_THAT(topics, ElementsAre("request-route", "go-out", "arrive-aoi"));
}

TEST(PersonDayTest, NewScheduleIsInstalledAtThePrepare) {
  Town town;
  pb::Person record = MakePerson(1, kAoiA);
  town.manager->Init({record});
  Person* p = town.manager->Get(1);
  town.Step();
  EXPECT_TRUE(p->schedule().Empty());
  city::trip::v2::Schedule s;
  s.set_loop_count(1);
  AddTrip(&s, city::trip::v2::TRIP_MODE_DRIVE_ONLY, kAoiB)->set_wait_time(3);
  // The request is just stored here. It takes effect in the prepare of the next step, before that
  // step's update.
  town.manager->RequestSchedules(p, {s});
  town.Step();  // installed at t = 1 and waits 3 s
  EXPECT_FALSE(p->schedule().Empty());
  EXPECT_EQ(p->schedule().GetDepartureTime(), 4);
  // The wait ends at t = 4, so that update sends the request. The clock then advances, hence the 5
  // below.
  EXPECT_TRUE(town.StepUntil([&] { return p->runtime.Status == pb::STATUS_WAIT_ROUTE; }, 10));
  EXPECT_EQ(town.fx.ctx.clock().T, 5);
}

// A trip whose mode no route serves, or whose end names nothing (possible
// through the person service), is skipped with an error; an endless loop of
// such trips is given up.
TEST(PersonRouteTest, TripOfAnUnroutableModeIsSkipped) {
  Town town;
  pb::Person record = MakePerson(1, kAoiA);
  city::trip::v2::Schedule* s = OneRound(record);
  // Three trips that fail before any request is made: an unspecified mode, a missing end and an
  // unknown AOI id. The fourth is valid and shows that the schedule goes on after them.
  AddTrip(s, city::trip::v2::TRIP_MODE_UNSPECIFIED, kAoiB);
  AddTrip(s, city::trip::v2::TRIP_MODE_SUBWAY_WALK, kAoiB)->clear_end();
  AddTrip(s, city::trip::v2::TRIP_MODE_BUS_SUBWAY_WALK, 12345);
  AddTrip(s, city::trip::v2::TRIP_MODE_DRIVE_ONLY, kAoiB);
  pb::Person looping = MakePerson(2, kAoiA);
  // The loop count is left at its default of 0, so this schedule would repeat its bad trip for
  // ever.
  AddTrip(looping.add_schedules(), city::trip::v2::TRIP_MODE_UNSPECIFIED, kAoiB);
  town.manager->Init({record, looping});
  Person* p = town.manager->Get(1);
  for (int skipped = 1; skipped <= 3; ++skipped) {
    town.Step();  // one trip per step
    // The skip happens within the update, so the person does not pass through WAIT_ROUTE, unlike
    // after a route that the router fails to find.
    EXPECT_EQ(p->runtime.Status, pb::STATUS_SLEEP);
    EXPECT_EQ(p->schedule().trip_index(), skipped);
  }
  EXPECT_TRUE(town.manager->Get(2)->schedule().Empty());
  EXPECT_TRUE(town.router->requests().empty());
  // The fourth step reaches the valid trip, and its request is the first one the router sees.
  town.Step();
  EXPECT_EQ(p->runtime.Status, pb::STATUS_WAIT_ROUTE);
  ASSERT_EQ(town.router->requests().size(), 1u);
  EXPECT_EQ(town.router->requests()[0].type(), city::routing::v2::ROUTE_TYPE_DRIVING);
}

// A position reset takes effect in the next update of a sleeping person; a
// moving person drops it.
TEST(PersonDayTest, PositionResetMovesASleeperOnly) {
  Town town;
  pb::Person driver = MakePerson(2, kAoiA);
  AddTrip(OneRound(driver), city::trip::v2::TRIP_MODE_DRIVE_ONLY, kAoiB);
  // Person 1 has no schedule and sleeps on; person 2 is on the road after two steps.
  town.manager->Init({MakePerson(1, kAoiA), driver});
  town.Step();
  town.Step();
  Person* sleeper = town.manager->Get(1);
  Person* moving = town.manager->Get(2);
  ASSERT_EQ(moving->runtime.Status, pb::STATUS_DRIVING);

  // A walking lane beside B: neither person can be there yet, and the driver does not drive on it,
  // so being on this lane can only come from the reset.
  const map::Lane* lane = town.fx.world.aois().Get(kAoiB)->WalkingLanes().begin()->second;
  city::geo::v2::Position target;
  target.mutable_lane_position()->set_lane_id(lane->ID());
  target.mutable_lane_position()->set_s(7);
  town.manager->RequestPositionReset(sleeper, target);
  town.manager->RequestPositionReset(moving, target);
  // One step handles both requests: the sleeper is moved, the driver carries on as before.
  town.Step();
  EXPECT_EQ(sleeper->runtime.Status, pb::STATUS_SLEEP);
  EXPECT_EQ(sleeper->runtime.Lane, lane);
  EXPECT_EQ(sleeper->runtime.S, 7);
  EXPECT_EQ(sleeper->runtime.Aoi, nullptr);
  EXPECT_DOUBLE_EQ(sleeper->runtime.XYZ.X, lane->GetPositionByS(7).X);
  EXPECT_EQ(moving->runtime.Status, pb::STATUS_DRIVING);
  EXPECT_NE(moving->runtime.Lane, lane);
  // The AOI's head count follows in the next prepare. It drops to 0 because the driver has left A
  // and the sleeper was moved out.
  town.Step();
  EXPECT_EQ(town.fx.world.aois().Get(kAoiA)->HeadCount(), 0);
  EXPECT_EQ(sleeper->ToMotionPb().position().lane_position().lane_id(), lane->ID());
}

// A carrier of capacity 2 with one rider on board takes one more boarding in
// a step and refuses the next.
TEST(PersonDayTest, CarrierTakesPassengersUpToItsCapacity) {
  Town town;
  pb::Person bus = MakePerson(1, kAoiA);
  bus.mutable_bus_attribute()->set_capacity(2);
  AddTrip(OneRound(bus), city::trip::v2::TRIP_MODE_DRIVE_ONLY, kAoiB);
  // The three riders have no schedule and stay asleep. The test calls the carrier's boarding
  // methods directly and looks at its count alone.
  town.manager->Init({bus, MakePerson(2, kAoiA), MakePerson(3, kAoiA), MakePerson(4, kAoiA)});
  town.Step();
  town.Step();
  town.Step();  // the snapshot drives now
  Person* carrier = town.manager->Get(1);
  ASSERT_EQ(carrier->snapshot.Status, pb::STATUS_DRIVING);
  // The call accepts the rider at once, but the passenger count changes with the next step.
  EXPECT_TRUE(carrier->AddPassenger(town.manager->Get(2)));
  town.Step();
  EXPECT_EQ(carrier->runtime.NumPassengers, 1);
  EXPECT_TRUE(carrier->AddPassenger(town.manager->Get(3)));
  // Refused although the count still reads 1: the boarding accepted just before already takes the
  // second place, so 1 on board plus 1 pending equals the capacity of 2.
  EXPECT_FALSE(carrier->AddPassenger(town.manager->Get(4)));
  town.Step();
  EXPECT_EQ(carrier->runtime.NumPassengers, 2);
  EXPECT_TRUE(carrier->RemovePassenger(town.manager->Get(2)));
  // A rider who is not on board does not lower the count: of 2 passengers one real removal leaves
  // 1.
  EXPECT_TRUE(carrier->RemovePassenger(town.manager->Get(4)));  // not on board: logged
  town.Step();
  EXPECT_EQ(carrier->runtime.NumPassengers, 1);
}

// A generated town where everybody drives: its day completes, every drive
// arrives with one trip row, and the run is the same on one thread.
TEST(PersonDayTest, GeneratedTownDayOfDrivesCompletesTheSameOnAnyThreadCount) {
  citygen::CityOptions options;
  options.grid = {.rows = 3, .cols = 3, .block = 200, .lanes = 2};
  // Bus lines and subway are switched off to match a population that does nothing but drive.
  options.transit.bus_line_spacing = 0;
  options.transit.subway = false;
  options.population.residents = 80;
  options.population.day_length = 1800;
  options.population.DriveOnly();
  const citygen::City city = citygen::MakeCity(options);

  // What one run leaves behind, held as copies because the town is destroyed at the end of the
  // run.
  struct Outcome {
    std::vector<std::tuple<int32_t, double, double, double>> rows;
    std::vector<std::vector<EventSeen>> events;
    std::string summary;
  };
  // Each run builds a new town from the same generated city, so the thread setting is the only
  // difference between the two.
  auto run = [&] {
    Town town(city.map);
    // The clock's end is set to the same 20000 steps that StepUntil may use.
    town.fx.ctx.mutable_clock().END_STEP = 20000;
    std::vector<pb::Person> records(city.persons.persons().begin(),
                                    city.persons.persons().end());
    town.manager->Init(records);
    const bool done = town.StepUntil(
        [&] {
          for (const Person* p : town.manager->persons()) {
            // Both conditions are needed: a person between two trips is asleep but still has a
            // schedule.
            if (!p->schedule().Empty() || p->runtime.Status != pb::STATUS_SLEEP) return false;
          }
          return true;
        },
        20000);
    // An EXPECT, because the fatal ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(done) << town.manager->DaySummary();
    town.Step();
    Outcome out;
    for (const TripLifetime& row : town.fx.trip_log.rows()) {
      out.rows.emplace_back(row.id, row.start_time, row.end_time, row.distance);
    }
    // Rows are sorted, as the order in which parallel updates log them is not fixed. The events
    // need no sorting: they are kept per person, and their order is part of what is compared.
    std::sort(out.rows.begin(), out.rows.end());
    for (const Person* p : town.manager->persons()) out.events.push_back(EventsOf(*p));
    out.summary = town.manager->DaySummary();
    return out;
  };
  const Outcome parallel = run();
  size_t drives = 0;
  for (const auto& events : parallel.events) {
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i].topic != "go-out") continue;
      ++drives;
      // Guards the access to the next event. A departure at the end of the list would be a drive
      // that did not arrive.
      ASSERT_LT(i + 1, events.size());
      EXPECT_THAT(events[i + 1].topic, ::testing::AnyOf("arrive-aoi", "arrive-lane"));
    }
  }
  // More drives than the 80 residents, so at least one resident drove more than once.
  EXPECT_GT(drives, 80u);
  EXPECT_EQ(parallel.rows.size(), drives);
  for (const auto& [id, start, end, distance] : parallel.rows) {
    EXPECT_LT(start, end);
    EXPECT_GT(distance, 0);
  }

  // The switch is global to the process and is reset right after the run, so that later tests use
  // threads again.
  SetNoParallel(true);
  const Outcome serial = run();
  SetNoParallel(false);
  // Compared exactly, including distances in floating point: the result must not depend on the
  // order in which threads finish.
  EXPECT_EQ(serial.rows, parallel.rows);
  EXPECT_EQ(serial.events, parallel.events);
  EXPECT_EQ(serial.summary, parallel.summary);
}

// With indoor crowds on, a person leaving its AOI first walks indoors to the
// gate of its route's start lane, and a driver arriving joins the crowd at
// the gate of its arrival lane; a taxi sleeps at the centroid instead.
TEST(PersonDayTest, IndoorCrowdAoisUseTheirGates) {
  Town town(citygen::MakeGridCity({.rows = 2, .cols = 2, .block = 200, .lanes = 1}),
            [](map::testing::TestContext& ctx) {
              ctx.mutable_runtime_config().C.enable_indoor = true;
            });
  map::Aoi* a = town.fx.world.aois().Get(kAoiA);
  map::Aoi* b = town.fx.world.aois().Get(kAoiB);
  ASSERT_TRUE(a->EnableCrowd());
  const map::Lane* a_lane = a->DrivingLanes().begin()->second;
  const map::Lane* b_lane = b->DrivingLanes().begin()->second;

  // These two start on the lane rather than inside A, so they drive off without the indoor walk.
  // The types differ to compare their arrivals.
  auto on_a_lane = [&](int32_t id, pb::PersonType type) {
    pb::Person p = MakePerson(id, kAoiA);
    p.set_type(type);
    p.mutable_home()->clear_aoi_position();
    p.mutable_home()->mutable_lane_position()->set_lane_id(a_lane->ID());
    p.mutable_home()->mutable_lane_position()->set_s(5);
    AddTrip(OneRound(p), city::trip::v2::TRIP_MODE_DRIVE_ONLY, kAoiB);
    return p;
  };
  pb::Person resident = MakePerson(3, kAoiA);
  AddTrip(OneRound(resident), city::trip::v2::TRIP_MODE_DRIVE_ONLY, kAoiB);
  town.manager->Init({on_a_lane(1, pb::PERSON_TYPE_NORMAL), on_a_lane(2, pb::PERSON_TYPE_TAXI),
                      resident});
  Person* driver = town.manager->Get(1);
  Person* taxi = town.manager->Get(2);
  Person* leaving = town.manager->Get(3);

  town.Step();
  // The second step takes the route. The resident inside A is not put on the lane yet but joins
  // the crowd with the gate as its destination.
  town.Step();
  EXPECT_EQ(leaving->runtime.Status, pb::STATUS_CROWD);
  // Interest is 1 for a person heading for a gate to leave, and 0 below for one that has just
  // arrived.
  EXPECT_EQ(leaving->crowd.Interest, 1);
  const geometry::Point gate = a->GetGateXY(a_lane->ID());
  EXPECT_EQ(leaving->crowd.Destination.X, gate.X);
  EXPECT_EQ(leaving->crowd.Destination.Y, gate.Y);

  // Waits for the driver and the taxi only; the resident set off later because of its walk to the
  // gate.
  ASSERT_TRUE(town.StepUntil(
      [&] { return driver->schedule().Empty() && taxi->schedule().Empty(); }, 600));
  EXPECT_EQ(driver->runtime.Status, pb::STATUS_CROWD);
  EXPECT_EQ(driver->runtime.Aoi, b);
  const geometry::Point arrival_gate = b->GetGateXY(b_lane->ID());
  EXPECT_EQ(driver->runtime.XYZ.X, arrival_gate.X);
  EXPECT_EQ(driver->runtime.XYZ.Y, arrival_gate.Y);
  EXPECT_EQ(driver->crowd.Interest, 0);
  EXPECT_EQ(taxi->runtime.Status, pb::STATUS_SLEEP);
  EXPECT_EQ(taxi->runtime.Aoi, b);
  EXPECT_EQ(taxi->runtime.XYZ.X, b->Centroid().X);
  // After the prepare B counts two heads but one crowd member: the driver is in the crowd, the
  // taxi sleeps, and the resident is not there yet.
  town.Step();
  EXPECT_EQ(b->Crowds().size(), 1u);
  EXPECT_EQ(b->HeadCount(), 2);
}

}  // namespace
}  // namespace veloria::person
