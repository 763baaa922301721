#ifndef VELORIA_PERSON_PERSON_H_
#define VELORIA_PERSON_PERSON_H_

// A person of the city: its record, its schedule of trips, the route of the
// trip under way, one sub-record per way of moving, and two copies of its
// moving state: `runtime`, written only by the person's own step, and
// `snapshot`, copied from it at the start of every step, which everybody
// else reads. The map sees a person through `map::IPerson`, whose plain
// fields the person publishes in its prepare.
//
// A step is `PrepareNode` (list keys), `Prepare` (snapshot, buffers, events,
// schedule installation) and `Update` (the work of the status), each run
// for all persons in parallel by the person manager. A person writes only
// itself; what touches other objects goes through their buffers (lanes,
// AOIs, carriers), applied at their next prepare.
//
// The daily loop: STATUS_SLEEP until the current trip's departure,
// STATUS_WAIT_ROUTE until the router has answered, then the leg's status
// (driving, walking, waiting for a bus or taxi); at the end of a leg
// STATUS_SLEEP in the destination (or on a lane), or the next leg of the
// same trip.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/random_engine.h"
#include "base/result.h"
#include "city/event/v2/event.pb.h"
#include "city/person/v2/motion.pb.h"
#include "city/person/v2/person.pb.h"
#include "city/person/v2/person_runtime.pb.h"
#include "city/person/v2/vehicle.pb.h"
#include "map/entity.h"
#include "person/person_state.h"
#include "person/route/multimodal_route.h"
#include "person/schedule.h"
#include "person/vehicle/vehicle.h"
#include "person/world.h"

namespace veloria::person {

// Walking state (the movement is person/pedestrian/).
struct Pedestrian {
  double WalkingSpeed = 1.34;
  double CyclingSpeed = 4;
  double VerticalOffsetRate = 0;  // [0, 1): sideways offset, share of half the lane width
  double HorizontalOffset = 0;    // [-2, 2]: offset along the walking direction, metres
  // The walker's entry in its lane's pedestrian list. Two nodes used in
  // turn: a walker that moves on to another lane leaves the old list and
  // joins the new one in the same step, and both lanes apply that at their
  // next prepare, on threads of their own, so the new entry is the other node.
  map::PedestrianNode Nodes[2];
  int CurrentNode = 0;
  map::PedestrianNode& Node() { return Nodes[CurrentNode]; }
  const map::PedestrianNode& Node() const { return Nodes[CurrentNode]; }
  double TripStartTime = 0;
  double TripDistance = 0;
  geometry::Point Velocity;  // of the last step, m/s (the collision avoidance starts from it)
  double Radius = 0.3;       // of its disc in the collision avoidance, for the leg under way
  // The velocity the collision avoidance chose for this step; taken (and
  // cleared) by the walker's update.
  std::optional<geometry::Point> OrcaV;
};

// Indoor movement in an AOI's crowd.
struct Crowd {
  geometry::Point Destination;
  double DesiredSpeed = 1.34;
  int32_t Interest = 0;  // 0 sleep, 1 exit, 2 POI
  double StrollProb = 0;
};

// Riding state.
struct Passenger {
  map::Aoi* GetOffStation = nullptr;
  map::Lane* GetOffLane = nullptr;
  const Person* Carrier = nullptr;
  int32_t CarrierSublineID = -1;  // the line waited for; -1 none
  const Person* AssignedTaxi = nullptr;
  double LastTaxiRequestTime = -2700;
};

class Person final : public map::IPerson {
 private:
  // What every step reads of every person, sleepers included, kept together
  // at the front so that an idle person costs a few cache lines: the flags
  // of the prepare and the sleep, the carrier's lists and the requests. A
  // driver's update reads the first line only.
  bool snapshot_current_ = false;  // runtime equals snapshot: no copy needed
  // The last update was a drive that goes on: it changed only the runtime's
  // `DriveState` part, so only that part is published.
  bool drive_went_on_ = false;
  bool departure_known_ = false;
  bool schedule_reset_flag_ = false;
  // Fixed at creation (one byte between them).
  bool debug_ : 1 = false;  // the label "debug": trace every update
  bool is_subway_train_ : 1 = false;
  bool is_carrier_ : 1 = false;  // buses, trains and taxis: others board them
  bool is_taxi_ : 1 = false;
  bool trip_times_changed_ = false;  // a drive started: publish its times
  // `reset_position_` holds a request: every update asks, and this line is
  // read anyway while the position lies further back.
  bool reset_pending_ = false;
  // Set with a new event or a boarding or alighting: the prepare looks at
  // those buffers (further back in the person) only then.
  bool events_pending_ = false;
  std::atomic<bool> passengers_changed_{false};  // set by the passengers' threads
  // What the manager's arrays say of this person (awake: no idle time;
  // walking), so that the update of a driver, which changes neither, does
  // not look there: those arrays are read in lane order, at random.
  bool noted_awake_ = true;
  bool noted_walking_ = true;
  uint32_t index_ = 0;  // slot in the manager's array
  double departure_ = 0;
  // The second line: what only the prepare reads.
  Schedule schedule_;  // its version is compared in every prepare
  uint32_t published_schedule_version_ = 0;
  std::vector<Person*> passengers_;  // persons on board
  std::vector<Person*> add_passenger_buffer_;
  std::vector<Person*> remove_passenger_buffer_;
  std::vector<city::event::v2::Event> new_events_;
  std::optional<city::geo::v2::Position> reset_position_;

