// The vehicle controller: creation, what a driver observes, the Intelligent
// Driver Model and the policies whose most cautious proposal wins.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <span>

#include "core/options.h"
#include "map/lane.h"
#include "map/road.h"
#include "person/person.h"
#include "person/route/vehicle_route.h"
#include "person/vehicle/vehicle.h"
#include "person/vehicle/vehicle_internal.h"

namespace veloria::person {

using vehicle_internal::Log;
using vehicle_internal::PersonOf;

namespace {

// Time headways 1.0, 1.5, ... 10.0 s and how often drivers keep them.
constexpr double kHeadwayStart = 1.0;
constexpr double kHeadwayStep = 0.5;
constexpr double kHumanHeadwayWeights[19] = {
    0.11953227764297882,  0.18502092093826158,  0.18519191637708438,  0.1633496404396733,
    0.09571688185255992,  0.04796465382704443,  0.03797995895331154,  0.03150869480393995,
    0.02528938981976895,  0.021159588492459105, 0.017260169233779227, 0.014470700453813237,
    0.01240683168297191,  0.01007789942803244,  0.009003639816491903, 0.0070901712664767965,
    0.006725531373957196, 0.005107411799312519, 0.005143721798082854};
constexpr double kAutoHeadwayWeights[19] = {
    0.018901528489611314, 0.026261145840457294, 0.037671101700393735, 0.05202283151755771,
    0.09069678469549351,  0.14940656077182174,  0.13882991936297465,  0.10683515385818013,
    0.08598417345842699,  0.06681809602058035,  0.054008495971711194, 0.04245239620043045,
    0.0341977757332246,   0.02807899401190717,  0.021758712354093095, 0.018461437382809195,
    0.013732957137195278, 0.008645916712487071, 0.005236018780644792};

constexpr double kIdmExponent = 4;
// Gap in metres below which an AUTO vehicle joins the AUTO one ahead.
constexpr double kPlatoonDistance = 10;
// Vehicles this close are recorded for the emission model.
constexpr double kCloseNeighbourDistance = 2;

// Infinities end on the nearer bound; FollowImpl relies on this when it asks for -kInf.
double Clamp(double x, double lo, double hi) { return std::min(std::max(x, lo), hi); }

}  // namespace

namespace vehicle_internal {

const Logger& Log() {
  static const Logger* logger = new Logger("person");
  return *logger;
}

// Outside a lane change the lane's own direction counts. During one, the direction comes from the
// shadow lane, the one being left, turned by the yaw: added when the target is its left neighbour,
// subtracted when it is the right one. The two lanes must be neighbours, else the error is fatal.
void ComputeDirection(const map::Lane* lane, double s, const LcRuntime& lc, double& direction,
                      double& pitch) {
  if (!lc.IsLC) {
    const geometry::PolylineDirection d = lane->GetDirectionByS(s);
    direction = d.Direction;
    pitch = d.Pitch;
    return;
  }
  const geometry::PolylineDirection d = lc.ShadowLane->GetDirectionByS(lc.ShadowS);
  if (lc.ShadowLane->LeftLane() == lane) {
    direction = d.Direction + lc.Yaw;
  } else if (lc.ShadowLane->RightLane() == lane) {
    direction = d.Direction - lc.Yaw;
  } else {
    Log().Fatal("vehicle: lc old lane {} is neither the left one of lane {} nor the right one",
                lc.ShadowLane->ID(), lane->ID());
  }
  if (direction >= 2 * std::numbers::pi) direction -= 2 * std::numbers::pi;
  pitch = d.Pitch;
}

}  // namespace vehicle_internal

// Takes over the attributes and replaces a headway or speed ratio outside its range by a random
// one. The engine is drawn from only in those cases, so the person's later random numbers depend
// on which attributes were given. The person must already have its world, whose runtime
// configuration is read at the end.
void VehicleController::Init(Person* person, const city::person::v2::VehicleAttribute& attr,
                             VehicleControlType type, Engine& engine) {
  self = person;
  control_type = type;
  debug = person->HasLabel("debug");
  double h = attr.headway();
  if (h <= 0) {
    Log().Debug("invalid safe time headway {} at vehicle {}", h, person->ID());
    const double* weights =
        type == VehicleControlType::kAuto ? kAutoHeadwayWeights : kHumanHeadwayWeights;
    // The draw is an index into the weights: 3 stands for 1.0 + 0.5 * 3 = 2.5 s.
    h = kHeadwayStart + kHeadwayStep * engine.DiscreteDistribution({weights, 19});
  }
  double ratio = attr.lane_max_speed_recognition_deviation();
  if (ratio < 0.8 || ratio > 1.2) {
    Log().Debug("invalid lane max speed ratio {} at vehicle {}", ratio, person->ID());
    // A normal draw of 1.5 gives a ratio of 1.15; one of 2.5 is cut to 1.2, so the result stays in
    // the range accepted above.
    ratio = 1 + Clamp(0.1 * engine.NormFloat64(), -0.2, 0.2);
  }
  usual_braking_a = attr.usual_braking_acceleration();
  max_braking_a = attr.max_braking_acceleration();
  max_a = attr.max_acceleration();
  max_v = attr.max_speed();
  lane_max_v_ratio = ratio;
  length = attr.length();
  width = attr.width();
  min_gap = attr.min_gap();
  lc_length = attr.lane_change_length();
  // Kept apart from `headway`, which Update sets to 0 in a platoon and restores from here.
  attr_headway = h;
  headway = h;
  force_lc = false;
  // Minus infinity makes the time since the last lane change infinite before there has been one.
  last_lc_time = -kInf;
  stay_prop = core::GetOptions().veh.init_stay_prop;
  self->vehicle_trip.GoAstrayRoads.clear();
  const core::ControlConfig& control = person->world()->ctx->runtime_config().C;
  platoon_enabled_ = control.enable_platoon;
  earliest_lane_change_ = control.lane_change_model == "earliest";
  go_astray_enabled_ = control.enable_go_astray;
}

// The car-following formula: free-road acceleration less a term for the ratio of desired to actual
// gap. Both braking values must be negative, since the root needs a positive product and
// max_braking_a is the lower bound. Example: v 10, v0 20, vl 10, gap 40, s0 2, t 1.5 give s_star
// 17, so a = max_a * (1 - 0.0625 - 0.1806), about 0.76 * max_a.
double VehicleController::FollowImpl(double v, double v0, double vl, double gap, double s0,
                                     double t) const {
  double a;
  // Touching or overlapping: the clamp below turns this into the hardest braking, and the division
  // by the gap is avoided.
  if (gap <= 0) {
    a = -kInf;
  } else {
    // std::max(0, NaN) is 0: a standing follower behind a leader at +inf.
    const double s_star =
        s0 + std::max(0.0, v * t + v * (v - vl) / (2 * std::sqrt(-usual_braking_a * max_a)));
    const double r = v / v0;
    const double q = s_star / gap;
    a = max_a * (1 - (r * r) * (r * r) - q * q);
    static_assert(kIdmExponent == 4);
  }
  return Clamp(a, max_braking_a, max_a);
}

double VehicleController::SelfFollow(double vl, double gap, double limit) const {
  return FollowImpl(v, std::min(max_v, limit), vl, gap, min_gap, headway);
}

// Treats the stopping point as a standing leader, but with one time step as headway instead of the
// driver's own, so that the vehicle does not start to brake too early.
double VehicleController::Stop(double distance, double limit, double s0) const {
  return FollowImpl(v, std::min(max_v, limit), 0, distance, s0, dt);
}

// ---------------------------------------------------------------------------
// Observing.

void VehicleController::GetEnv(int ahead_from, int behind_from, map::Lane* lane, double s,
                               EnvType type, Env& env) const {
  // The start indices are hints into the lane's vehicle list, normally the slots next to the own
  // one; the loops below skip entries on the wrong side of `s` or level with it. Everything is
  // reset first, because the same Env is filled again after a route change.
  env.type = type;
  env.lane = lane;
  env.s = s;
  env.num_ahead_lanes = 0;
  env.ahead = {};
  env.behind = {};

  // Lanes ahead along the route.
  const double view = std::max(kViewDistanceFactor * v, kMinViewDistance);
  // Distance from `s` to the end of the last lane looked at, which is where the next one starts.
  // At 80 m on a 100 m lane followed by a 30 m one, the two lanes ahead start at 20 m and 50 m.
  double scanned = lane->Length() - s;
  map::Lane* current = lane;
  size_t junction_index = 0;
  while (view > scanned && env.num_ahead_lanes < kMaxAheadLanes) {
    map::Lane* next;
    if (current->InJunction()) {
      Result<map::Lane*> successor = current->UniqueSuccessor();
      // A junction lane has exactly one way out, so no route is needed there; anything else is a
      // broken map and fatal.
      if (!successor.ok() || *successor == nullptr) {
        Log().Fatal("controller.getEnv: {}", successor.ok()
                                                 ? current->String() + " has no unique successor"
                                                 : successor.error());
      }
      next = *successor;
      ++junction_index;
    } else {
      // On a road the route picks the junction lane. The index counts the junctions passed in this
      // scan, so the second road asks for the second junction.
      next = route_->GetJunctionLaneByPreLane(current, junction_index).first;
    }
    // The route goes no further, so nothing beyond this lane is looked at.
    if (next == nullptr) break;
    env.ahead_lanes[env.num_ahead_lanes++] = {next, scanned};
    scanned += next->Length();
    current = next;
  }

  // Ahead on the own lane: the next vehicle, or a crossing pedestrian before
  // it. Vehicles at the very same position (cars let out at one gate in one
  // step, or a pair that changed lanes past each other) are in the list in
  // an order that says nothing about who is ahead; following them would let
  // each wait for the other for ever, so only a vehicle whose front is ahead
  // counts.
  const std::span<const map::VehicleSlot> listed = lane->Vehicles().All();
  const int n = static_cast<int>(listed.size());
  int ahead = ahead_from;
  while (ahead < n && listed[ahead].S <= s) ++ahead;
  if (ahead < n) {
    const map::VehicleSlot& slot = listed[ahead];
    // From the own front to the leader's rear: own front at 50, leader's front at 62 and length 5
    // leave 7 m. Overlapping vehicles give a negative value, which FollowImpl answers with full
    // braking.
    env.ahead = {&slot, slot.S - s - slot.L, true};
  }
  // The first pedestrian past `s` settles the matter, which relies on the list being ordered by
  // growing S. It replaces the vehicle only if it stands before that vehicle's rear.
  for (const map::Obstacle& obstacle : lane->BlockingPedestrians()) {
    if (obstacle.S <= s) continue;
    if (!env.ahead.exists || obstacle.S < s + env.ahead.distance) {
      env.ahead = {nullptr, obstacle.S - s, true};
    }
    break;
  }
  // Else on the lanes ahead, stopping at the first that shows something.
  if (!env.ahead.exists) {
    for (const EnvLane& ahead : env.AheadLanes()) {
      const map::VehicleSlot* first = ahead.lane->FirstVehicle();
      const std::vector<map::Obstacle>& obstacles = ahead.lane->BlockingPedestrians();
      // A vehicle that has just entered still reaches back over the lane's start: lane start 20 m
      // away, front at 2 and length 5 give 17 m.
      if (first != nullptr) env.ahead = {first, ahead.distance + first->S - first->L, true};
      if (!obstacles.empty() && (first == nullptr || obstacles.front().S < first->S)) {
        env.ahead = {nullptr, obstacles.front().S + ahead.distance, true};
      }
      if (env.ahead.exists) break;
    }
  }

  // Behind: the previous vehicle, or near the lane's start the lanes feeding it.
  int behind = std::min(behind_from, n - 1);
  while (behind >= 0 && listed[behind].S >= s) --behind;
  if (behind >= 0) {
    // From the own rear to the follower's front, hence the own length here and not the other's.
    env.behind = {&listed[behind], s - length - listed[behind].S, true};
    return;
  }
  // Distance from the lane's start to the own rear; negative while the rear is still on the lane
  // before.
  const double rear = s - length;
  const double behind_view = kBehindViewDistance - rear;
  if (behind_view <= 0) return;
  struct Queued {
    const map::Lane* lane;
    double offset;
  };
  // The search goes breadth first over the feeding lanes. Slots of the queue are not reused, so at
  // most 16 lanes are visited and further ones are dropped, which also bounds the walk when lanes
  // form a ring.
  constexpr int kQueue = 16;
  Queued queue[kQueue];
  int head = 0;
  int tail = 0;
  for (const auto& [id, connection] : lane->Predecessors()) {
    if (tail < kQueue) queue[tail++] = {connection.lane, rear};
  }
  while (head < tail) {
    const Queued q = queue[head++];
    const map::VehicleSlot* last = q.lane->LastVehicle();
    // The last vehicle of a lane hides those behind it, so only empty lanes pass the search on to
    // their predecessors. With a feeding lane of 100 m, its last vehicle at 90 and the own rear at
    // 5, the gap is 15 m.
    if (last != nullptr) {
      const double gap = q.lane->Length() + q.offset - last->S;
      if (gap <= behind_view && gap < env.behind.distance) env.behind = {last, gap, true};
    } else if (q.lane->Length() + q.offset <= behind_view) {
      for (const auto& [id, connection] : q.lane->Predecessors()) {
        if (tail < kQueue) queue[tail++] = {connection.lane, q.lane->Length() + q.offset};
      }
    }
  }
}

// Fills only the cheap part, the neighbour lane and the projected position. Vehicles around are
// left empty until CompleteSide is called for a side, so a step that considers no change to that
// side skips the scan.
void VehicleController::GetSideEnvs(map::Lane* lane, double s, Envs& envs) const {
  envs.sides_known = true;
  for (int side : {map::LEFT, map::RIGHT}) {
    envs.has_side[side] = false;
    envs.side_complete[side] = false;
    envs.beside_known[side] = false;
    map::Lane* neighbour = lane->NeighborLane(side);
    if (neighbour == nullptr) continue;
    Env& env = side == map::LEFT ? envs.left : envs.right;
    env.type = side == map::LEFT ? EnvType::kLeft : EnvType::kRight;
    env.lane = neighbour;
    env.s = neighbour->ProjectFromLane(lane, s);
    env.num_ahead_lanes = 0;
    env.ahead = {};
    env.behind = {};
    envs.has_side[side] = true;
  }
}

void VehicleController::KnowBeside(Envs& envs, int side) const {
  // Looked up once per side and then kept. The lookup needs the current Env and `own_key_`, so
  // both must be set before.
  if (envs.beside_known[side]) return;
  const map::Lane::Beside beside = envs.cur.lane->VehiclesBeside(side, own_key_);
  envs.behind_beside[side] = beside.behind;
  envs.ahead_beside[side] = beside.ahead;
  envs.beside_known[side] = true;
}

const Env& VehicleController::CompleteSide(Envs& envs, int side) const {
  Env& env = side == map::LEFT ? envs.left : envs.right;
  if (!envs.side_complete[side]) {
    // From the vehicle ahead beside this one on the side lane; what is
    // behind there the lane change looks up itself.
    KnowBeside(envs, side);
    const map::VehicleSlot* beside = envs.ahead_beside[side];
    // The slot's offset in the side lane's array is its index, so VehiclesBeside has to return
    // pointers into that same array. With nobody ahead the scan starts past the end and goes
    // straight to the lanes after it.
    const int ahead = beside != nullptr
                          ? static_cast<int>(beside - env.lane->Vehicles().All().data())
                          : env.lane->Vehicles().Len();
    // The lane, position and type are passed by value, so GetEnv can reset the Env they are read
    // from.
    GetEnv(ahead, -1, env.lane, env.s, env.type, env);
    envs.side_complete[side] = true;
  }
  return env;
}

// Runs at the start of a step and again when the route has changed. The side lanes are only marked
// as unknown, which makes later users fetch them anew.
void VehicleController::ComputeEnvs(Envs& envs) const {
  const PersonState& rt = self->runtime;
  // Around the own slot; without one (not published there yet) the vehicles
  // around are found by position.
  auto observe = [this](int own, map::Lane* lane, double s, EnvType type, Env& env) {
    if (own >= 0) {
      GetEnv(own + 1, own - 1, lane, s, type, env);
    } else {
      const int ahead = lane->Vehicles().LowerBound(s);
      GetEnv(ahead, ahead - 1, lane, s, type, env);
    }
  };
  observe(own_index_, rt.Lane, rt.S, EnvType::kCur, envs.cur);
  envs.sides_known = false;
  envs.has_shadow = false;
  if (in_lc_ && rt.LC.ShadowLane != nullptr) {
    const LaneListing& shadow = self->vehicle.Listed[1];
    // During a lane change the vehicle has a second listing on the shadow lane. If that listing
    // still names another lane, -1 makes `observe` search by position.
    const int own = shadow.Lane == rt.LC.ShadowLane
                        ? rt.LC.ShadowLane->Vehicles().Find(
                              self, vehicle_internal::PublishedKey(shadow), shadow.Index)
                        : -1;
    observe(own, rt.LC.ShadowLane, rt.LC.ShadowS, EnvType::kShadow, envs.shadow);
    envs.has_shadow = true;
  }
}

void VehicleController::RefreshCloseNeighbours(const Envs& envs) const {
  Vehicle& vehicle = self->vehicle;
  // Cleared before any return, so no neighbour of an earlier step remains while the vehicle
  // changes lanes or drives alone.
  vehicle.ClosestAheadVeh = nullptr;
  vehicle.ClosestBehindVeh = nullptr;
  vehicle.ClosestAheadDistance = kInf;
  vehicle.ClosestBehindDistance = kInf;
  if (in_lc_) return;
  // The other vehicle's state is read last: it is far away in memory.
  auto close = [](const EnvVehicle& seen) {
    // A pedestrian has no slot and overlapping vehicles have a negative distance; neither counts,
    // and nor does a vehicle that is itself changing lanes.
    return seen.exists && seen.node != nullptr && seen.distance >= 0 &&
           seen.distance <= kCloseNeighbourDistance && !PersonOf(seen.node).snapshot.LC.IsLC;
  };
  if (close(envs.cur.ahead)) {
    vehicle.ClosestAheadVeh = &PersonOf(envs.cur.ahead.node);
    vehicle.ClosestAheadDistance = envs.cur.ahead.distance;
  }
  if (close(envs.cur.behind)) {
    vehicle.ClosestBehindVeh = &PersonOf(envs.cur.behind.node);
    vehicle.ClosestBehindDistance = envs.cur.behind.distance;
  }
}

// ---------------------------------------------------------------------------
// Policies.

DriveAction VehicleController::PolicyCarFollow(const map::Lane* lane,
                                               const EnvVehicle& leader) const {
  DriveAction action;
  // A pedestrian has no slot and is followed as a standing leader. Without any leader the gap is
  // infinite, which leaves only the free-road term.
  const double leader_v = leader.node != nullptr ? leader.node->V : 0;
  const double gap = leader.exists ? leader.distance : kInf;
  action.A = SelfFollow(leader_v, gap, lane_max_v_ratio * lane->MaxV());
  return action;
}

DriveAction VehicleController::PolicyLane(const Env& env) const {
  DriveAction action;
  // The rear has not yet entered this lane, so a red light here still applies and full braking is
  // proposed at once.
  if (env.s < length && env.lane->Light().first == city::map::v2::LIGHT_STATE_RED) {
    action.A = max_braking_a;
    return action;
  }
  const double limit = lane_max_v_ratio * env.lane->MaxV();
  for (const EnvLane& ahead : env.AheadLanes()) {
    const map::Lane* lane = ahead.lane;
    if (lane->Restriction()) {
      // Marks the vehicle as held up by a closed lane. The scan ends here, since it must stop
      // before this lane anyway.
      self->runtime.IsStuck = true;
      action.A = std::min(action.A, Stop(ahead.distance, limit, min_gap + 2));
      break;
    }
    if (lane->InJunction()) {
      const auto [light, remaining] = lane->Light();
      // Yellow is passed only if the current speed reaches the junction in time: at 10 m/s with 3
      // s left, 25 m away drives on and 35 m away stops.
      if (light == city::map::v2::LIGHT_STATE_RED ||
          (light == city::map::v2::LIGHT_STATE_YELLOW && ahead.distance >= v * remaining)) {
        action.A = std::min(action.A, Stop(ahead.distance, limit, min_gap + 2));
      }
    }
  }
  return action;
}

// Yields to vehicles on other junction lanes that end in the same successor. Positions are
// compared by the distance left to the common end, and whoever is nearer to it is treated as a
// leader on the own lane.
DriveAction VehicleController::PolicyLaneMerge(const map::Lane* lane) const {
  DriveAction action;
  if (!lane->InJunction()) return action;
  Result<map::Lane*> successor = lane->UniqueSuccessor();
  if (!successor.ok() || *successor == nullptr) return action;
  const double remaining = lane->Length() - self->runtime.S;
  const geometry::Point& xyz = self->runtime.XYZ;
  for (const auto& [id, connection] : (*successor)->Predecessors()) {
    const map::Lane* other = connection.lane;
    if (other == lane) continue;
    const std::span<const map::VehicleSlot> listed = other->Vehicles().All();
    // Walked from the lane's far end, so distances to the merge grow; the first vehicle not nearer
    // than this one ends the loop for the lane.
    for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
      const map::VehicleSlot* node = &*it;
      const double other_remaining = other->Length() - node->S;
      // As on one lane, a vehicle exactly as far from the merge is not
      // followed: the two would wait for each other.
      if (remaining <= other_remaining) break;
      const geometry::Point& other_xyz = PersonOf(node).snapshot.XYZ;
      // Lanes can merge after running far apart, so only vehicles close in the plane count. The
      // gap is the difference of the distances less the other's length: 40 m left against 25 m,
      // length 5, gives 10 m.
      if (std::hypot(xyz.X - other_xyz.X, xyz.Y - other_xyz.Y) <= length + node->L) {
        action.Update(PolicyCarFollow(lane, {node, remaining - other_remaining - node->L, true}));
      }
    }
  }
  return action;
}

