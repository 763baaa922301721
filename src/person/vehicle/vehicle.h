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
#include <deque>
#include <optional>
#include <unordered_set>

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
  // instead of deciding (and may receive a new route first).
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
  // Roads on which the vehicle already went astray in this trip.
  std::unordered_set<const map::Road*> go_astray_roads;
  bool debug = false;  // the person has the label "debug"
  // Refreshed at the start of each Update.
  double v = 0;
  double dt = 1;

 private:
  void ComputeEnvs(Envs& envs) const;
  void GetEnv(map::VehicleNode* ahead_node, map::VehicleNode* behind_node, map::Lane* lane,
              double s, EnvType type, Env& env) const;
  void GetSideEnvs(map::Lane* lane, double s, Envs& envs) const;
  // Finds the side lanes of the own lane and the positions on them, once per
  // step and only when a decision asks (most steps do not): the neighbours
  // are other lanes' memory.
  void KnowSides(Envs& envs) const {
    if (!envs.sides_known) GetSideEnvs(envs.cur.lane, envs.cur.s, envs);
  }
  // Observes the side environment `side` (which must exist) if not done yet.
  const Env& CompleteSide(Envs& envs, int side) const;
  void RefreshCloseNeighbours(const Envs& envs) const;
  city::person::v2::VehicleEnv BuildRemoteEnv(Envs& envs) const;

  DriveAction PolicyCarFollow(const map::Lane* lane, const EnvVehicle& leader) const;
  DriveAction PolicyLane(const Env& env) const;
  DriveAction PolicyLaneMerge(const map::Lane* lane) const;
  DriveAction PolicyLaneSplit(const map::Lane* lane) const;
  // Lane changing (lane_change.cc).
  DriveAction PlanLaneChange(const Env& cur, bool proactive_allowed, Envs& envs);
  bool GoAstray(map::Lane* lane, double s);

  VehicleRoute* route_ = nullptr;
  map::VehicleNode* node_ = nullptr;
  // From the configuration, which never changes after start-up.
  bool platoon_enabled_ = false;
  bool earliest_lane_change_ = false;
  bool go_astray_enabled_ = false;
};

struct Vehicle {
  VehicleControlType ControlType = VehicleControlType::kHuman;
  double Length = 5;
  // The node in its lane's vehicle list (key: position of the front) and,
  // in the first half of a lane change, the node in the lane it leaves;
  // null when not on a lane. Both point into `NodePool`: when the vehicle
  // changes lanes, its old node stays linked until the lanes' next prepare
  // while a fresh node is already added to the new lane, so the roles move
  // between pool nodes instead of one node moving between lists. Use the
  // functions of driving.h to put the vehicle on and off lanes.
  map::VehicleNode* Node = nullptr;
  map::VehicleNode* ShadowNode = nullptr;
  std::array<map::VehicleNode, 4> NodePool;
  VehicleController Controller;
  double StartTime = 0;  // start of the current driving trip
  double Eta = 0;
  double EtaFreeFlow = 0;
  // Vehicles within 2 m ahead and behind, for the emission model.
  const Person* ClosestAheadVeh = nullptr;
  const Person* ClosestBehindVeh = nullptr;
  double ClosestAheadDistance = kInf;
  double ClosestBehindDistance = kInf;
  double LastDs = 0;
  const map::Road* LastRoad = nullptr;
  // Trip stops still ahead.
  std::deque<ParkingPosition> FollowingParkingPositions;
};

}  // namespace veloria::person

#endif  // VELORIA_PERSON_VEHICLE_VEHICLE_H_
