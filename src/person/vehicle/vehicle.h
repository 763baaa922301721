#ifndef VELORIA_PERSON_VEHICLE_VEHICLE_H_
#define VELORIA_PERSON_VEHICLE_VEHICLE_H_

// The driving part of a person: its vehicle record, the controller that
// decides an action every step (car following by the Intelligent Driver
// Model, signals, closures, merges and splits ahead, lane changing), and the
// motion that integrates the action along the route (driving.h).
//
// Every person owns a vehicle; only persons in STATUS_DRIVING use it. The
// controller reads other vehicles only through the lanes' lists and their
// published values, and writes only its own person.

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "base/random_engine.h"
#include "city/person/v2/person.pb.h"
#include "city/person/v2/vehicle.pb.h"
#include "city/routing/v2/routing.pb.h"
#include "map/entity.h"
#include "person/person_state.h"
#include "person/vehicle/environment.h"

namespace veloria::map {
class Road;
}

namespace veloria::person {

class Person;
class VehicleRoute;

enum class VehicleControlType : int32_t {
  kHuman = 1,
  kAuto = 2,
};

// An outside program that drives chosen vehicles (the person service's
// remote control). Each call publishes the vehicle's environment and blocks
// until the program's answer for this vehicle arrives.
class IRemoteDriver {
 public:
  virtual ~IRemoteDriver() = default;
  virtual DriveAction ExchangeAction(int32_t vehicle_id, city::person::v2::VehicleEnv env) = 0;
  virtual city::routing::v2::Journey ExchangeRoute(int32_t vehicle_id,
                                                   city::person::v2::VehicleEnv env) = 0;
};

class VehicleController {
 public:
  // Takes the parameters from the checked attribute and draws what the
  // attribute leaves open (a headway of 0, an out-of-range speed-limit
  // recognition factor) from the person's engine, in that order.
  void Init(Person* self, const city::person::v2::VehicleAttribute& attr,
            VehicleControlType control_type, Engine& engine);

  // The decision of one step. With a remote driver the vehicle asks it
  // instead of deciding (and may receive a new route first); its answer is
  // held to the vehicle's limits like the vehicle's own decision.
  DriveAction Update(IRemoteDriver* action_driver, IRemoteDriver* route_driver, double dt);

  // The Intelligent Driver Model: the acceleration for speed `v` behind a
  // leader at speed `vl` and gap `gap`, clamped to [max braking, max].
  double FollowImpl(double v, double v0, double vl, double gap, double s0, double t) const;
  // Following a leader at speed `vl` and gap `gap` at the desired speed
  // capped by `limit`, with the own standstill gap and headway.
  double SelfFollow(double vl, double gap, double limit) const;
  // Stopping behind a standing obstacle at `distance`, the step length as
  // time headway.
  double Stop(double distance, double limit, double s0) const;

  Person* self = nullptr;
  double usual_braking_a = -4.5;  // comfortable deceleration b (negative)
  double max_braking_a = -10;     // lower bound of every acceleration
  double max_a = 3;               // upper bound of every acceleration
  double max_v = 50;              // desired speed
  double lane_max_v_ratio = 1;    // factor on lane speed limits
  double length = 5;
  double width = 2;
  double min_gap = 1;  // standstill gap
  double lc_length = 0;
  double attr_headway = 1.5;  // the attribute's (or drawn) headway
  double headway = 1.5;       // time headway used this step (0 in a platoon)
  bool force_lc = false;      // a mandatory lane change is under way
  double last_lc_time = -kInf;
  double stay_prop = 0;
  VehicleControlType control_type = VehicleControlType::kHuman;
  bool debug = false;  // the person has the label "debug"
  // Set when the vehicle decided by itself: a remote driver that gives no
  // answer hands the decision back to the vehicle's own controller, whose
  // action is final already.
  bool decided_itself = false;
  // Refreshed at the start of each Update.
  double v = 0;
  double dt = 1;

 private:
  void ComputeEnvs(Envs& envs) const;
  // Observes `lane` from `s`: the vehicle ahead is searched from index
  // `ahead_from` forward, the one behind from `behind_from` backward (-1:
  // none on the lane itself).
  void GetEnv(int ahead_from, int behind_from, map::Lane* lane, double s, EnvType type,
              Env& env) const;
  void GetSideEnvs(map::Lane* lane, double s, Envs& envs) const;
  // Finds the side lanes of the own lane and the positions on them, once per
  // step and only when a decision asks (most steps do not): the neighbours
  // are other lanes' memory.
  void KnowSides(Envs& envs) const {
    if (!envs.sides_known) GetSideEnvs(envs.cur.lane, envs.cur.s, envs);
  }
  // Finds the vehicles just behind and ahead of this one on side lane
  // `side` (which must exist) if not done yet.
  void KnowBeside(Envs& envs, int side) const;
  // Observes the side environment `side` (which must exist) if not done yet.
  const Env& CompleteSide(Envs& envs, int side) const;
  void RefreshCloseNeighbours(const Envs& envs) const;
  city::person::v2::VehicleEnv BuildRemoteEnv(Envs& envs) const;