// The counterpart for lanes that leave the same predecessor: shortly after the split, a vehicle on
// another branch may still block this one with its rear.
DriveAction VehicleController::PolicyLaneSplit(const map::Lane* lane) const {
  DriveAction action;
  if (!lane->InJunction()) return action;
  Result<map::Lane*> predecessor = lane->UniquePredecessor();
  if (!predecessor.ok() || *predecessor == nullptr) return action;
  const double s = self->runtime.S;
  const geometry::Point& xyz = self->runtime.XYZ;
  for (const auto& [id, connection] : (*predecessor)->Successors()) {
    const map::Lane* other = connection.lane;
    if (other == lane) continue;
    for (const map::VehicleSlot& slot : other->Vehicles().All()) {
      const map::VehicleSlot* node = &slot;
      const Person& person = PersonOf(node);
      const geometry::Point& p = person.snapshot.XYZ;
      if (node->S <= s || std::hypot(xyz.X - p.X, xyz.Y - p.Y) > length + node->L) continue;
      const double direction = person.snapshot.Direction;
      // The published position is the front, so the rear lies one vehicle length back against the
      // direction.
      const geometry::Point rear{p.X - node->L * std::cos(direction),
                                 p.Y - node->L * std::sin(direction), p.Z};
      const double s_p = lane->ProjectToLane(rear);
      const geometry::Point on_lane = lane->GetPositionByS(s_p);
      const double other_width = person.VehicleAttr().width();
      // Counts as in the way while the rear's sideways distance is within half of both widths plus
      // a tenth: widths 2.0 and 1.8 give 2.09 m.
      if (std::hypot(rear.X - on_lane.X, rear.Y - on_lane.Y) <= 1.1 * (width + other_width) / 2) {
        action.Update(PolicyCarFollow(lane, {node, s_p - s, true}));
        // The first blocking vehicle found on a branch is enough; those after it stand further
        // along.
        break;
      }
    }
  }
  return action;
}