 public:
  // Builds a person from its record. The record's vehicle attribute must
  // pass `CheckRecord`; `Create` stops the process otherwise (input data),
  // the person service refuses such a record before calling it.
  static std::unique_ptr<Person> Create(const World* world, city::person::v2::Person record);
  // The vehicle-attribute checks and the home check, in order; the message
  // names the person and the attribute. With `world`, the home must also
  // name an AOI or lane of its map.
  static Result<void> CheckRecord(const city::person::v2::Person& record,
                                  const World* world = nullptr);

  Person(const Person&) = delete;
  Person& operator=(const Person&) = delete;

  // The time until which the person has nothing to do: a sleeper whose last
  // update changed nothing and whose next departure lies ahead (+inf with no
  // trip left); -inf for anybody else. Until then its three phases would
  // change nothing, so the manager skips them; a request from outside
  // (schedule, position reset) wakes it. Carriers never idle: their
  // passengers write their buffers from other persons' updates.
  double IdleUntil() const {
    return snapshot_current_ && !is_carrier_ ? departure_ : -kInf;
  }

  // Asks the memory for what this person's update reads first, a few
  // persons ahead of it in the update loop.
  void PrefetchForUpdate() const;
  // The second stage, once the person's own lines are there: what its
  // update reads of its lane.
  void PrefetchLaneForUpdate() const;
  // The third, once the lane is there: the lane after it, when the
  // driver's view reaches past its end.
  void PrefetchLaneAheadForUpdate() const;
  void PrefetchForPrepare() const;

  // Step phases.
  void PrepareNode();
  void Prepare();
  void Update(IRemoteDriver* action_driver, IRemoteDriver* route_driver, double dt);

  // Carriers.
  bool AddPassenger(Person* person);
  bool RemovePassenger(Person* person);

  // Records for the service and the outputs, from the snapshot.
  city::person::v2::Person ToBasePb() const;
  city::person::v2::PersonMotion ToMotionPb() const override;
  city::person::v2::PersonRuntime ToPersonRuntimePb(bool return_base) const;
  std::optional<city::person::v2::VehicleRuntime> ToVehicleRuntimePb() const;
  map::CrowdSnapshot GetCrowdSnapshot() const override;
  city::geo::v2::Position ToPbPosition(const PersonState& state) const;
  std::string String() const;

  // Snapshot readers.
  city::person::v2::Status Status() const { return snapshot.Status; }
  city::person::v2::PersonType Type() const { return base_.type(); }
  bool IsTaxi() const { return is_taxi_; }
  // Slot in the manager's array.
  size_t Index() const { return index_; }
  bool IsSubwayTrain() const { return is_subway_train_; }
  const map::Lane* SnapshotLane() const { return snapshot.Lane; }
  const map::Aoi* SnapshotAoi() const { return snapshot.Aoi; }
  // The lane's id while driving, walking or riding; the AOI's while asleep,
  // in a crowd or waiting for a route; -1 otherwise.
  int32_t ParentID() const;
  bool HasLabel(const std::string& key) const { return base_.labels().contains(key); }
  const city::person::v2::Person& Base() const { return base_; }
  const city::person::v2::VehicleAttribute& VehicleAttr() const {
    return base_.vehicle_attribute();
  }
  const std::vector<city::event::v2::Event>& Events() const { return events_; }
  // When the drive under way started, as published.
  double PublishedDriveStartTime() const { return published_trip_times_.start_time; }
  // The model name of the trip under way, else the attribute's.
  const std::string& VehicleModel() const;
  const std::string& PedestrianModel() const;

