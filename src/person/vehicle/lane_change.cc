// Lane changing: the mandatory changes needed to reach the next junction's
// lanes (forced close to the lane's end, or as early as possible with the
// "earliest" model; going astray when a needed change cannot be made), and
// proactive changes by MOBIL with politeness 0.1 and a safety bias of 1 m/s².

#include <algorithm>
#include <cmath>

#include "map/lane.h"
#include "map/road.h"
#include "person/person.h"
#include "person/route/vehicle_route.h"
#include "person/vehicle/vehicle.h"
#include "person/vehicle/vehicle_internal.h"

namespace veloria::person {

using vehicle_internal::Log;

namespace {

// At 10 m/s each change is given 50 m, so two pending changes are forced from about 100 m out.
constexpr double kLcLengthFactor = 5;          // s: a change needs 5 s of driving
constexpr double kMinProactiveRemaining = 20;  // m left on the lane
constexpr double kPoliteness = 0.1;
constexpr double kSafetyBias = 1;
constexpr double kMaxLcProbability = 0.9;
constexpr double kLcProbabilityPerIncentive = 0.89999998;
constexpr double kNoIncentiveProbability = 2e-8;
constexpr double kMinLcInterval = 4;  // s, plus a uniform 0 to 2 s
constexpr double kLcIntervalSpread = 2;

std::string LaneChangeScanString(const LaneChangeScan& scan) {
  return fmt::format("{{InCandidate:{} Neighbors:[{} {}] Side:{} Count:{} DeltaLCDistance:{}}}",
                     scan.InCandidate, scan.Neighbors[0], scan.Neighbors[1], scan.Side, scan.Count,
                     scan.DeltaLCDistance);
}

}  // namespace

// Replaces the route by one that leaves through a randomly chosen successor of this lane, for a
// vehicle that cannot reach the lanes its route needs. On false the route is untouched and the
// caller goes on with the forced change.
bool VehicleController::GoAstray(map::Lane* lane, double s) {
  map::Road* road = lane->ParentRoad();
  // Each road is tried once until EnterLanes clears the set, so a vehicle led back here cannot be
  // rerouted from it again and again.
  if (self->vehicle_trip.GoAstrayRoads.contains(road)) {
    Log().Debug("Already hit go astray {}", road->ID());
    return false;
  }
  if (lane->Successors().empty()) return false;
  self->vehicle_trip.GoAstrayRoads.insert(road);
  const auto& successors = lane->Successors();
  map::Lane* junction_lane =
      successors[self->engine().Intn(static_cast<int64_t>(successors.size()))].second.lane;
  Result<map::Lane*> next = junction_lane->UniqueSuccessor();
  if (!next.ok() || *next == nullptr) {
    Log().Fatal("VehicleRoute: bad force lc target {}, {}, {}: err={}", lane->String(),
                junction_lane->String(), route_->String(),
                next.ok() ? std::string("no unique successor") : next.error());
  }
  map::Lane* next_lane = *next;
  const city::trip::v2::Trip* trip = self->schedule().GetTrip();
  city::routing::v2::GetRouteResponse response;
  if (trip != nullptr) {
    response =
        route_->ProduceRoutingWithoutProcess(*trip, vehicle_internal::AtLane(next_lane, 0), false);
  }
  // Taken before the route is rewritten, because the new route must keep the old destination.
  const RoutePosition end = route_->End();
  if (response.journeys_size() > 0) {
    city::routing::v2::Journey journey = response.journeys(0);
    auto* ids = journey.mutable_driving()->mutable_road_ids();
    ids->Add(road->ID());
    // The new journey starts beyond the junction while the vehicle is still on this road, so its
    // id goes in front: roads 7, 8 with current road 5 become 7, 8, 5 and then 5, 7, 8.
    std::rotate(ids->begin(), ids->end() - 1, ids->end());
    route_->ProcessInputJourney(journey, vehicle_internal::AtLane(lane, s), end);
  } else {
    route_->SetFallback(road, next_lane->ParentRoad(), next_lane);
  }
  ++self->runtime.TripStat.NumGoAstray;
  return true;
}

// Settles a mandatory change first and weighs a voluntary one only when none is forced. An action
// without LCTarget means the vehicle keeps its lane.
DriveAction VehicleController::PlanLaneChange(const Env& cur, bool proactive_allowed, Envs& envs) {
  DriveAction action;
  map::Lane* lane = cur.lane;
  const double s = cur.s;
  const double remaining = lane->Length() - s;
  const double lc_length = std::max(kLcLengthFactor * v, length);
  const double v_lim = lane_max_v_ratio * lane->MaxV();
  const LaneChangeScan scan = route_->GetLCScan(lane, s, v);

  // With v = 10, length 5, Count 2 and DeltaLCDistance 20, forcing starts once 120 m or less
  // remain. Outside the candidate lanes force_lc is never cleared, so slowing down, which shrinks
  // lc_length, does not call the change off.
  if (!scan.InCandidate &&
      (earliest_lane_change_ || remaining - scan.DeltaLCDistance <= scan.Count * lc_length)) {
    force_lc = true;
  } else if (scan.InCandidate) {
    force_lc = false;
  }

  const double now = self->world()->now();
  if (force_lc) {
    // Within two vehicle lengths of the lane's end the route is changed instead; if GoAstray
    // refuses, the lane change is still attempted.
    if (go_astray_enabled_ && remaining < 2 * length && GoAstray(lane, s)) {
      return action;
    }
    KnowSides(envs);
    if (!envs.has_side[scan.Side]) {
      Log().Fatal("VehicleRoute: bad force lc target {}, {}, {}", LaneChangeScanString(scan),
                  lane->String(), route_->String());
    }
    const Env* target = &CompleteSide(envs, scan.Side);
    last_lc_time = now;
    if (target->ahead.exists) action.Update(PolicyCarFollow(target->lane, target->ahead));
    action.Update(PolicyLane(*target));
    KnowBeside(envs, scan.Side);
    const map::VehicleSlot* behind = envs.behind_beside[scan.Side];
    DriveAction braking;
    braking.A = usual_braking_a;
    if (behind != nullptr) {
      // The gap runs from the follower's front to this vehicle's rear: with target->s 60, length 5
      // and the follower at 40 it is 15 m.
      const double a_behind =
          FollowImpl(behind->V, v_lim, v, target->s - length - behind->S, min_gap, headway);
      // With usual_braking_a at -4.5 the limit is -3.5; the -1 keeps a weak usual braking from
      // making the limit too strict.
      if (a_behind < std::min(1 + usual_braking_a, -1.0)) braking.A = max_braking_a;
    }
    // Update keeps the lower A, so this caps whatever the policies above proposed.
    action.Update(braking);
    action.LCTarget = target->lane;
    action.LCPhi = 0;
    return action;
  }

  if (!proactive_allowed || remaining < kMinProactiveRemaining) return action;
  Engine& engine = self->engine();
  const double r = engine.Float64();
  // The threshold is redrawn at each attempt: 5 s after the last change it passes only when r is
  // at most 0.5.
  if (now - last_lc_time < kMinLcInterval + kLcIntervalSpread * r) return action;
  KnowSides(envs);
  if (!envs.has_side[map::LEFT] && !envs.has_side[map::RIGHT]) return action;

  // Own lane: the leader, and what the follower gains when this vehicle leaves.
  double v1 = kInf;
  double s1 = kInf;
  // A crossing pedestrian has a null node, so it counts here as a free lane with an infinitely
  // distant leader.
  if (cur.ahead.node != nullptr) {
    v1 = cur.ahead.node->V;
    s1 = cur.ahead.node->S - cur.ahead.node->L;
  }
  const double a0 = SelfFollow(v1, s1 - s, v_lim);
  double delta_follower = 0;
  // The listing before this vehicle's own is its follower; index 0 has nobody behind. The gain
  // compares following this vehicle's leader with following this vehicle.
  if (own_index_ > 0) {
    const map::VehicleSlot* follower = &lane->Vehicles().All()[own_index_ - 1];
    delta_follower =
        FollowImpl(follower->V, v_lim, v1, s1 - follower->S, min_gap, headway) -
        FollowImpl(follower->V, v_lim, v, s - length - follower->S, min_gap, headway);
  }

  double weights[2] = {0, 0};
  double a_new[2] = {0, 0};
  for (int side : {map::LEFT, map::RIGHT}) {
    const Env* env = envs.Side(side);
    if (env == nullptr || env->lane->Restriction()) continue;
    // Outside the candidate lanes only the side leading towards them is considered.
    if (scan.InCandidate ? scan.Neighbors[side] == 0 : side != scan.Side) continue;
    KnowBeside(envs, side);
    const map::VehicleSlot* back = envs.behind_beside[side];
    const map::VehicleSlot* front = envs.ahead_beside[side];
    double v4 = kInf;
    double s4 = kInf;
    if (front != nullptr) {
      v4 = front->V;
      s4 = front->S - front->L;
    }
    const double a_n = SelfFollow(v4, s4 - env->s, v_lim);
    double delta_new = 0;
    if (back != nullptr) {
      const double a_b =
          FollowImpl(back->V, v_lim, v, env->s - length - back->S, min_gap, headway);
      // A side is dropped if its follower would have to brake harder than 1 m/s² short of
      // usual_braking_a, for example below -3.5 when that is -4.5.
      if (a_b < usual_braking_a + kSafetyBias) continue;
      delta_new = a_b - FollowImpl(back->V, v_lim, v4, s4 - back->S, min_gap, headway);
    }
    a_new[side] = a_n;
    // With a_n 1.5, a0 0.5, delta_follower 0.4 and delta_new -1.4 the incentive is 1 + 0.1 * -1 =
    // 0.9, which alone gives p of about 0.81.
    const double incentive = (a_n - a0) + kPoliteness * (delta_follower + delta_new);
    if (incentive > 0) weights[side] = incentive;
  }
  const double c = weights[0] + weights[1];
  double p;
  if (c >= 1) {
    p = kMaxLcProbability;
  } else if (c > 0) {
    p = kLcProbabilityPerIncentive * c;
  } else {
    for (int side : {map::LEFT, map::RIGHT}) weights[side] = envs.has_side[side] ? 1 : 0;
    p = kNoIncentiveProbability;
  }
  if (!engine.PTrue(p)) return action;
  const int side = engine.DiscreteDistribution(weights);
  const Env& target = CompleteSide(envs, side);
  // Starts from the acceleration already computed behind the new leader; PolicyLane can only lower
  // it.
  action.A = a_new[side];
  action.Update(PolicyLane(target));
  last_lc_time = now;
  // RefreshRuntime moves the vehicle's listing position to this lane at once and keeps the old
  // lane as the shadow until the sideways move completes.
  action.LCTarget = target.lane;
  action.LCPhi = 0;
  return action;
}

}  // namespace veloria::person
