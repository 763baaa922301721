#ifndef VELORIA_PERSON_VEHICLE_ENVIRONMENT_H_
#define VELORIA_PERSON_VEHICLE_ENVIRONMENT_H_

// What a driver sees of one lane in one step: the lanes ahead along its
// route within the view distance, the nearest vehicle (or crossing
// pedestrian) ahead and the nearest vehicle behind. Built on the stack every
// step; the lanes ahead live in a small inline array, so observing never
// allocates.

#include <span>

#include "map/entity.h"
#include "map/lane_vehicles.h"
#include "person/person_state.h"

namespace veloria::map {
class Lane;
}

namespace veloria::person {

enum class EnvType : int {
  kCur = 0,     // the vehicle's own lane
  kShadow = 1,  // the lane left during a lane change
  kLeft = 2,
  kRight = 3,
};

// Vehicles ahead or behind a driver's front: 12 s of its speed, at least 50 m.
inline constexpr double kViewDistanceFactor = 12;
inline constexpr double kMinViewDistance = 50;
// Lanes feeding the vehicle's lane are searched only while its rear is this
// close to the lane's start.
inline constexpr double kBehindViewDistance = 3;
// Lanes kept per environment. A view of at most a few hundred metres crosses
// a handful of lanes; a scan through more (very short lanes) stops here.
inline constexpr int kMaxAheadLanes = 24;

// No default values: an environment's array is filled up to its count only,
// and is not cleared each step.
struct EnvLane {
  map::Lane* lane;
  double distance;  // from the vehicle's front to the start of the lane
};

// A vehicle seen ahead or behind. `node` is null for a crossing pedestrian
// (ahead only); `exists` is false when nothing was seen.
struct EnvVehicle {
  const map::VehicleSlot* node = nullptr;
  double distance = kInf;  // the gap
  bool exists = false;
};

struct Env {
  EnvType type = EnvType::kCur;
  map::Lane* lane = nullptr;
  double s = 0;
  int num_ahead_lanes = 0;
  EnvLane ahead_lanes[kMaxAheadLanes];
  EnvVehicle ahead;
  EnvVehicle behind;

  std::span<const EnvLane> AheadLanes() const {
    return {ahead_lanes, ahead_lanes + num_ahead_lanes};
  }
};

// The environments of one step; the side and shadow ones only when they
// exist. The sides are looked up only when asked (`sides_known`). A side
// environment first holds only its lane and position; its lanes ahead and
// vehicles are observed when a decision needs them (`side_complete`), which
// most steps do not, and so are the vehicles just behind and ahead of this
// one on the side lane (`beside_known`).
struct Envs {
  Env cur;
  Env shadow;
  Env left;
  Env right;
  bool has_shadow = false;
  bool sides_known = false;
  bool has_side[2] = {false, false};
  bool side_complete[2] = {false, false};
  bool beside_known[2] = {false, false};
  const map::VehicleSlot* behind_beside[2] = {nullptr, nullptr};
  const map::VehicleSlot* ahead_beside[2] = {nullptr, nullptr};

  const Env* Side(int side) const {
    if (!has_side[side]) return nullptr;
    return side == map::LEFT ? &left : &right;
  }
};

}  // namespace veloria::person

#endif  // VELORIA_PERSON_VEHICLE_ENVIRONMENT_H_
