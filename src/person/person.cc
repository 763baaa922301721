/*
 * Carries a person through the trips of its schedule: it sleeps until a trip is due, asks for a
 * route, then walks, drives or waits along the legs of that route and comes to rest in an AOI or
 * on a lane. Two calls alternate. Update moves `runtime` on with the handler of its status;
 * Prepare copies `runtime` to `snapshot` and then applies what was buffered meanwhile: passengers,
 * events and a new schedule. Readers of the snapshot and of the other published copies thus see
 * one state throughout an update, and the records for the service are built from them.
 */
#include "person/person.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/prefetch.h"
#include "base/stream_copy.h"
#include "core/options.h"
#include "map/aoi.h"
#include "map/aoi_manager.h"
#include "map/lane.h"
#include "map/lane_manager.h"
#include "map/road.h"
#include "person/pedestrian/walking.h"
#include "person/vehicle/driving.h"

namespace veloria::person {
namespace {

using city::person::v2::Status;
using city::trip::v2::Trip;
namespace pb = city::person::v2;

// Created on first use and not deleted, so that it can still be used while other statics are being
// destroyed.
const Logger& Log() {
  static const Logger* logger = new Logger("person");
  return *logger;
}

// Event topics and their texts.
constexpr const char* kTopicRequestRoute = "request-route";
constexpr const char* kTopicGoOut = "go-out";
constexpr const char* kTopicArriveAoi = "arrive-aoi";
constexpr const char* kTopicArriveLane = "arrive-lane";
constexpr const char* kTopicRequestAbort = "request-abort";
constexpr const char* kTextRequestRoute = "检索路线";
constexpr const char* kTextGoOut = "出发前往下一个目的地";
constexpr const char* kTextArrive = "到达目的地";
constexpr const char* kTextRequestAbort = "出租车请求取消";

constexpr double kDefaultWalkingSpeed = 1.34;
constexpr double kDefaultCyclingSpeed = 4;
constexpr double kDesiredCrowdSpeed = 1.34;
constexpr double kFirstTaxiRequestTime = -2700;

double Clamp(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

// 0.5·N(0,1) clamped to [-1, 1].
double HalfNormalNoise(Engine& engine) { return Clamp(0.5 * engine.NormFloat64(), -1, 1); }

// None for a mode no route serves.
std::optional<city::routing::v2::RouteType> RouteTypeOf(city::trip::v2::TripMode mode) {
  using city::trip::v2::TripMode;
  namespace r = city::routing::v2;
  // Bike trips are routed as walks. A mode without a case makes RequestRoute skip the trip, so a
  // new mode needs its line here and, when it starts on a driving lane, in DrivesOnRoad too.
  switch (mode) {
    case TripMode::TRIP_MODE_WALK_ONLY:
    case TripMode::TRIP_MODE_BIKE_WALK:
      return r::ROUTE_TYPE_WALKING;
    case TripMode::TRIP_MODE_DRIVE_ONLY:
      return r::ROUTE_TYPE_DRIVING;
    case TripMode::TRIP_MODE_BUS_WALK:
      return r::ROUTE_TYPE_BUS;
    case TripMode::TRIP_MODE_TAXI:
      return r::ROUTE_TYPE_TAXI;
    case TripMode::TRIP_MODE_SUBWAY_WALK:
      return r::ROUTE_TYPE_SUBWAY;
    case TripMode::TRIP_MODE_BUS_SUBWAY_WALK:
      return r::ROUTE_TYPE_BUS_SUBWAY;
    default:
      return std::nullopt;
  }
}

// The end of a trip must name an AOI or a lane of the map.
Result<void> CheckTripEnd(const World& world, const Trip& trip) {
  const city::geo::v2::Position& end = trip.end();
  if (end.has_aoi_position()) {
    Result<map::Aoi*> aoi = world.aois().GetOrError(end.aoi_position().aoi_id());
    if (!aoi.ok()) return Error{fmt::format("trip end: {}", aoi.error())};
    return {};
  }
  if (end.has_lane_position()) {
    Result<map::Lane*> lane = world.lanes().GetOrError(end.lane_position().lane_id());
    if (!lane.ok()) return Error{fmt::format("trip end: {}", lane.error())};
    return {};
  }
  return Error{"trip without end"};
}

// The remaining modes, those by bus and subway included, start on foot: RequestRoute moves their
// start to a walking lane, as it moves the start of these two to a driving lane.
bool DrivesOnRoad(city::trip::v2::TripMode mode) {
  return mode == city::trip::v2::TRIP_MODE_DRIVE_ONLY || mode == city::trip::v2::TRIP_MODE_TAXI;
}

// The road lane a junction lane leads to (at s 0) or comes from (at its end).
std::pair<map::Lane*, double> RoadLaneOfJunctionLane(const map::Lane* lane) {
  // Successors come first, so that the route goes on in the direction of travel. A junction lane
  // leading to road lane A gives A at 0; one without a road successor that comes from an 80 m road
  // lane B gives B at 80. With neither, the lane is null and the caller has to check for it.
  for (const auto& [id, conn] : lane->Successors()) {
    if (conn.lane->InRoad()) return {conn.lane, 0};
  }
  for (const auto& [id, conn] : lane->Predecessors()) {
    if (conn.lane->InRoad()) return {conn.lane, conn.lane->Length()};
  }
  return {nullptr, 0};
}

// Trips already traced for the label "debug", process-wide.
std::mutex& TracedTripsMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
// Keyed by the address of the trip, not its content: an equal trip stored elsewhere is traced
// again. Hold TracedTripsMutex around each use, as the set is shared by the persons of the whole
// process.
std::set<const Trip*>& TracedTrips() {
  static auto* s = new std::set<const Trip*>;
  return *s;
}

// Gives functions that return a reference something to refer to when there is no text; a local or
// temporary string would be gone by the time the caller reads it.
const std::string& EmptyString() {
  static const std::string* s = new std::string;
  return *s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Creation

Result<void> Person::CheckRecord(const pb::Person& record, const World* world) {
  // The first check that fails decides the error, so a record with several faults reports one of
  // them. Braking accelerations are negative numbers: -4.5 passes, while 0 and 4.5 are refused.
  const pb::VehicleAttribute& a = record.vehicle_attribute();
  auto fail = [&](const char* what) {
    return Error{fmt::format("person {} (vehicle_attr={}) vehicle {}, please check the data",
                             record.id(), a.ShortDebugString(), what)};
  };
  if (a.max_speed() <= 0) return fail("max speed is less than 0");
  if (a.max_acceleration() <= 0) return fail("max acceleration is less than 0");
  if (a.max_braking_acceleration() >= 0) return fail("max braking acceleration is greater than 0");
  if (a.usual_acceleration() <= 0) return fail("usual acceleration is less than 0");
  if (a.usual_braking_acceleration() >= 0) {
    return fail("usual braking acceleration is greater than 0");
  }
  if (a.length() <= 0) return fail("length is less than 0");
  if (a.width() <= 0) return fail("width is less than 0");
  // Zero is allowed for the gap and the headway, unlike for the limits and sizes above.
  if (a.min_gap() < 0) return fail("min gap is less than 0");
  if (a.headway() < 0) return fail("headway is less than 0");

  const city::geo::v2::Position& home = record.home();
  if (!home.has_aoi_position() && !home.has_lane_position()) {
    return Error{fmt::format("person {} has no home position", record.id())};
  }
  // Without a world the record is checked on its own and the home's id is not looked up. The AOI
  // goes before the lane, as in Create, so that a home with both is checked by the place that will
  // be used.
  if (world != nullptr) {
    if (home.has_aoi_position()) {
      Result<map::Aoi*> aoi = world->aois().GetOrError(home.aoi_position().aoi_id());
      if (!aoi.ok()) return Error{fmt::format("person {} home: {}", record.id(), aoi.error())};
    } else {
      Result<map::Lane*> lane = world->lanes().GetOrError(home.lane_position().lane_id());
      if (!lane.ok()) return Error{fmt::format("person {} home: {}", record.id(), lane.error())};
    }
  }
  return {};
}

// The id and type are read from `record` before `base_` takes it by move. Members are initialized
// in the order of their declaration, not of this list, so `base_` has to stay declared after those
// that read the record.
Person::Person(const World* world, pb::Person record)
    : map::IPerson(record.id()),
      is_taxi_(record.type() == pb::PERSON_TYPE_TAXI),
      schedule_(&world->aois(), &world->lanes()),
      world_(world),
      engine_(Engine::ForEntity(core::GetOptions().rand.seed_offset, record.id())),
      route_(world, record.id()),
      base_(std::move(record)) {
  // The schedules live on in the schedule object only (the records the
  // service returns are rebuilt from it).
  new_schedule_.reserve(base_.schedules_size());
  for (city::trip::v2::Schedule& schedule : *base_.mutable_schedules()) {
    new_schedule_.push_back(std::move(schedule));
  }
  // Moving the schedules out leaves emptied messages behind in the record; they are dropped here
  // so that `base_` holds no schedules at all.
  base_.clear_schedules();
}

// A bad record ends in Fatal; a caller that wants an error value runs CheckRecord first. The
// random draws below come from the person's own engine, seeded by the option's offset and the id.
// Their order is part of the result: a draw added, removed or moved changes the traits drawn after
// it for the same seed.
std::unique_ptr<Person> Person::Create(const World* world, pb::Person record) {
  if (Result<void> check = CheckRecord(record, world); !check.ok()) {
    Log().Fatal("{}", check.error());
  }
  std::unique_ptr<Person> p(new Person(world, std::move(record)));
  Person& self = *p;
  pb::Person& base = self.base_;

  self.runtime.Status = pb::STATUS_SLEEP;
  self.runtime.IsTripEnd = true;
  self.runtime.CarrierVehicleXYZ = {kInf, kInf, kInf};
  // The schedules set aside by the constructor are thereby installed by the first Prepare, in the
  // same way as later ones from SetSchedules.
  self.schedule_reset_flag_ = true;
  // The nodes keep the raw address of the person, as the controller is given it below, so the
  // object must stay where it was allocated and not be moved or copied.
  for (map::PedestrianNode& node : self.pedestrian.Nodes) node.Value = p.get();
  self.debug_ = base.labels().contains("debug");
  self.is_subway_train_ = base.has_bus_attribute() &&
                          base.bus_attribute().type() == pb::BUS_TYPE_SUBWAY;
  self.is_carrier_ = base.has_bus_attribute() || base.type() == pb::PERSON_TYPE_TAXI;

  // Perturbation of the vehicle's limits.
  pb::VehicleAttribute& attr = *base.mutable_vehicle_attribute();
  // The noise lies in [-1, 1], so a limit of 10 becomes 5 to 15. The floor keeps slow vehicles
  // moving: 3 with the lowest draw would give -2 and becomes 0.1.
  attr.set_max_speed(std::max(attr.max_speed() + 5 * HalfNormalNoise(self.engine_), 0.1));
  // Shifted by at most 0.5 and kept negative: -5 becomes -5.5 to -4.5, and -0.3 with the highest
  // draw would give 0.2 and becomes -0.1.
  attr.set_max_braking_acceleration(
      std::min(attr.max_braking_acceleration() + 0.5 * HalfNormalNoise(self.engine_), -0.1));

  // Control type, then the controller (which draws on).
  const double u = self.engine_.Float64();
  // `u` is drawn even when the label decides, so that adding the label "auto" does not by itself
  // shift the draws that follow.
  const bool is_auto = u < core::GetOptions().vehicle.auto_ratio || base.labels().contains("auto");
  self.vehicle.ControlType = is_auto ? VehicleControlType::kAuto : VehicleControlType::kHuman;
  self.vehicle.Length = attr.length();
  self.vehicle.Controller.Init(p.get(), attr, self.vehicle.ControlType, self.engine_);

  // Walking and cycling.
  const double walk = base.has_pedestrian_attribute() ? base.pedestrian_attribute().speed()
                                                      : kDefaultWalkingSpeed;
  // The default of 1.34 m/s becomes 0.84 to 1.84. The floor of 0.5, like that of 1.0 for cycling
  // below, keeps a low speed in the record from giving a person that hardly moves or goes
  // backward.
  self.pedestrian.WalkingSpeed = std::max(0.5, walk + 0.5 * HalfNormalNoise(self.engine_));
  const double cycle =
      base.has_bike_attribute() ? base.bike_attribute().speed() : kDefaultCyclingSpeed;
  self.pedestrian.CyclingSpeed = std::max(1.0, cycle + 0.5 * HalfNormalNoise(self.engine_));
  // Both offsets are drawn once and kept, so a walker holds its place beside the line from step to
  // step. The rate is a share in [0, 1) of half the lane's width, the other a length in metres
  // along the heading.
  self.pedestrian.VerticalOffsetRate = self.engine_.Float64();
  self.pedestrian.HorizontalOffset = Clamp(self.engine_.NormFloat64(), -2, 2);

  // Indoors.
  self.crowd.DesiredSpeed = kDesiredCrowdSpeed;
  const core::ControlConfig& control = world->ctx->runtime_config().C;
  if (control.indoor_stroll) self.crowd.StrollProb = control.indoor_stroll->prob;
  self.passenger = Passenger{};

  // Home.
  const city::geo::v2::Position& home = base.home();
  // A home in an AOI lists the person there as a sleeper. A home on a lane records the place but
  // enters no lane list: entries are made when a leg starts, by EnterWalkingLane or EnterLanes.
  if (home.has_aoi_position()) {
    map::Aoi* aoi = world->aois().Get(home.aoi_position().aoi_id());
    self.runtime.Aoi = aoi;
    self.runtime.XYZ = aoi->Centroid();
    aoi->AddPerson(p.get(), false);
  } else {
    map::Lane* lane = world->lanes().Get(home.lane_position().lane_id());
    self.runtime.Lane = lane;
    self.runtime.S = home.lane_position().s();
    self.runtime.XYZ = lane->GetPositionByS(self.runtime.S);
  }
  // Makes the first driving step read the stops of its trip through SetTripStops.
  self.runtime.SetTripStopFlag = false;
  if (self.IsSubwayTrain()) {
    Log().Warn("person {} is a subway train; trains do not run yet and it stays in its depot",
               self.ID());
  }
  return p;
}

// ---------------------------------------------------------------------------
// Prepare

void Person::PrefetchForPrepare() const {
  // Most persons in a step drive on: their drive state is what is copied,
  // but for the parking position's line.
  PrefetchLines(this, 64);
  PrefetchLines(&static_cast<const DriveState&>(runtime), 3 * kCacheLine);
}

void Person::PrefetchForUpdate() const {
  PrefetchLines(this, 64);
  // Not the snapshot: a driver reads its own state at the step's start from
  // the runtime.
  PrefetchLines(&static_cast<const DriveState&>(runtime), sizeof(DriveState));
  // The world, engine and vehicle, then what the step reads of the route.
  PrefetchLines(&world_, &vehicle + 1);
  route_.Vehicle().PrefetchForStep();
}

// A hint to the cache with no effect on results, like the other prefetches; the entry of the
// vehicle in the lane's list tells which part of the lane is wanted.
void Person::PrefetchLaneForUpdate() const {
  if (runtime.Status == pb::STATUS_DRIVING && runtime.Lane != nullptr) {
    runtime.Lane->PrefetchForDriver(vehicle.Listed[0].Index);
  }
}

void Person::PrefetchLaneAheadForUpdate() const {
  const map::Lane* lane = runtime.Lane;
  if (runtime.Status != pb::STATUS_DRIVING || lane == nullptr) return;
  // The lane ahead is fetched only when the end of this one is nearer than the view distance. With
  // a view of 50 m on a 200 m lane, a driver at 100 skips it and one at 160 does not.
  const double view = std::max(kViewDistanceFactor * runtime.V, kMinViewDistance);
  if (lane->Length() - runtime.S >= view) return;
  // Inside a junction the successor is known from the lane itself; on a road, the junction lane to
  // come depends on the route and on which lane of the road the vehicle is in.
  const map::Lane* ahead = lane->InJunction()
                               ? lane->SuccessorInJunction()
                               : route_.Vehicle().PeekNextJunctionLane(lane->OffsetInRoad());
  if (ahead != nullptr) ahead->PrefetchAsLaneAhead();
}

void Person::PrepareNode() {
  // Drivers published their keys in their update.
  if (runtime.Status == pb::STATUS_WALKING) {
    pedestrian.Node().S = runtime.S;
    pedestrian.Node().PublishOccupant(0, runtime.V);
  }
}

void Person::PublishSnapshot() {
  // The lane view from the runtime, which equals the snapshot after the
  // copy: the stream copy left the snapshot's lines out of the cache.
  if (drive_went_on_) {
    // Three lines, or four when the parking position changed.
    StreamCopy<DriveState>(snapshot, runtime, runtime.ParkingWritten ? 4 : 3);
    // The short copy does not carry the statistic, so whoever changes it during a drive must set
    // this flag, as with `ParkingWritten` for the parking position; otherwise the snapshot keeps
    // the old value until the next full copy. A new field outside the copied lines that a
    // continued drive may change needs the same care.
    if (runtime.StatisticWritten) snapshot.Statistic = runtime.Statistic;
    // Still driving the same vehicle: its length stands (and lies in a line
    // the prepare does not read otherwise).
    PublishLaneView(runtime.V, runtime.LC.InShadowLane() ? runtime.LC.ShadowLane : nullptr);
    return;
  }
  // The full copy, for a person that does not drive on, including the step in which a drive starts
  // or ends. The lane view gets a length of 0 unless the person drives.
  snapshot = runtime;
  const bool driving = runtime.Status == pb::STATUS_DRIVING;
  PublishLaneView(runtime.V, driving ? vehicle.Length : 0,
                  driving && runtime.LC.InShadowLane() ? runtime.LC.ShadowLane : nullptr);
}

void Person::Prepare() {
  // A drive that went on changed no schedule (a trip's end is no such
  // update): the version, in the second line, need not be read.
  const bool schedule_unchanged = drive_went_on_ && !schedule_reset_flag_;
  // Comes before passengers and schedule are applied, so the snapshot shows the end of the last
  // update. What the rest of this function changes in `runtime` reaches the snapshot one step
  // later, and UpdateSleep relies on that difference to notice a drive or walk that was cut short.
  if (!snapshot_current_) PublishSnapshot();
  if (runtime.Status == pb::STATUS_DRIVING) {
    runtime.Action = DriveAction{};
  }
  if (trip_times_changed_) {
    // The service reads this copy, since a drive starting during the update overwrites the times
    // in `vehicle_trip`.
    published_trip_times_ = {vehicle_trip.StartTime, vehicle_trip.Eta, vehicle_trip.EtaFreeFlow};
    trip_times_changed_ = false;
  }
  // The flag orders nothing by itself, and the buffers behind it are read here without their
  // locks: AddPassenger and RemovePassenger must not run at the same time as this.
  if (passengers_changed_.load(std::memory_order_relaxed)) {
    passengers_changed_.store(false, std::memory_order_relaxed);
    ApplyPassengerChanges();
  }
  if (events_pending_) {
    events_.insert(events_.end(), std::make_move_iterator(new_events_.begin()),
                   std::make_move_iterator(new_events_.end()));
    new_events_.clear();
    events_pending_ = false;
  }
  // Before the version check below, so that a schedule installed now is also published in this
  // prepare.
  ResetScheduleIfNeeded();
  // What the service reads while the update phase moves the schedule on.
  if (!schedule_unchanged && published_schedule_version_ != schedule_.version()) {
    published_schedule_version_ = schedule_.version();
    published_schedules_ = schedule_.Shared();
  }
}

void Person::ApplyPassengerChanges() {
  // Alightings, then boardings.
  if (!remove_passenger_buffer_.empty()) {
    // With alightings first, a person that alights and boards again in one step ends up aboard.
    // The other order would drop the boarding as a duplicate and then take the person out.
    for (Person* person : remove_passenger_buffer_) {
      auto it = std::find(passengers_.begin(), passengers_.end(), person);
      if (it == passengers_.end()) {
        Log().Error("remove parking vehicle {} not in carrier vehicle {}", person->ID(), ID());
        continue;
      }
      passengers_.erase(it);
    }
    remove_passenger_buffer_.clear();
  }
  if (!add_passenger_buffer_.empty()) {
    for (Person* person : add_passenger_buffer_) {
      // Also catches a person buffered twice in the same step, since its first entry is in the
      // list by then.
      if (std::find(passengers_.begin(), passengers_.end(), person) != passengers_.end()) {
        Log().Warn("add person {} already in carrier vehicle {}", person->ID(), ID());
        continue;
      }
      passengers_.push_back(person);
    }
    add_passenger_buffer_.clear();
  }
  // The list changes only here: the count follows it at once, so that a
  // step need not look at the list (further back in the person).
  runtime.NumPassengers = static_cast<int32_t>(passengers_.size());
}

void Person::ResetScheduleIfNeeded() {
  // Installs what SetSchedules or the constructor left, and ends whatever the person was doing.
  // The failure count starts afresh because its index refers to the old schedules.
  if (!schedule_reset_flag_) return;
  schedule_.Set(std::move(new_schedule_), world_->now());
  departure_known_ = false;
  // A moved-from vector may hold anything; it has to be empty before the next use.
  new_schedule_.clear();
  schedule_reset_flag_ = false;
  failed_trips_in_row_ = 0;
  failed_schedule_index_ = -1;
  // Only `runtime` falls asleep here. The snapshot published just before still says DRIVING or
  // WALKING, by which UpdateSleep knows that an entry may have to come off a lane.
  runtime.Status = pb::STATUS_SLEEP;
  // A route left in place would be taken by RequestRoute for a later leg of the new trip, and the
  // person would follow the old one.
  route_.Clear();
}

void Person::SetSchedules(std::vector<city::trip::v2::Schedule> schedules) {
  // Takes effect at the next Prepare; a second call before then replaces the first. An empty list
  // is allowed and leaves the person without trips.
  new_schedule_ = std::move(schedules);
  schedule_reset_flag_ = true;
}

void Person::SetResetPosition(const city::geo::v2::Position& position) {
  // Carried out by the next Update if the person sleeps then, otherwise reported and dropped. With
  // SetSchedules called before the same Prepare it also works for a person under way, because the
  // Prepare puts it to sleep first.
  reset_position_ = position;
  reset_pending_ = true;
}

// ---------------------------------------------------------------------------
// Carriers

bool Person::AddPassenger(Person* person) {
  // Judged by the published status, so the answer does not depend on whether the carrier has
  // already been updated in this step.
  const bool running_train =
      snapshot.Status == pb::STATUS_RAIL_TRANSIT;  // trains run whenever in this status
  if (snapshot.Status != pb::STATUS_DRIVING && !running_train) {
    Log().Fatal("Trying to add passenger to a vehicle that can not carry passengers!");
  }
  // A carrier without a bus attribute takes three. Boardings waiting in the buffer count as
  // seated: with two aboard and one buffered, a fourth person gets false. Alightings of the same
  // step free their seats only once the next Prepare has applied them.
  const int32_t capacity =
      base_.has_bus_attribute() ? base_.bus_attribute().capacity() : 3;
  std::lock_guard lock(add_passenger_mutex_);
  if (static_cast<int32_t>(passengers_.size() + add_passenger_buffer_.size()) >= capacity) {
    return false;
  }
  add_passenger_buffer_.push_back(person);
  passengers_changed_.store(true, std::memory_order_relaxed);
  return true;
}

// The request is buffered unchecked; a person that is not aboard is reported when
// ApplyPassengerChanges looks for it. The lock is separate from that of boarding, as the two fill
// different buffers.
bool Person::RemovePassenger(Person* person) {
  std::lock_guard lock(remove_passenger_mutex_);
  remove_passenger_buffer_.push_back(person);
  passengers_changed_.store(true, std::memory_order_relaxed);
  return true;
}

// ---------------------------------------------------------------------------
// Records

city::geo::v2::Position Person::ToPbPosition(const PersonState& state) const {
  // Plane and geographic coordinates are filled in for whatever state is given, lane and AOI when
  // they are set. The state is a parameter because the service wants the snapshot, while an event
  // describes the moment it is raised, from `runtime`.
  city::geo::v2::Position position;
  auto* xy = position.mutable_xy_position();
  xy->set_x(state.XYZ.X);
  xy->set_y(state.XYZ.Y);
  xy->set_z(state.XYZ.Z);
  const auto [lng, lat] = world_->ctx->projector().XY2LngLat(state.XYZ.X, state.XYZ.Y);
  auto* ll = position.mutable_longlat_position();
  ll->set_longitude(lng);
  ll->set_latitude(lat);
  if (state.Lane != nullptr) {
    position.mutable_lane_position()->set_lane_id(state.Lane->ID());
    position.mutable_lane_position()->set_s(state.S);
  }
  if (state.Aoi != nullptr) position.mutable_aoi_position()->set_aoi_id(state.Aoi->ID());
  return position;
}

// The vehicle limits in the result are those perturbed by Create, not the ones of the record it
// was given. Schedules are missing until a first Prepare has published them.
pb::Person Person::ToBasePb() const {
  pb::Person out = base_;
  out.clear_schedules();
  if (published_schedules_ != nullptr) {
    for (const city::trip::v2::Schedule& s : *published_schedules_) *out.add_schedules() = s;
  }
  return out;
}

pb::PersonMotion Person::ToMotionPb() const {
  pb::PersonMotion motion;
  motion.set_id(ID());
  motion.set_status(snapshot.Status);
  *motion.mutable_position() = ToPbPosition(snapshot);
  motion.set_v(snapshot.V);
  motion.set_direction(snapshot.Direction);
  motion.set_activity(snapshot.Activity);
  motion.set_l(snapshot.Status == pb::STATUS_DRIVING ? vehicle.Length : 0);
  return motion;
}

pb::PersonRuntime Person::ToPersonRuntimePb(bool return_base) const {
  pb::PersonRuntime out;
  *out.mutable_motion() = ToMotionPb();
  for (const auto& event : events_) *out.add_events() = event;
  if (return_base) *out.mutable_base() = ToBasePb();
  return out;
}

std::optional<pb::VehicleRuntime> Person::ToVehicleRuntimePb() const {
  if (snapshot.Status != pb::STATUS_DRIVING) return std::nullopt;
  pb::VehicleRuntime out;
  *out.mutable_base() = ToMotionPb();
  out.set_running_distance(snapshot.TripStat.RunningDistance);
  out.set_num_going_astray(snapshot.TripStat.NumGoAstray);
  // Times of the published copy, not of `vehicle_trip`, which an update may be writing.
  out.set_departure_time(published_trip_times_.start_time);
  out.set_eta(published_trip_times_.eta);
  out.set_eta_free_flow(published_trip_times_.eta_free_flow);
  if (snapshot.LC.IsLC) {
    pb::LC* lc = out.mutable_lc();
    lc->set_shadow_lane_id(snapshot.LC.ShadowLane != nullptr ? snapshot.LC.ShadowLane->ID() : 0);
    lc->set_shadow_s(snapshot.LC.ShadowS);
    lc->set_angle(snapshot.LC.Yaw);
    lc->set_completed_ratio(snapshot.LC.CompletedRatio);
  }
  if (snapshot.Carbon.Enable) {
    pb::VehicleCarbon* c = out.mutable_carbon();
    c->set_id(ID());
    c->set_ds(snapshot.Carbon.Ds);
    c->set_v(snapshot.Carbon.V);
    c->set_a(snapshot.Carbon.A);
    c->set_u_acc(snapshot.Carbon.UAcc);
    c->set_u_roll(snapshot.Carbon.URoll);
    c->set_u_aero(snapshot.Carbon.UAero);
    c->set_c_d(snapshot.Carbon.Cd);
  }
  return out;
}

map::CrowdSnapshot Person::GetCrowdSnapshot() const {
  return map::CrowdSnapshot{snapshot.CrowdStatus, snapshot.XYZ, snapshot.VV};
}

std::string Person::String() const {
  return fmt::format("Person {} Snapshot: {} Runtime: {}", ID(), ToString(snapshot),
                     ToString(runtime));
}

// A sleeper on a lane gives -1, because the indoor statuses look at the AOI alone. Persons waiting
// for a bus or taxi, or running on rails, give -1 as well.
int32_t Person::ParentID() const {
  switch (snapshot.Status) {
    case pb::STATUS_SLEEP:
    case pb::STATUS_CROWD:
    case pb::STATUS_WAIT_ROUTE:
      return snapshot.Aoi != nullptr ? snapshot.Aoi->ID() : -1;
    case pb::STATUS_DRIVING:
    case pb::STATUS_WALKING:
    case pb::STATUS_PASSENGER:
      return snapshot.Lane != nullptr ? snapshot.Lane->ID() : -1;
    default:
      return -1;
  }
}

// A model named by the current trip goes before that of the person. The reference points into the
// trip or the record, so do not hold it across a change of schedule.
const std::string& Person::VehicleModel() const {
  if (const Trip* trip = schedule_.GetTrip(); trip != nullptr && trip->has_model()) {
    return trip->model();
  }
  if (base_.has_vehicle_attribute() && base_.vehicle_attribute().has_model()) {
    return base_.vehicle_attribute().model();
  }
  return EmptyString();
}

// Reads the same trip field as VehicleModel, then the pedestrian attribute. WalkingRadius searches
// the result for a "+" to choose between the radius of one walker and that of two.
const std::string& Person::PedestrianModel() const {
  if (const Trip* trip = schedule_.GetTrip(); trip != nullptr && trip->has_model()) {
    return trip->model();
  }
  if (base_.has_pedestrian_attribute() && base_.pedestrian_attribute().has_model()) {
    return base_.pedestrian_attribute().model();
  }
  return EmptyString();
}

// The event waits in a buffer until the next Prepare. Its position is that of `runtime` at the
// call, so where a caller raises it matters: UpdateGoOut does so before it leaves the old place.
void Person::RaiseEvent(const char* topic, const char* content) {
  city::event::v2::Event& event = new_events_.emplace_back();
  events_pending_ = true;
  event.set_topic(topic);
  event.mutable_subject()->set_type(city::event::v2::ENTITY_TYPE_PERSON);
  event.mutable_subject()->set_id(ID());
  event.set_content(content);
  *event.mutable_position() = ToPbPosition(runtime);
  event.set_t(world_->now());
}

// ---------------------------------------------------------------------------
// Positions

void Person::ComputeDirection(PersonState& state) const {
  if (!state.LC.IsLC) {
    const geometry::PolylineDirection d = state.Lane->GetDirectionByS(state.S);
    state.Direction = d.Direction;
    state.Pitch = d.Pitch;
    return;
  }
  // During a lane change the heading is that of the shadow lane, turned by the yaw toward the side
  // on which the current lane lies. With 1.5 for the shadow lane and a yaw of 0.1 it is 1.6 when
  // the current lane is on the left and 1.4 when it is on the right.
  const map::Lane* shadow = state.LC.ShadowLane;
  const geometry::PolylineDirection d = shadow->GetDirectionByS(state.LC.ShadowS);
  double direction;
  if (state.Lane == shadow->LeftLane()) {
    direction = d.Direction + state.LC.Yaw;
  } else if (state.Lane == shadow->RightLane()) {
    direction = d.Direction - state.LC.Yaw;
  } else {
    Log().Fatal("vehicle: lc old lane {} is neither the left one of lane {} nor the right one",
                shadow->ID(), state.Lane->ID());
  }
  if (direction >= 2 * std::numbers::pi) direction -= 2 * std::numbers::pi;
  state.Direction = direction;
  state.Pitch = d.Pitch;
}

// Wipes the whole state, lane and AOI included, so the person must be off its lane list and out of
// its AOI before the call, and the caller lists it in the new AOI afterwards. A position with both
// a lane and an AOI is placed on the lane.
void Person::ResetByPbPosition(const city::geo::v2::Position& position) {
  runtime = PersonState{};
  runtime.CarrierVehicleXYZ = {kInf, kInf, kInf};
  runtime.Status = pb::STATUS_SLEEP;
  if (position.has_lane_position()) {
    runtime.Lane = world_->lanes().Get(position.lane_position().lane_id());
    runtime.S = position.lane_position().s();
    runtime.XYZ = runtime.Lane->GetPositionByS(runtime.S);
    ComputeDirection(runtime);
  } else if (position.has_aoi_position()) {
    runtime.Aoi = world_->aois().Get(position.aoi_position().aoi_id());
    if (position.has_xy_position()) {
      const auto& xy = position.xy_position();
      runtime.XYZ = {xy.x(), xy.y(), xy.has_z() ? xy.z() : 0};
    } else {
      runtime.XYZ = runtime.Aoi->GetSleepXYByRandom();
    }
  } else {
    Log().Fatal("person: invalid position");
  }
}

// `is_crowd` has to match how the person was added, as a crowd member or as a sleeper. Does
// nothing for a person outside.
void Person::LeaveAoi(bool is_crowd) {
  if (runtime.Aoi == nullptr) return;
  runtime.Aoi->RemovePerson(this, is_crowd);
  runtime.Aoi = nullptr;
}

// ---------------------------------------------------------------------------
// Routes

bool Person::RequestRoute() {
  // A person rests in exactly one place, on a lane or in an AOI, and the start of its route is
  // taken from that one. UpdateComeIn clears the lane and UpdateGoOut leaves the AOI to keep it
  // so.
  if (runtime.Lane != nullptr && runtime.Aoi != nullptr) {
    Log().Fatal("person {} has both lane {} and aoi {}", ID(), runtime.Lane->ID(),
                runtime.Aoi->ID());
  }
  if (runtime.Lane == nullptr && runtime.Aoi == nullptr) {
    Log().Fatal("person {} has neither lane nor aoi", ID());
  }
  if (route_.Ok()) return true;  // a later leg of the trip, already routed
  const Trip& trip = *schedule_.GetTrip();
  // A trip may come from the person service: a mode no route serves, or an
  // end that names no place of the map, skips the trip instead of stopping
  // the city.
  const std::optional<city::routing::v2::RouteType> type = RouteTypeOf(trip.mode());
  std::string unusable;
  if (!type) {
    unusable = fmt::format("Invalid trip mode: {}", city::trip::v2::TripMode_Name(trip.mode()));
  } else if (Result<void> end = CheckTripEnd(*world_, trip); !end.ok()) {
    unusable = end.error();
  }
  if (!unusable.empty()) {
    Log().Error("person {}: {}, the trip is skipped", ID(), unusable);
    // Read before NextTrip, which may move on to another schedule: the failure belongs to the
    // schedule of the trip just dropped.
    const int32_t schedule_index = schedule_.schedule_index();
    NextTrip();
    CountSkippedTrip(schedule_index);
    return false;
  }

  RoutePosition start;
  if (runtime.Aoi != nullptr) {
    start.Aoi = runtime.Aoi;
    start.S = 0;
  } else {
    map::Lane* lane = runtime.Lane;
    double s = runtime.S;
    const bool in_junction = !lane->InRoad();
    if (in_junction) {
      std::tie(lane, s) = RoadLaneOfJunctionLane(lane);
      if (lane == nullptr) {
        Log().Fatal("person {} fail to request route: junction lane {} leads to no road", ID(),
                    runtime.Lane->ID());
      }
    }
    const bool wants_driving = DrivesOnRoad(trip.mode());
    // True for a person in a junction whose published state was awake and in the middle of a leg.
    // When its start moves to the other kind of lane below, an entry it still has on the old lane
    // is taken off.
    const bool moved_nodes = in_junction && snapshot.Status != pb::STATUS_SLEEP &&
                             !snapshot.IsTripEnd;
    if (wants_driving && lane->IsWalkLane()) {
      auto [driving, ds] = lane->ParentRoad()->ProjectToNearestDrivingLane(lane, s);
      if (driving == nullptr) {
        Log().Fatal("person {} fail to request route due to bad walking->driving lane "
                    "projection {}",
                    ID(), lane->String());
      }
      if (moved_nodes && pedestrian.Node().Parent() != nullptr) {
        LeaveWalkingLane(*this);
        runtime.Lane = driving;
        runtime.S = ds;
      }
      lane = driving;
      s = ds;
    } else if (!wants_driving && !lane->IsWalkLane()) {
      auto [walking, ws] = lane->ParentRoad()->ProjectToNearestWalkingLane(lane, s);
      if (walking == nullptr) {
        Log().Fatal("person {} fail to request route due to bad driving->walking lane "
                    "projection {}",
                    ID(), lane->String());
      }
      if (moved_nodes && vehicle.OnLanes()) LeaveLanes(*this);
      lane = walking;
      s = ws;
    }
    start.Lane = lane;
    start.S = s;
  }
  // The old route goes first; the answer to the new request is waited for in RouteSuccessful,
  // which UpdateWaitRoute calls in the following step.
  route_.Clear();
  route_.ProduceRouting(trip, start, *type, /*may_use_given=*/true);
  return true;
}

// Blocks until the route is there. On failure it has already moved the schedule on when it
// returns, so a caller that needs the failed trip reads it beforehand.
bool Person::RouteSuccessful() {
  route_.Wait();
  if (route_.Ok()) return true;
  NextTrip();
  return false;
}

// Moves the route on to its next leg, so the end of the finished leg must be read before the call.
// The wait comes before ForceEnd is asked, because a leg to come may still be in routing and its
// failure is what forces the end.
bool Person::IsTripFinished() {
  const bool has_next = route_.NextRoute();
  route_.Wait();
  const bool finished = route_.ForceEnd() || !has_next;
  if (debug_) {
    std::string remain;
    if (route_.Type() == MultiModalType::kDrive || route_.Type() == MultiModalType::kByTaxi) {
      for (const map::Road* road : route_.Vehicle().Roads()) {
        if (!remain.empty()) remain += " ";
        remain += std::to_string(road->ID());
      }
    }
    Log().Warn("{}({}) (multiModalRouteType:({}) RouteForceEnd:({}) tripFinished:({}) "
               "remainRoute:([{}]))",
               KindName(), ID(), static_cast<int>(route_.Type()), route_.ForceEnd(), finished,
               remain);
  }
  if (!route_.ForceEnd()) return finished;
  // A transfer walk could not be routed: the trip ends at its destination.
  if (const Trip* trip = schedule_.GetTrip(); trip != nullptr) {
    const city::geo::v2::Position& end = trip->end();
    if (end.has_lane_position()) {
      runtime.Lane = world_->lanes().Get(end.lane_position().lane_id());
      runtime.S = end.lane_position().s();
    }
    map::Aoi* end_aoi =
        end.has_aoi_position() ? world_->aois().Get(end.aoi_position().aoi_id()) : nullptr;
    if (runtime.Aoi != end_aoi) LeaveAoi(false);
    runtime.Aoi = end_aoi;
  }
  route_.Clear();
  return true;
}

// Runs in the first driving step after the flag was cleared and rebuilds the list from the current
// trip. A stop naming an unknown AOI or lane is left out as a whole, even if its other place
// exists; the remaining stops keep their order.
void Person::SetTripStops() {
  vehicle.FollowingParkingPositions.clear();
  if (const Trip* trip = schedule_.GetTrip(); trip != nullptr) {
    for (const city::trip::v2::TripStop& stop : trip->trip_stops()) {
      ParkingPosition p;
      if (stop.has_aoi_position()) {
        Result<map::Aoi*> aoi = world_->aois().GetOrError(stop.aoi_position().aoi_id());
        if (!aoi.ok()) {
          Log().Error("person {} trip stop skipped: {}", ID(), aoi.error());
          continue;
        }
        p.Aoi = aoi.value();
      }
      if (stop.has_lane_position()) {
        Result<map::Lane*> lane = world_->lanes().GetOrError(stop.lane_position().lane_id());
        if (!lane.ok()) {
          Log().Error("person {} trip stop skipped: {}", ID(), lane.error());
          continue;
        }
        p.Lane = lane.value();
        p.S = stop.lane_position().s();
      }
      p.DurationTime = stop.duration();
      vehicle.FollowingParkingPositions.push_back(p);
    }
  }
  runtime.SetTripStopFlag = true;
}

// Counts failures in a row within one schedule and starts from zero when another schedule fails.
// The caller has already moved to the next trip, so GiveUpUnroutableLoop sees where the cursor
// stands now.
void Person::CountSkippedTrip(int32_t schedule_index) {
  if (schedule_index != failed_schedule_index_) {
    failed_schedule_index_ = schedule_index;
    failed_trips_in_row_ = 0;
  }
  ++failed_trips_in_row_;
  GiveUpUnroutableLoop();
}

// Guards against a person asking for hopeless routes in step after step. In an endless schedule of
// three trips that are due, the first two failures change nothing and the third drops the
// schedule. With a finite loop count nothing is dropped, since such a schedule runs out by itself.
void Person::GiveUpUnroutableLoop() {
  if (schedule_.Empty()) return;
  const int32_t index = schedule_.schedule_index();
  if (index != failed_schedule_index_) return;  // the cursor left the failing schedule
  const city::trip::v2::Schedule& current = schedule_.Base()[index];
  if (current.loop_count() > 0 || failed_trips_in_row_ < current.trips_size()) return;
  if (DepartureTime() > world_->now()) return;  // retried later, not at once
  Log().Warn("person {}: none of the {} trips of its endlessly looping schedule {} found a "
             "route and it would ask again at once; the schedule is given up",
             ID(), current.trips_size(), index);
  // Schedules after the failing one are kept, those before it are not: Set starts anew with this
  // list, and so do the cached departure and the failure count.
  std::vector<city::trip::v2::Schedule> rest(schedule_.Base().begin() + index + 1,
                                             schedule_.Base().end());
  schedule_.Set(rest, world_->now());
  departure_known_ = false;
  failed_trips_in_row_ = 0;
  failed_schedule_index_ = -1;
}

// ---------------------------------------------------------------------------
// Leaving and arriving

void Person::UpdateGoOut(bool from_crowd) {
  // Raised first, while `runtime` still holds the place being left.
  RaiseEvent(kTopicGoOut, kTextGoOut);
  const Trip* trip = schedule_.GetTrip();
  const std::string& activity =
      trip != nullptr && trip->has_activity() ? trip->activity() : EmptyString();
  const double now = world_->now();
  switch (route_.Type()) {
    case MultiModalType::kWalk:
    case MultiModalType::kTransfer: {
      const RoutePosition start = route_.GetCurrentStartPosition();
      if (start.Lane == nullptr) Log().Panic("person {} walking leg without start lane", ID());
      runtime.Status = pb::STATUS_WALKING;
      runtime.Activity = activity;
      runtime.Lane = start.Lane;
      runtime.S = start.S;
      LeaveAoi(from_crowd);
      const PedestrianSegment* segment = route_.Pedestrian().Current();
      // A leg without a current segment counts as forward. Walking backward adds half a turn, as
      // the heading taken from the lane follows its direction.
      runtime.IsForward = segment == nullptr || segment->IsForward();
      runtime.XYZ = start.Lane->GetPositionByS(start.S);
      runtime.Direction = start.Lane->GetDirectionByS(start.S).Direction;
      if (!runtime.IsForward) runtime.Direction += std::numbers::pi;
      runtime.Pitch = 0;
      runtime.V = 0;
      runtime.IsTripEnd = false;
      // Enters the lane at `runtime.Lane` and `runtime.S`, which must therefore be set by now.
      EnterWalkingLane(*this);
      pedestrian.TripStartTime = now;
      pedestrian.TripDistance = 0;
      break;
    }
    case MultiModalType::kDrive: {
      const RoutePosition start = route_.GetCurrentStartPosition();
      if (start.Lane == nullptr) Log().Panic("person {} driving leg without start lane", ID());
      runtime.Status = pb::STATUS_DRIVING;
      runtime.Activity = activity;
      runtime.Lane = start.Lane;
      runtime.S = start.S;
      // Cleared before ComputeDirection runs, which would otherwise take the heading from the
      // shadow lane of an earlier drive.
      runtime.LC = LcRuntime{};
      runtime.IsStuck = false;
      runtime.IsTripEnd = false;
      LeaveAoi(from_crowd);
      runtime.XYZ = start.Lane->GetPositionByS(start.S);
      ComputeDirection(runtime);
      vehicle_trip.StartTime = now;
      // The route gives durations, while the trip keeps points in time: 600 s of travel started at
      // 1000 is stored as 1600.
      vehicle_trip.Eta = route_.Vehicle().Eta() + now;
      vehicle_trip.EtaFreeFlow = route_.Vehicle().EtaFreeFlow() + now;
      runtime.TripStat = VehicleTripStatistics{};
      trip_times_changed_ = true;
      EnterLanes(*this);
      break;
    }
    case MultiModalType::kByBus: {
      // Waiting for the line; boarding comes with the public-transport mode.
      runtime.Status = pb::STATUS_WAIT_BUS;
      runtime.Activity = activity;
      passenger.CarrierSublineID = route_.Passenger().SublineID();
      passenger.GetOffStation = route_.Passenger().EndStation();
      passenger.Carrier = nullptr;
      break;
    }
    case MultiModalType::kByTaxi: {
      // Waiting for a taxi; the request comes with the taxi mode.
      runtime.Status = pb::STATUS_WAIT_TAXI;
      runtime.Activity = activity;
      runtime.TaxiQueryStartTime = now;
      passenger.LastTaxiRequestTime = kFirstTaxiRequestTime;
      passenger.AssignedTaxi = nullptr;
      break;
    }
    default:
      Log().Fatal("Bad multiModal type: {}", static_cast<int>(route_.Type()));
  }
}

// Sets the new AOI without leaving an old one, so a caller whose person may still be listed
// elsewhere calls LeaveAoi first, as UpdateWaitRoute does. The lane stays set until the end
// because the event and the choice of gate need it.
void Person::UpdateComeIn(map::Aoi* aoi, const std::optional<geometry::Point>& end_xy) {
  const map::Lane* arrival_lane = runtime.Lane;
  runtime.Aoi = aoi;
  RaiseEvent(kTopicArriveAoi, kTextArrive);
  runtime.V = 0;
  // Where crowds are enabled, a person other than a taxi appears at the gate of its arrival lane
  // and gets a destination inside: the given point if the AOI contains it, else a random one.
  // Otherwise it sleeps at the centroid at once.
  if (aoi->EnableCrowd() && !IsTaxi()) {
    if (arrival_lane != nullptr) runtime.XYZ = aoi->GetGateXY(arrival_lane->ID());
    if (end_xy && aoi->Contains(*end_xy)) {
      crowd.Destination = *end_xy;
    } else {
      if (end_xy) {
        Log().Error("person {} endXy {{{} {}}} not in aoi {}, fallback to random sleep xy", ID(),
                    end_xy->X, end_xy->Y, aoi->ID());
      }
      crowd.Destination = aoi->GetSleepXYByRandom();
    }
    crowd.Interest = 0;
    runtime.Status = pb::STATUS_CROWD;
    runtime.CrowdStatus = map::CrowdStatus::kRunning;
    aoi->AddPerson(this, true);
  } else {
    runtime.XYZ = aoi->Centroid();
    runtime.Status = pb::STATUS_SLEEP;
    aoi->AddPerson(this, false);
  }
  // Being in an AOI and on a lane at once would end in Fatal at the next RequestRoute.
  runtime.Lane = nullptr;
  runtime.S = 0;
}

// ---------------------------------------------------------------------------
// Update

const char* Person::KindName() const {
  if (IsTaxi()) return "Taxi";
  if (IsSubwayTrain()) return "Subway";
  return "Person";
}

void Person::TraceDebug() const {
  for (const Person* p : passengers_) Log().Warn("passenger {} in taxi {}", p->ID(), ID());
  int32_t parent = 0;
  if (snapshot.Lane != nullptr) {
    parent = snapshot.Lane->ParentID();
  } else if (snapshot.Aoi != nullptr) {
    parent = snapshot.Aoi->ID();
  }
  const auto [lng, lat] = world_->ctx->projector().XY2LngLat(runtime.XYZ.X, runtime.XYZ.Y);
  const Trip* trip = schedule_.GetTrip();
  bool logged = false;
  std::string trip_text = "<nil>";
  if (trip != nullptr) {
    std::lock_guard lock(TracedTripsMutex());
    // The insertion fails for a trip seen before, and then its text is left out: a trip is written
    // in full once, however many steps are traced.
    logged = !TracedTrips().insert(trip).second;
    if (!logged) trip_text = trip->ShortDebugString();
  }
  Log().Warn("{}({}) (Status:({}) XYZ:({{{} {} {}}}) ParentID:({}) lnglat:({},{}) "
             "IsOnCall:({},{},{}) NumPassenger:({}) GetTrip:({}, {}))",
             KindName(), ID(), pb::Status_Name(runtime.Status), runtime.XYZ.X, runtime.XYZ.Y,
             runtime.XYZ.Z, parent, lng, lat, false, runtime.PassengerCancelledRequest,
             runtime.CarrierCancelledService, runtime.NumPassengers, trip_text, logged);
}

// Runs one handler, chosen by the status at the start of the step. A status set by that handler is
// acted on in the next step: a sleeper that asks for a route now is seen by UpdateWaitRoute one
// step later.
void Person::Update(IRemoteDriver* action_driver, IRemoteDriver* route_driver, double dt) {
  if (reset_pending_ && runtime.Status != pb::STATUS_SLEEP) {
    Log().Error("person {} reset position {} not in sleep status", ID(),
                reset_position_->ShortDebugString());
    reset_position_.reset();
    reset_pending_ = false;
  }
  snapshot_current_ = false;  // set again by a sleeper that changed nothing
  drive_went_on_ = false;     // set again by a drive that goes on
  runtime.StatisticWritten = false;
  runtime.ParkingWritten = false;
  if (debug_) TraceDebug();
  switch (runtime.Status) {
    case pb::STATUS_SLEEP:
      UpdateSleep(dt);
      break;
    case pb::STATUS_WAIT_ROUTE:
      UpdateWaitRoute();
      break;
    case pb::STATUS_CROWD:
      UpdateCrowd();
      break;
    case pb::STATUS_DRIVING:
      UpdateDriving(action_driver, route_driver, dt);
      break;
    case pb::STATUS_WALKING:
      UpdateWalking(dt);
      break;
    case pb::STATUS_PASSENGER:
      UpdatePassenger();
      break;
    case pb::STATUS_WAIT_BUS:
      UpdateWaitBus();
      break;
    case pb::STATUS_WAIT_TAXI:
      UpdateWaitTaxi();
      break;
    case pb::STATUS_RAIL_TRANSIT:
      break;  // trains are stepped by their line
    default:
      Log().Fatal("unknown person {} status {} when update", ID(),
                  pb::Status_Name(runtime.Status));
  }
}

void Person::UpdateSleep(double dt) {
  if (IsSubwayTrain()) return;  // trains come with public transport
  // Boardings and alightings of this step's prepare changed the count
  // from the published one.
  const int32_t passengers = static_cast<int32_t>(passengers_.size());
  bool changed = snapshot.NumPassengers != passengers;
  runtime.NumPassengers = passengers;
  // A drive cut short by a new schedule leaves the vehicle listed on its
  // lane; take it off before anything else so that a later drive starts clean.
  if (snapshot.Status == pb::STATUS_DRIVING && vehicle.OnLanes()) {
    LeaveLanes(*this);
    changed = true;
  }
  // The same for a walk: its entry leaves the walking lane.
  if (snapshot.Status == pb::STATUS_WALKING && pedestrian.Node().Parent() != nullptr) {
    LeaveWalkingLane(*this);
    changed = true;
  }
  // Comes after the entries are off the lanes, because the reset wipes `runtime.Lane`; for the
  // same reason the AOI is left first and the new one joined last.
  if (reset_pending_) {
    Log().Debug("person {} reset position to {}", ID(), reset_position_->ShortDebugString());
    LeaveAoi(false);
    ResetByPbPosition(*reset_position_);
    reset_position_.reset();
    reset_pending_ = false;
    if (runtime.Aoi != nullptr) runtime.Aoi->AddPerson(this, false);
    changed = true;
  }
  // The step in which the time runs out still sleeps. With 2.5 left and steps of 1 it goes to 1.5,
  // 0.5 and -0.5, and the fourth step is the first to look at the departure.
  if (runtime.SleepTime > 0) {
    runtime.SleepTime -= dt;
    return;
  }
  if (DepartureTime() <= world_->now()) {
    // On false the trip was skipped and the person sleeps on; a next trip that is already due is
    // tried in the following step.
    if (!RequestRoute()) return;
    RaiseEvent(kTopicRequestRoute, kTextRequestRoute);
    runtime.Status = pb::STATUS_WAIT_ROUTE;
    return;
  }
  // Between the publication in the prepare and here only the installation
  // of a schedule writes the state, and it leaves a sleeper asleep: a
  // person that slept at the prepare and changed nothing since still
  // matches its snapshot, which the next prepare may then keep.
  snapshot_current_ = !changed && snapshot.Status == pb::STATUS_SLEEP;
  // Indoor strolls start here once crowds move (crowd.StrollProb).
}

// Kept because a sleeper asks in step after step. Whatever changes the trip has to clear
// `departure_known_`, as the installation of a schedule, NextTrip and GiveUpUnroutableLoop do.
double Person::DepartureTime() {
  if (!departure_known_) {
    departure_ = schedule_.GetDepartureTime();
    departure_known_ = true;
  }
  return departure_;
}

// Use this rather than the schedule's own NextTrip, which would leave the departure of the old
// trip in the cache.
void Person::NextTrip() {
  schedule_.NextTrip(world_->now());
  departure_known_ = false;
}

void Person::UpdateWaitRoute() {
  // The end of the trip being tried, for a taxi placed there on failure.
  std::optional<city::geo::v2::Position> taxi_end;
  if (IsTaxi()) {
    if (const Trip* trip = schedule_.GetTrip(); trip != nullptr) taxi_end = trip->end();
  }
  // Like the end of the trip above, read before RouteSuccessful, which moves the schedule on when
  // it fails.
  const int32_t schedule_index = schedule_.schedule_index();
  if (RouteSuccessful()) {
    failed_trips_in_row_ = 0;
    map::Aoi* aoi = runtime.Aoi;
    if (aoi != nullptr && aoi->EnableCrowd() && !IsTaxi()) {
      // Walks indoors to the gate of the route's start lane first.
      const RoutePosition start = route_.GetCurrentStartPosition();
      crowd.Destination = aoi->GetGateXY(start.Lane->ID());
      crowd.Interest = 1;
      runtime.CrowdStatus = map::CrowdStatus::kRunning;
      runtime.Status = pb::STATUS_CROWD;
      // Changes from sleeper to crowd member of the same AOI. UpdateGoOut follows once the gate is
      // reached, and must then be told that the person leaves from the crowd.
      aoi->RemovePerson(this, false);
      aoi->AddPerson(this, true);
    } else {
      UpdateGoOut(false);
    }
    return;
  }
  // No route: the trip was skipped and the person stays where it is.
  Log().Debug("person {} found no route, the trip is skipped", ID());
  if (taxi_end) {
    // The taxi is put at the end of the trip it found no route for, so its next trip is routed
    // from there. An end with both places goes into the AOI, and UpdateComeIn then clears the
    // lane.
    LeaveAoi(false);
    runtime.Lane = nullptr;
    runtime.S = 0;
    if (taxi_end->has_lane_position()) {
      runtime.Lane = world_->lanes().Get(taxi_end->lane_position().lane_id());
      runtime.S = taxi_end->lane_position().s();
      runtime.XYZ = runtime.Lane->GetPositionByS(runtime.S);
    }
    if (taxi_end->has_aoi_position()) {
      UpdateComeIn(world_->aois().Get(taxi_end->aoi_position().aoi_id()), std::nullopt);
    }
  }
  runtime.Status = pb::STATUS_SLEEP;
  // Comes last, since it may replace the schedules.
  CountSkippedTrip(schedule_index);
}

void Person::UpdateDriving(IRemoteDriver* action_driver, IRemoteDriver* route_driver,
                           double dt) {
  if (!runtime.SetTripStopFlag) SetTripStops();
  if (runtime.PassengerCancelledRequest) {
    if (!IsTaxi()) Log().Fatal("trying to force-parking a non-taxi person {}", ID());
    Log().Info("Quest for taxi {} canceled.", ID());
    // Tried again in each driving step while the request stands; when it fails, the taxi drives on
    // below as usual.
    if (VehicleParkAside(*this)) {
      Log().Info("taxi {} will now park on the side.", ID());
      runtime.PassengerCancelledRequest = false;
      runtime.Status = pb::STATUS_SLEEP;
      // Takes effect at the next Prepare, which also clears the route. The vehicle, if still
      // listed, is taken off its lanes by the UpdateSleep after that.
      SetSchedules({});
      RaiseEvent(kTopicRequestAbort, kTextRequestAbort);
      return;
    }
  }
  // `runtime.NumPassengers` follows the passenger list (the prepare).
  const bool ended = UpdateVehicle(*this, action_driver, route_driver, dt);
  // True at the end of a leg, even if the trip has more of them.
  runtime.IsTripEnd = ended;
  if (!ended) {
    // Lets the next Prepare make the short copy and pass over the schedule's version, so set it
    // only when the step changed neither the status nor the schedule.
    drive_went_on_ = true;
    return;
  }
  // Read before IsTripFinished, which moves the route on to the next leg.
  const RoutePosition leg_end = route_.GetCurrentEndPosition();
  if (IsTripFinished()) {
    NextTrip();
    runtime.SetTripStopFlag = false;
  }
  if (leg_end.Aoi != nullptr) {
    UpdateComeIn(leg_end.Aoi, leg_end.XY);
  } else {
    // Also the state between two legs. The trip is then still the current one and its departure
    // has passed, so the next step calls RequestRoute, which finds the route in place and lets the
    // following leg begin.
    runtime.Status = pb::STATUS_SLEEP;
    runtime.V = 0;
    RaiseEvent(kTopicArriveLane, kTextArrive);
  }
}

void Person::UpdateWalking(double dt) {
  const bool ended = UpdatePedestrian(*this, dt);
  runtime.IsTripEnd = ended;
  if (!ended) return;
  const RoutePosition leg_end = route_.GetCurrentEndPosition();
  map::Aoi* end_aoi = leg_end.Aoi;
  if (IsTripFinished()) {
    // When the trip is over, its own end decides where the person goes, not the end of the leg; a
    // trip that ends on a lane gives no AOI. It is read here because NextTrip replaces the trip.
    if (const Trip* trip = schedule_.GetTrip(); trip != nullptr) {
      const city::geo::v2::Position& end = trip->end();
      end_aoi = end.has_aoi_position() ? world_->aois().Get(end.aoi_position().aoi_id()) : nullptr;
    }
    NextTrip();
  }
  if (end_aoi != nullptr) {
    UpdateComeIn(end_aoi, leg_end.XY);
  } else {
    runtime.Status = pb::STATUS_SLEEP;
    runtime.V = 0;
    RaiseEvent(kTopicArriveLane, kTextArrive);
  }
}

void Person::WarnMovementMissing(const char* what) {
  // Once per process and status: every person in it is in the same case.
  static std::atomic<bool> logged[pb::Status_ARRAYSIZE];
  // The exchange returns the old value, so of several persons arriving at once exactly one sees
  // false and logs. Relaxed order is enough because nothing else is read on the strength of the
  // flag.
  if (logged[runtime.Status].exchange(true, std::memory_order_relaxed)) return;
  Log().Warn("person {} is {}, which does not move yet; persons in {} stay where they are", ID(),
             what, pb::Status_Name(runtime.Status));
}

// Indoor movement (crowd members walking to their target, strolls).
void Person::UpdateCrowd() { WarnMovementMissing("in an indoor crowd"); }
// Riding with its carrier.
void Person::UpdatePassenger() { WarnMovementMissing("riding"); }
// Boarding a bus or train of its line.
void Person::UpdateWaitBus() { WarnMovementMissing("waiting for a bus"); }
// Requesting and boarding a taxi.
void Person::UpdateWaitTaxi() { WarnMovementMissing("waiting for a taxi"); }

}  // namespace veloria::person