  DriveAction PolicyCarFollow(const map::Lane* lane, const EnvVehicle& leader) const;
  // The end of every decision, the vehicle's own or a remote driver's: the
  // acceleration clamped to [max braking, max], the step's noise, and a
  // vehicle that speeds up may stand still again later.
  DriveAction Finish(DriveAction action);
  DriveAction PolicyLane(const Env& env) const;
  DriveAction PolicyLaneMerge(const map::Lane* lane) const;
  DriveAction PolicyLaneSplit(const map::Lane* lane) const;
  // Lane changing (lane_change.cc).
  DriveAction PlanLaneChange(const Env& cur, bool proactive_allowed, Envs& envs);
  bool GoAstray(map::Lane* lane, double s);

  VehicleRoute* route_ = nullptr;
  // This step's slot of the vehicle in its lane's array (index, or -1 when
  // not published there yet) and the position that slot was published at.
  int own_index_ = -1;
  double own_key_ = 0;
  // The step started in a lane change. Like `v`, taken from the runtime at
  // the start of `Update`, where it still equals the published state.
  bool in_lc_ = false;
  // From the configuration, which never changes after start-up.
  bool platoon_enabled_ = false;
  bool earliest_lane_change_ = false;
  bool go_astray_enabled_ = false;
};

// A vehicle's entry in one lane's array. The entry is named there by the
// key published at the lane's last prepare; what the vehicle wrote since
// becomes that key at the next one. `Generation` is the lane's prepare count
// at the last write, which tells the two apart (vehicle_internal.h).
struct LaneListing {
  map::Lane* Lane = nullptr;
  double Key = 0;       // published when the lane's count was `Generation`
  double NextKey = 0;   // written when it was `Generation`
  uint64_t Generation = 0;
  int32_t Index = -1;   // where the entry was last found: the next search starts there
  bool Added = false;   // `NextKey` came with the entry's addition
};

// The stops of a trip still ahead, in order: a driver's step asks whether
// one is left, which reads two words here.
class TripStops {
 public:
  bool empty() const { return next_ == stops_.size(); }
  const ParkingPosition& front() const { return stops_[next_]; }
  void pop_front() { ++next_; }
  void push_back(const ParkingPosition& stop) { stops_.push_back(stop); }
  void clear() {
    stops_.clear();
    next_ = 0;
  }

 private:
  std::vector<ParkingPosition> stops_;
  size_t next_ = 0;
};

struct Vehicle {
  // What a driver's step reads and writes comes first, in as few cache lines
  // as it takes; what only a trip's start or end reads comes last.
  VehicleControlType ControlType = VehicleControlType::kHuman;
  double Length = 5;
  // The lanes whose vehicle arrays list this vehicle, as they will after
  // the next prepare: [0] its lane, [1] the lane it leaves during the first
  // half of a lane change; null when not listed. Use the functions of
  // driving.h to put the vehicle on and off lanes.
  LaneListing Listed[2];
  bool OnLanes() const { return Listed[0].Lane != nullptr || Listed[1].Lane != nullptr; }
  // Vehicles within 2 m ahead and behind, for the emission model.
  const Person* ClosestAheadVeh = nullptr;
  const Person* ClosestBehindVeh = nullptr;
  double ClosestAheadDistance = kInf;
  double ClosestBehindDistance = kInf;
  double LastDs = 0;
  const map::Road* LastRoad = nullptr;
  // Trip stops still ahead.
  TripStops FollowingParkingPositions;
  VehicleController Controller;
};

// What only a driving trip's start and end read, kept apart from the
// vehicle (which a driver's step reads whole).
struct VehicleTrip {
  double StartTime = 0;  // start of the current driving trip
  double Eta = 0;
  double EtaFreeFlow = 0;
  // Roads on which the vehicle already went astray in this trip.
  std::unordered_set<const map::Road*> GoAstrayRoads;
};

}  // namespace veloria::person

#endif  // VELORIA_PERSON_VEHICLE_VEHICLE_H_
