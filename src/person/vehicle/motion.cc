// The motion of a driving person in one step: the action becomes speed and
// position, lane ends are crossed along the route, lane changes move
// sideways by a yaw model, trip stops are served, the end of the drive is
// found, and the vehicle's entries in its lanes follow it (buffered by the
// lanes).

#include <cmath>
#include <optional>
#include <utility>

#include "core/options.h"
#include "map/aoi.h"
#include "map/lane.h"
#include "map/lane_manager.h"
#include "map/road.h"
#include "person/person.h"
#include "person/route/vehicle_route.h"
#include "person/vehicle/collision.h"
#include "person/vehicle/driving.h"
#include "person/vehicle/motion_math.h"
#include "person/vehicle/vehicle_internal.h"

namespace veloria::person {

using vehicle_internal::ComputeDirection;
using vehicle_internal::Log;

namespace {

constexpr double kEndDistance = 5;    // the drive ends this close to the route's end
constexpr double kStopDistance = 10;  // a trip stop is reached this close
constexpr double kTaxiStopDistance = 2;

// The part of the state the motion changes; committed at the end of the step.
struct MotionState {
  map::Lane* Lane = nullptr;
  double S = 0;
  LcRuntime LC;
};

std::string ActionString(const DriveAction& action) {
  return fmt::format("{{A:{} LCTarget:{} LCPhi:{} LCYawOverwrite:{} AheadVDistance:{}}}", action.A,
                     action.LCTarget != nullptr ? action.LCTarget->ID() : -1, action.LCPhi,
                     action.LCYawOverwrite ? fmt::format("{}", *action.LCYawOverwrite) : "<nil>",
                     action.AheadVDistance);
}

std::string LcString(const LcRuntime& lc) {
  return fmt::format("{{IsLC:{} ShadowLane:{} ShadowS:{} Yaw:{} CompletedRatio:{}}}", lc.IsLC,
                     lc.ShadowLane != nullptr ? lc.ShadowLane->ID() : -1, lc.ShadowS, lc.Yaw,
                     lc.CompletedRatio);
}

bool SameParent(const map::Lane* a, const map::Lane* b) {
  return a->ParentRoad() == b->ParentRoad() && a->ParentJunction() == b->ParentJunction();
}

void SetPosition(Person& person) {
  PersonState& rt = person.runtime;
  const geometry::Point p = rt.Lane->GetPositionByS(rt.S);
  if (rt.LC.IsLC) {
    const double ratio = rt.LC.CompletedRatio;
    const geometry::Point q = rt.LC.ShadowLane->GetPositionByS(rt.LC.ShadowS);
    rt.XYZ = geometry::Point{(1 - ratio) * q.X + ratio * p.X, (1 - ratio) * q.Y + ratio * p.Y,
                             (1 - ratio) * q.Z + ratio * p.Z};
  } else {
    rt.XYZ = p;
  }
  ComputeDirection(rt.Lane, rt.S, rt.LC, rt.Direction, rt.Pitch);
}

double StopDistance(const Person& person) {
  return person.IsTaxi() ? kTaxiStopDistance : kStopDistance;
}

// Counts down the stop; (parking, leaving).
std::pair<bool, bool> RefreshParking(Person& person, double dt) {
  PersonState& rt = person.runtime;
  rt.StopDurationTime -= dt;
  if (person.IsTaxi() && rt.NumPassengers != person.snapshot.NumPassengers) {
    rt.StopDurationTime = -1;
  }
  const bool parking = rt.StopDurationTime > 0;
  const bool leaving = !parking && rt.CurrentParkingPosition.has_value() &&
                       rt.S - rt.CurrentParkingPosition->S < StopDistance(person);
  return {parking, leaving};
}

bool CheckCloseToStopAndRefreshRuntime(Person& person) {
  TripStops& stops = person.vehicle.FollowingParkingPositions;
  if (stops.empty()) return false;
  PersonState& rt = person.runtime;
  const ParkingPosition stop = stops.front();
  ParkingPosition parked = stop;
  if (stop.Lane != nullptr) {
    if (rt.Lane->ParentRoad() == nullptr || rt.Lane->ParentRoad() != stop.Lane->ParentRoad() ||
        stop.S - rt.S > StopDistance(person)) {
      return false;
    }
    if (core::GetOptions().bus.is_lane_correction_at_station_enabled) {
      rt.Lane = stop.Lane;
      rt.S = stop.S;
      rt.LC = {};
      SetPosition(person);
    }
  } else {
    parked.Lane = rt.Lane;
    parked.S = rt.S;
  }
  rt.V = 0;
  rt.StopDurationTime = stop.DurationTime;
  rt.CurrentParkingPosition = parked;
  rt.ParkingWritten = true;
  stops.pop_front();
  return true;
}

// Moves `d` along the lanes; true when the route ended on the way ("skip
// to end"), leaving the lane and position unchanged.
bool DriveStraightAndRefreshLocation(Person& person, MotionState& state, double d) {
  double s = state.S + d;
  map::Lane* lane = state.Lane;
  if (s <= lane->Length()) {
    state.S = s;
    return false;
  }
  if (state.LC.IsLC) {
    if (Log().Enabled(LogLevel::kDebug)) {
      Log().Debug("vehicle: vehicle {} skipped the change to lane (LC={})", person.ID(),
                  LcString(state.LC));
    }
    state.LC = {};
  }
  VehicleRoute& route = person.route().Vehicle();
  while (s > lane->Length()) {
    s -= lane->Length();
    map::Lane* next = route.Next(lane, person.snapshot.S, person.snapshot.V);
    if (person.vehicle.Controller.debug) {
      Log().Warn("{}({}) (driveStraight curLane:({}), nextLane:({})", "Person", person.ID(),
                 lane->ID(), next != nullptr ? next->ID() : -1);
    }
    if (next == nullptr) return true;
    lane = next;
  }
  state.Lane = lane;
  state.S = s;
  return false;
}

bool RefreshRuntime(Person& person, DriveAction& action, double dt, double v0) {
  PersonState& rt = person.runtime;
  const Vehicle& vehicle = person.vehicle;
  const double length = vehicle.Controller.length;
  const SpeedStep step = IntegrateSpeed(v0, action.A, dt);
  const double ds = step.ds;

  MotionState state{rt.Lane, rt.S, rt.LC};
  double w = state.Lane->Width();
  if (action.LCTarget != nullptr) {
    w = (action.LCTarget->Width() + state.Lane->Width()) / 2;
  } else if (state.LC.IsLC) {
    w = (state.Lane->Width() + state.LC.ShadowLane->Width()) / 2;
  }
  const double bound = YawBound(w, length);
  const double old_yaw = state.LC.IsLC ? state.LC.Yaw : 0;
  const double new_yaw = action.LCYawOverwrite.has_value()
                             ? *action.LCYawOverwrite
                             : NextYaw(old_yaw, ds, action.LCPhi, length, bound);
  const double mean_yaw = (new_yaw + old_yaw) / 2;

  // Targets may come from a remote controller, so a bad one is refused with
  // an error rather than stopping the process.
  auto neighbours = [](const map::Lane* a, const map::Lane* b) {
    return a->LeftLane() == b || a->RightLane() == b;
  };
  if (map::Lane* target = action.LCTarget; target != nullptr) {
    map::Lane* shadow = state.LC.ShadowLane;
    if (target->Type() != city::map::v2::LANE_TYPE_DRIVING) {
      Log().Error("vehicle: vehicle {} try to change to non-driving {} from {}, ac={}", person.ID(),
                  target->ID(), state.Lane->ID(), ActionString(action));
    } else if (!state.LC.IsLC && target == state.Lane) {
      // Already there.
    } else if (!state.LC.IsLC && !neighbours(state.Lane, target)) {
      Log().Error("vehicle: vehicle {} try to change to non-neighbor {} from {}, ac={}, ignore it",
                  person.ID(), target->ID(), state.Lane->ID(), ActionString(action));
    } else if (!state.LC.IsLC) {
      state.LC = {true, state.Lane, state.S, 0, 0};
      state.S = target->ProjectFromLane(state.Lane, state.S);
      state.Lane = target;
    } else if (target == state.Lane) {
      // Already heading there.
    } else if (target == shadow) {
      state.LC.CompletedRatio = 1 - state.LC.CompletedRatio;
      std::swap(state.S, state.LC.ShadowS);
      std::swap(state.Lane, state.LC.ShadowLane);
    } else if (neighbours(shadow, target)) {
      const double shadow_s = state.LC.ShadowS;
      state.LC = {true, shadow, shadow_s, 0, 0};
      state.Lane = target;
      state.S = target->ProjectFromLane(shadow, shadow_s);
    } else if (neighbours(state.Lane, target)) {
      state.LC = {true, state.Lane, state.S, 0, 0};
      state.S = target->ProjectFromLane(state.Lane, state.S);
      state.Lane = target;
    } else {
      Log().Error("vehicle: vehicle {} try to change to non-neighbor {} from {}, ac={}, ignore it",
                  person.ID(), target->ID(), state.Lane->ID(), ActionString(action));
    }
  }

  // With collision avoidance the move may be called off: the route then
  // returns to where it stood.
  const CollisionAvoidance* index = person.world()->collision_avoidance;
  const VehicleRoute::Cursor route_before =
      index != nullptr ? person.route().Vehicle().Position() : VehicleRoute::Cursor{};
  const bool skip =
      DriveStraightAndRefreshLocation(person, state, mean_yaw == 0 ? ds : std::cos(mean_yaw) * ds);

  if (state.LC.IsLC) {
    const double lane_width = (state.Lane->Width() + state.LC.ShadowLane->Width()) / 2;
    const double ratio = state.LC.CompletedRatio + std::sin(mean_yaw) * ds / lane_width;
    if (ratio >= 1) {
      state.LC = {};
    } else {
      state.LC.CompletedRatio = ratio;
      state.LC.ShadowS = state.LC.ShadowLane->ProjectFromLane(state.Lane, state.S);
      state.LC.Yaw = new_yaw;
    }
  }

  const core::RuntimeConfig& config = person.world()->ctx->runtime_config();
  // With collision avoidance the place the vehicle was at is kept, for a
  // move that collides there.
  struct Place {
    MotionState motion;
    geometry::Point xyz;
    double direction = 0;
    double pitch = 0;
  };
  std::optional<Place> before;
  if (index != nullptr) before = Place{{rt.Lane, rt.S, rt.LC}, rt.XYZ, rt.Direction, rt.Pitch};
  rt.Lane = state.Lane;
  rt.S = state.S;
  rt.LC = state.LC;
  SetPosition(person);
  if (before && VehicleWillCollide(person, *index, v0)) {
    rt.Lane = before->motion.Lane;
    rt.S = before->motion.S;
    rt.LC = before->motion.LC;
    rt.XYZ = before->xyz;
    rt.Direction = before->direction;
    rt.Pitch = before->pitch;
    rt.V = 0;
    person.vehicle.LastDs = 0;
    person.route().Vehicle().ReturnTo(route_before);
    return false;
  }
  rt.V = step.v;
  person.vehicle.LastDs = ds;
  rt.TripStat.RunningDistance += ds;
  if (step.v > 0) rt.IsStuck = false;

  const double now = person.world()->now();
  if (config.CheckInMicroTime(now)) {
    const double distance = action.AheadVDistance > 0 ? action.AheadVDistance : kInf;
    const double headway = v0 > 0 ? distance / v0 : kInf;
    rt.Statistic = {v0, action.A, headway, distance, now, rt.XYZ.X, rt.XYZ.Y, rt.Direction};
    rt.StatisticWritten = true;
  }
  return skip;
}

bool CheckCloseToEndAndRefreshRuntime(Person& person, bool skip) {
  PersonState& rt = person.runtime;
  const VehicleRoute& route = person.route().Vehicle();
  const RoutePosition& end = route.End();
  bool reached = skip;
  if (!skip) {
    // Only on the route's last road: a route that leaves its end's road and
    // comes back to it (round a block, a bus lap) has not ended where it
    // started.
    reached = route.Roads().size() <= 1 && rt.Lane->ParentRoad() != nullptr &&
              end.Lane != nullptr && rt.Lane->ParentRoad() == end.Lane->ParentRoad() &&
              end.S - rt.S <= kEndDistance;
  }
  if (!reached) return false;
  rt.Lane = end.Lane;
  rt.S = end.S;
  rt.V = 0;
  rt.LC = {};
  SetPosition(person);
  if (skip && Log().Enabled(LogLevel::kDebug)) {
    Log().Debug("skipToEnd: vehicle {} from {} to {}", person.ID(), ToString(person.snapshot),
                ToString(rt));
  }
  return true;
}

}  // namespace

namespace vehicle_internal {

void UpdateLaneListings(Person& person, const map::Lane* start_lane) {
  const PersonState& rt = person.runtime;
  Vehicle& vehicle = person.vehicle;
  // Where the vehicle must be listed now ([0] its lane, [1] the lane a lane
  // change leaves) and with which key.
  struct Wanted {
    map::Lane* lane;
    double key;
  };
  const Wanted wanted[2] = {
      {rt.Lane, rt.S},
      {rt.LC.InShadowLane() ? rt.LC.ShadowLane : nullptr, rt.LC.ShadowS},
  };
  // Only the vehicle's own move to another road or junction counts as
  // leaving and entering, not a lane change or its shadow.
  const bool moved =
      rt.Lane != start_lane && (start_lane == nullptr || !SameParent(rt.Lane, start_lane));
  // Entries on lanes still wanted keep their place (in whichever role) and
  // take the new key; the others leave. The entries are changed in place,
  // field by field: a copy of the whole record just written would read
  // across several fresh stores and wait for all of them, the lane's key
  // store (often a cache miss) included.
  int role_of[2] = {-1, -1};
  for (int held = 0; held < 2; ++held) {
    LaneListing& listing = vehicle.Listed[held];
    if (listing.Lane == nullptr) continue;
    for (int r = 0; r < 2 && role_of[held] < 0; ++r) {
      if (wanted[r].lane == listing.Lane && (held == 0 || role_of[0] != r)) role_of[held] = r;
    }
    if (role_of[held] < 0) {
      Unlist(person, listing, held == 0 && moved);
      listing = {};
    }
  }
  // A lane change that starts or ends moves an entry to the other role.
  if (role_of[0] == 1 || role_of[1] == 0) std::swap(vehicle.Listed[0], vehicle.Listed[1]);
  for (int r = 0; r < 2; ++r) {
    LaneListing& listing = vehicle.Listed[r];
    const double key = wanted[r].key;
    if (listing.Lane == nullptr) {
      if (wanted[r].lane != nullptr) {
        listing = List(person, wanted[r].lane, key, r == 0 && moved);
      }
    } else if (Pending(listing)) {
      listing.Lane->SetPendingVehicleKey(&person, key, rt.V);
      listing.NextKey = key;
    } else {
      const double published = PublishedKey(listing);
      listing.Index = listing.Lane->SetVehicleKey(&person, published, key, rt.V, listing.Index);
      listing.Key = published;
      listing.NextKey = key;
      listing.Generation = listing.Lane->Vehicles().Generation();
      listing.Added = false;
    }
  }
}

LaneListing List(Person& person, map::Lane* lane, double key, bool count) {
  lane->AddVehicle(&person, key, person.runtime.V, person.vehicle.Length, count);
  return {lane, 0, key, lane->Vehicles().Generation(), -1, true};
}

void Unlist(Person& person, const LaneListing& listing, bool count) {
  if (Pending(listing)) {
    listing.Lane->CancelVehicle(&person, count);
  } else {
    listing.Lane->RemoveVehicle(&person, PublishedKey(listing), count);
  }
}

}  // namespace vehicle_internal

void EnterLanes(Person& person) {
  Vehicle& vehicle = person.vehicle;
  person.vehicle_trip.GoAstrayRoads.clear();
  if (vehicle.Listed[0].Lane != nullptr || vehicle.Listed[1].Lane != nullptr) {
    vehicle_internal::UpdateLaneListings(person, person.snapshot.Lane);
    return;
  }
  vehicle.Listed[0] =
      vehicle_internal::List(person, person.runtime.Lane, person.runtime.S, true);
}

void LeaveLanes(Person& person) {
  Vehicle& vehicle = person.vehicle;
  for (int held = 0; held < 2; ++held) {
    if (vehicle.Listed[held].Lane != nullptr) {
      vehicle_internal::Unlist(person, vehicle.Listed[held], held == 0);
    }
    vehicle.Listed[held] = {};
  }
}

void WriteDriveTripLifetime(const Person& person) {
  ITripLog* log = person.world()->trip_log;
  if (log == nullptr) return;
  TripLifetime row;
  row.id = person.ID();
  row.start_time = person.vehicle_trip.StartTime;
  row.end_time = person.world()->now();
  row.distance = person.runtime.TripStat.RunningDistance;
  row.mode = "drive";
  // The energy sums stay 0 until vehicles carry an emission model.
  log->Write(row);
}

bool VehicleParkAside(Person& person) {
  const PersonState& snap = person.snapshot;
  if (snap.Lane == nullptr || !snap.Lane->InRoad() || snap.LC.IsLC) return false;
  LeaveLanes(person);
  WriteDriveTripLifetime(person);
  return true;
}

Result<DriveAction> NewActionFromPb(const city::person::v2::VehicleAction& record,
                                    const map::LaneManager& lanes) {
  DriveAction action;
  action.A = record.acc();
  if (record.has_lc_target_id()) {
    Result<map::Lane*> lane = lanes.GetOrError(record.lc_target_id());
    if (!lane.ok()) return Error{lane.error()};
    action.LCTarget = *lane;
  }
  action.LCYawOverwrite = record.angle();
  action.LCPhi = 0;
  action.AheadVDistance = 0;
  return action;
}

bool UpdateVehicle(Person& person, IRemoteDriver* action_driver, IRemoteDriver* route_driver,
                   double dt) {
  PersonState& rt = person.runtime;
  Vehicle& vehicle = person.vehicle;
  const bool debug = vehicle.Controller.debug;
  // Where the step starts: the runtime still equals the published state
  // here, and is read instead of it (the snapshot's lines stay unread).
  const map::Lane* const start_lane = rt.Lane;
  const double v0 = rt.V;
  if (rt.LC.InShadowLane() && vehicle.Listed[1].Lane != rt.LC.ShadowLane) {
    Log().Fatal("vehicle: vehicle {} is not listed on its shadow lane", person.ID());
  }

  DriveAction action = vehicle.Controller.Update(action_driver, route_driver, dt);
  rt.Action = action;
  const core::Clock& clock = person.world()->ctx->clock();
  const bool last = clock.END_STEP == clock.InternalStep + 1;

  const auto [parking, leaving] = RefreshParking(person, dt);
  if (debug) {
    Log().Warn("{}({}) (isParking:({}) isLeaving:({})", "Taxi", person.ID(), parking, leaving);
  }
  if (!parking && leaving) {
    const ParkingPosition& stop = *rt.CurrentParkingPosition;
    if (stop.Aoi != nullptr) {
      stop.Aoi->RemoveParkingVehicle(&person);
    } else if (stop.Lane != nullptr) {
      stop.Lane->RemoveParkingVehicle(&person);
    }
    rt.CurrentParkingPosition.reset();
    rt.ParkingWritten = true;
  } else if (!parking) {
    if (CheckCloseToStopAndRefreshRuntime(person)) {
      const ParkingPosition& stop = *rt.CurrentParkingPosition;
      if (stop.Aoi != nullptr) {
        stop.Aoi->AddParkingVehicle(&person);
      } else if (stop.Lane != nullptr) {
        stop.Lane->AddParkingVehicle(&person);
      } else {
        Log().Fatal("Vehicle {} has no place to park!", person.ID());
      }
      if (!last) {
        rt.LC = {};
        SetPosition(person);
        vehicle_internal::UpdateLaneListings(person, start_lane);
        return false;
      }
    }
  } else if (!last) {
    vehicle_internal::UpdateLaneListings(person, start_lane);
    return false;
  }

  if (last) {
    rt.LC = {};
    action.LCTarget = nullptr;
    rt.Action.LCTarget = nullptr;
  }
  const bool skip = RefreshRuntime(person, action, dt, v0);
  const bool reached = CheckCloseToEndAndRefreshRuntime(person, skip);
  if (debug) {
    Log().Warn("{}({}) (skipToEnd:({}) reachTarget:({})", "Taxi", person.ID(), skip, reached);
  }
  if (reached || last) {
    LeaveLanes(person);
    WriteDriveTripLifetime(person);
    return true;
  }
  vehicle_internal::UpdateLaneListings(person, start_lane);
  return false;
}

}  // namespace veloria::person