// ---------------------------------------------------------------------------
// The decision of a step.

DriveAction VehicleController::Update(IRemoteDriver* action_driver, IRemoteDriver* route_driver,
                                      double step) {
  PersonState& rt = self->runtime;
  route_ = &self->route().Vehicle();
  // The own slot: found by the key published for the current lane.
  own_key_ = rt.S;
  own_index_ = -1;
  LaneListing& listed = self->vehicle.Listed[0];
  if (listed.Lane == rt.Lane && listed.Lane != nullptr) {
    own_key_ = vehicle_internal::PublishedKey(listed);
    own_index_ = rt.Lane->Vehicles().Find(self, own_key_, listed.Index);
    // The index found is stored as the hint for the next search.
    listed.Index = own_index_;
  }
  v = rt.V;
  in_lc_ = rt.LC.IsLC;
  dt = step;
  DriveAction action;
  // No limit yet, so the first policy's proposal replaces it and later ones can only lower it.
  action.A = kInf;
  action.AheadVDistance = -1;

  Envs envs;
  ComputeEnvs(envs);
  action.AheadVDistance = envs.cur.ahead.exists ? envs.cur.ahead.distance : -1;
  RefreshCloseNeighbours(envs);

  if (action_driver != nullptr || route_driver != nullptr) {
    city::person::v2::VehicleEnv remote_env = BuildRemoteEnv(envs);
    const map::Road* road =
        self->snapshot.Lane != nullptr ? self->snapshot.Lane->ParentRoad() : nullptr;
    // A new route is asked for only when the road has changed since the last step, not in each
    // step.
    if (route_driver != nullptr && road != nullptr && road != self->vehicle.LastRoad) {
      city::routing::v2::Journey journey =
          route_driver->ExchangeRoute(self->ID(), std::move(remote_env));
      const RoutePosition end = route_->End();
      route_->ProcessInputJourney(journey, vehicle_internal::AtLane(rt.Lane, rt.S), end);
      // The lanes ahead follow the route, so what was observed before the exchange no longer fits.
      ComputeEnvs(envs);
      action.AheadVDistance = envs.cur.ahead.exists ? envs.cur.ahead.distance : -1;
      // The first message was moved into the route exchange and must be built again before it can
      // be sent for the action.
      if (action_driver != nullptr) remote_env = BuildRemoteEnv(envs);
    }
    self->vehicle.LastRoad = rt.Lane->ParentRoad();
    if (action_driver != nullptr) {
      // Cleared before the exchange and tested after it. If it comes back true, the action is
      // returned as it is, since Finish would clamp it and draw noise for it.
      decided_itself = false;
      DriveAction remote = action_driver->ExchangeAction(self->ID(), std::move(remote_env));
      if (decided_itself) return remote;
      // Numbers from outside: a non-finite one would stall or corrupt the motion.
      if (!std::isfinite(remote.A)) {
        Log().Error("vehicle {}: remote acceleration {} is not a finite number; 0 is used",
                    self->ID(), remote.A);
        remote.A = 0;
      }
      if (remote.LCYawOverwrite && !std::isfinite(*remote.LCYawOverwrite)) {
        Log().Error("vehicle {}: remote yaw {} is not a finite number; it is ignored", self->ID(),
                    *remote.LCYawOverwrite);
        remote.LCYawOverwrite.reset();
      }
      return Finish(remote);
    }
  } else {
    self->vehicle.LastRoad = rt.Lane->ParentRoad();
  }
  decided_itself = true;

  // Platoon: an AUTO vehicle close behind another AUTO one keeps no headway.
  bool platoon = false;
  // The slot test comes first because PersonOf needs one; a pedestrian ahead therefore never makes
  // a platoon.
  if (platoon_enabled_ && envs.cur.ahead.node != nullptr &&
      control_type == VehicleControlType::kAuto &&
      PersonOf(envs.cur.ahead.node).vehicle.ControlType == VehicleControlType::kAuto &&
      envs.cur.ahead.distance < kPlatoonDistance) {
    platoon = true;
  }
  // Set anew in each step and before the policies, as SelfFollow reads it. In a platoon the
  // desired gap shrinks to min_gap plus the term for the speed difference.
  headway = platoon ? 0 : attr_headway;

  Engine& engine = self->engine();
  // A standing vehicle may hesitate, but each time the chance is halved, say 0.8, 0.4, 0.2, so it
  // gets going in the end. The speed is tested first, so moving vehicles draw no number here.
  if (v == 0 && engine.PTrue(stay_prop)) {
    stay_prop /= 2;
    action.A = 0;
    return action;
  }

  const map::Lane* lane = rt.Lane;
  action.Update(PolicyCarFollow(lane, envs.cur.ahead));
  action.Update(PolicyLaneMerge(lane));
  action.Update(PolicyLaneSplit(lane));
  // In a platoon the vehicle relies on its leader and does not look at lights and closed lanes
  // itself.
  if (!platoon) action.Update(PolicyLane(envs.cur));

  // The vehicle occupies both lanes while it changes, so the leader and the lights of the shadow
  // lane bind it as well.
  if (in_lc_ && envs.has_shadow) {
    if (envs.shadow.ahead.exists) {
      action.Update(PolicyCarFollow(envs.shadow.lane, envs.shadow.ahead));
    }
    if (!platoon) action.Update(PolicyLane(envs.shadow));
  }
  // A change is planned only on a road and while none is under way. `envs` is passed to be
  // modified, as the side lanes are completed on demand.
  if (!in_lc_ && !lane->InJunction()) {
    action.Update(PlanLaneChange(envs.cur, !platoon, envs));
  }
  // The steering angle falls with speed: 22 degrees at 10 m/s, and 5 degrees from 31.25 m/s on,
  // converted to radians.
  if (in_lc_) action.LCPhi = std::numbers::pi * std::max(30 - 0.8 * v, 5.0) / 180;
  return Finish(action);
}

DriveAction VehicleController::Finish(DriveAction action) {
  // Also brings an infinite proposal back into the vehicle's range before noise is added.
  if (action.A < max_braking_a) {
    action.A = max_braking_a;
  } else {
    action.A = std::min(max_a, action.A);
  }

  const core::VehOptions& options = core::GetOptions().veh;
  // Drawn even when the noise is not used below, so each call takes the same draw from the
  // person's engine.
  const double noise = Clamp(0.5 * self->engine().NormFloat64(), -1, 1);
  if (std::abs(action.A) >= options.zero_a_threshold) {
    const double noisy = action.A + options.max_noise_a * noise;
    // Noise must not turn braking into accelerating or the reverse: 0.2 with a noise of -0.3 would
    // become -0.1 and so stays 0.2.
    if (noisy * action.A > 0) action.A = noisy;
  }
  // Once the vehicle accelerates, the halved chance to hesitate is restored for its next stop.
  if (action.A > 0) stay_prop = options.init_stay_prop;
  return action;
}

}  // namespace veloria::person