  // Raises an event at the runtime position and the clock time.
  void RaiseEvent(const char* topic, const char* content);

  const World* world() const { return world_; }
  Engine& engine() { return engine_; }
  Schedule& schedule() { return schedule_; }
  const Schedule& schedule() const { return schedule_; }
  MultiModalRoute& route() { return route_; }
  const MultiModalRoute& route() const { return route_; }

  // State (see the header comment). The runtime's drive state, at its end,
  // and the members up to the vehicle's route are what a driver's step
  // reads: one run of lines.
  PersonState snapshot;
  PersonState runtime;

 private:
  // Around the vehicle: what a driver's step reads with it.
  const World* world_;
  Engine engine_;

 public:
  Vehicle vehicle;

 private:
  MultiModalRoute route_;

 public:
  VehicleTrip vehicle_trip;
  Pedestrian pedestrian;
  Crowd crowd;
  Passenger passenger;

 private:
  // Only the manager changes a person from outside the step, between its
  // phases, so that an idle person is woken for it.
  friend class PersonManager;

  Person(const World* world, city::person::v2::Person record);

  // Stores a new schedule list for installation at the next prepare.
  void SetSchedules(std::vector<city::trip::v2::Schedule> schedules);
  // Stores a position reset for the next update (the person must sleep then).
  void SetResetPosition(const city::geo::v2::Position& position);

  void PublishSnapshot();
  // Applies the buffered alightings, then boardings.
  void ApplyPassengerChanges();
  void ResetScheduleIfNeeded();
  // False when the trip was skipped instead (a mode no route serves).
  bool RequestRoute();
  bool RouteSuccessful();
  bool IsTripFinished();
  void UpdateGoOut(bool from_crowd);
  void UpdateComeIn(map::Aoi* aoi, const std::optional<geometry::Point>& end_xy);
  void SetTripStops();
  void UpdateSleep(double dt);
  void UpdateWaitRoute();
  void UpdateDriving(IRemoteDriver* action_driver, IRemoteDriver* route_driver, double dt);
  // The statuses whose movement comes with the crowd and public transport
  // modes; until then a person in them stays where it is.
  void UpdateCrowd();
  void UpdateWalking(double dt);
  void UpdatePassenger();
  void UpdateWaitBus();
  void UpdateWaitTaxi();
  void WarnMovementMissing(const char* what);
  // Counts a trip of schedule `schedule_index` skipped for want of a route,
  // and gives up a looping schedule none of whose trips could be routed.
  void CountSkippedTrip(int32_t schedule_index);
  void GiveUpUnroutableLoop();
  void LeaveAoi(bool is_crowd);
  void TraceDebug() const;
  const char* KindName() const;
  void ResetByPbPosition(const city::geo::v2::Position& position);
  void ComputeDirection(PersonState& state) const;
  // The departure of the current trip, kept until the schedule moves on
  // (every change of `schedule_` goes through `NextTrip` or resets
  // `departure_known_`).
  double DepartureTime();
  void NextTrip();

  city::person::v2::Person base_;
  // Published in each prepare for the service, which reads them while the
  // update phase changes the originals: the installed schedules (swapped
  // only when they changed) and the driving trip's times.
  std::shared_ptr<const std::vector<city::trip::v2::Schedule>> published_schedules_;
  struct TripTimes {
    double start_time = 0;
    double eta = 0;
    double eta_free_flow = 0;
  } published_trip_times_;
  std::vector<city::trip::v2::Schedule> new_schedule_;
  std::vector<city::event::v2::Event> events_;
  // Carriers: their boardings and alightings of the step (buffers above).
  std::mutex add_passenger_mutex_;
  std::mutex remove_passenger_mutex_;
  // Route failures since the last trip that got a route.
  int32_t failed_trips_in_row_ = 0;
  int32_t failed_schedule_index_ = -1;
};

}  // namespace veloria::person

#endif  // VELORIA_PERSON_PERSON_H_
