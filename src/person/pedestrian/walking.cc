#include "person/pedestrian/walking.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/log.h"
#include "core/options.h"
#include "map/junction.h"
#include "map/lane.h"
#include "person/pedestrian/walking_agents.h"
#include "person/person.h"

namespace veloria::person {
namespace {

const Logger& Log() {
  static const Logger* logger = new Logger("person");
  return *logger;
}

// How far from a crossing's ends a walker counts as out on it, metres.
constexpr double kCrossingEnd = 0.5;

// The heading of a walker at `s` on `lane`.
double WalkingHeading(const map::Lane& lane, double s, bool forward) {
  const double heading = lane.GetDirectionByS(s).Direction;
  return forward ? heading : heading + std::numbers::pi;
}

void WriteWalkTripLifetime(const Person& person) {
  ITripLog* log = person.world()->trip_log;
  if (log == nullptr) return;
  TripLifetime row;
  row.id = person.ID();
  row.start_time = person.pedestrian.TripStartTime;
  row.end_time = person.world()->now();
  row.distance = person.pedestrian.TripDistance;
  row.mode = "walk";
  log->Write(row);
}

// The end of the leg: on the route's end, off the lists, the trip row.
bool FinishWalk(Person& person) {
  PersonState& rt = person.runtime;
  const PedestrianRoute& route = person.route().Pedestrian();
  LeaveWalkingLane(person);
  rt.Lane = route.Last()->Lane;
  rt.S = std::clamp(route.End().S, 0.0, rt.Lane->Length());
  rt.XYZ = rt.Lane->GetPositionByS(rt.S);
  rt.V = 0;
  rt.Pitch = 0;
  person.pedestrian.Velocity = {};
  WriteWalkTripLifetime(person);
  return true;
}

// In a junction, with collision avoidance: a walker standing on a driving
// lane's path blocks that lane at the foot of its position. A walker out on
// a crossing that is open blocks every lane whose path (half the lane's
// width, plus its own radius) it stands on: within twice its radius of the
// center line only, a walker a metre beside it, in front of a vehicle's
// wing, went unreported and was driven through. A walker waiting at the
// crossing's ends, or on a crossing that is closed, blocks only the lanes
// it stands right on (twice its radius): waiting walkers at a corner would
// otherwise hold up the turns past it for the whole red phase.
void ReportBlocking(const Person& person, const map::Lane& lane) {
  const map::Junction* junction = lane.ParentJunction();
  if (junction == nullptr) return;
  const double radius = core::GetOptions().orca.ped_radius;
  const geometry::Point& p = person.runtime.XYZ;
  const double s_on = person.runtime.S;
  const bool out_on_crossing =
      !lane.IsNoEntry() && s_on > kCrossingEnd && s_on < lane.Length() - kCrossingEnd;
  for (map::Lane* driving : junction->Lanes()) {
    if (driving->Type() != city::map::v2::LANE_TYPE_DRIVING) continue;
    const double reach =
        out_on_crossing ? std::max(2 * radius, 0.5 * driving->Width() + radius) : 2 * radius;
    const double s = driving->ProjectToLane(p);
    if (driving->GetPositionByS(s).Sub(p).Length() < reach) {
      driving->AddBlockingPedestrian(map::Obstacle{s});
    }
  }
}

// After a move that did not end the leg: the list entry follows the walker
// to its new lane, and a walker in a junction reports the lanes it blocks.
void AfterMove(Person& person, map::Lane* published_lane) {
  PersonState& rt = person.runtime;
  rt.Pitch = 0;
  if (rt.Lane != published_lane) {
    Pedestrian& walker = person.pedestrian;
    if (walker.Node().Parent() != nullptr) published_lane->RemovePedestrian(&walker.Node());
    walker.CurrentNode ^= 1;
    walker.Node().S = rt.S;
    rt.Lane->AddPedestrian(&walker.Node());
  }
  if (person.world()->ctx->runtime_config().C.enable_collision_avoidance && rt.Lane->InJunction()) {
    ReportBlocking(person, *rt.Lane);
  }
}

// Without collision avoidance: along the center line.
bool WalkAlongLane(Person& person, double dt) {
  PersonState& rt = person.runtime;
  Pedestrian& walker = person.pedestrian;
  PedestrianRoute& route = person.route().Pedestrian();
  map::Lane* const published_lane = rt.Lane;
  map::Lane* lane = rt.Lane;
  const double v = lane->IsNoEntry() ? 2 * walker.WalkingSpeed : walker.WalkingSpeed;
  bool forward = route.Current()->IsForward();
  double s = forward ? rt.S + v * dt : rt.S - v * dt;
  const int start_index = route.Index();
  while (s < 0 || s > lane->Length()) {
    // A closed crossing ahead: wait at the end of this lane. The route
    // stays where it was, with the position, so that the two agree.
    const PedestrianSegment* next = route.Next();
    if (next != nullptr && next->Lane->IsNoEntry()) {
      route.SetIndex(start_index);
      rt.V = 0;
      walker.Velocity = {};
      return false;
    }
    if (!route.Step()) break;  // the last segment: s stays beyond its end
    s = s < 0 ? -s : s - lane->Length();
    lane = route.Current()->Lane;
    forward = route.Current()->IsForward();
    if (!forward) s = lane->Length() - s;
  }
  walker.TripDistance += v * dt;
  if (route.AtLast()) {
    const double end = route.End().S;
    if (forward ? s >= end : s <= end) return FinishWalk(person);
  }
  s = std::clamp(s, 0.0, lane->Length());
  // Drawn with the heading and width of before the move.
  rt.XYZ = AddPedestrianXYZOffset(person, lane->GetPositionByS(s), rt.Direction,
                                  published_lane->Width());
  rt.V = v;
  rt.IsForward = forward;
  rt.Lane = lane;
  rt.S = s;
  rt.Direction = WalkingHeading(*lane, s, forward);
  walker.Velocity = {v * std::cos(rt.Direction), v * std::sin(rt.Direction), 0};
  AfterMove(person, published_lane);
  return false;
}

// With collision avoidance: with the velocity chosen for this step.
bool WalkWithVelocity(Person& person, const geometry::Point& velocity, double dt) {
  PersonState& rt = person.runtime;
  Pedestrian& walker = person.pedestrian;
  PedestrianRoute& route = person.route().Pedestrian();
  map::Lane* const published_lane = rt.Lane;
  const double speed = std::hypot(velocity.X, velocity.Y);
  walker.TripDistance += speed * dt;
  geometry::Point position = rt.XYZ;
  position.X += velocity.X * dt;
  position.Y += velocity.Y * dt;

  map::Lane* lane = rt.Lane;
  bool forward = route.Current()->IsForward();
  double s = lane->ProjectToLane(position);
  const double threshold = PedestrianEndThreshold(person);
  const bool reached_end = forward ? lane->Length() - (1 + threshold) < s : s < 1 + threshold;
  if (reached_end) {
    if (!route.Step()) return FinishWalk(person);
    lane = route.Current()->Lane;
    forward = route.Current()->IsForward();
    s = lane->ProjectToLane(position);
  }
  if (route.AtLast()) {
    const double end = route.End().S;
    if (forward ? s >= end : s <= end) return FinishWalk(person);
  }
  const geometry::Point on_lane = lane->GetPositionByS(s);
  if (lane->InRoad()) {
    // A walker that strayed from a road's walking lane is pulled back onto it.
    const double half_width = 0.5 * lane->Width();
    const double distance = std::hypot(position.X - on_lane.X, position.Y - on_lane.Y);
    if (distance > half_width) {
      const double k = half_width / distance;
      position.X = k * position.X + (1 - k) * on_lane.X;
      position.Y = k * position.Y + (1 - k) * on_lane.Y;
    }
  }
  position.Z = on_lane.Z;
  rt.XYZ = position;
  rt.V = speed;
  rt.IsForward = forward;
  rt.Lane = lane;
  rt.S = s;
  if (speed * speed > 0.25) rt.Direction = std::atan2(velocity.Y, velocity.X);
  walker.Velocity = {velocity.X, velocity.Y, 0};
  AfterMove(person, published_lane);
  return false;
}

}  // namespace

double PedestrianEndThreshold(const Person& person) {
  const core::OrcaOptions& orca = core::GetOptions().orca;
  const PedestrianSegment* next = person.route().Pedestrian().Next();
  if (next == nullptr) return orca.ped_should_next_length;
  return std::max(orca.ped_should_next_ratio * next->Lane->Width(), orca.ped_should_next_length);
}

bool UpdatePedestrian(Person& person, double dt) {
  PersonState& rt = person.runtime;
  const PedestrianRoute& route = person.route().Pedestrian();
  if (rt.Lane == nullptr || route.Current() == nullptr) {
    // A walk without segments is refused when the route is taken; a walker
    // here has lost its route, and ends the leg where it stands.
    Log().Error("person {} walks without a route ({}); the walk ends here", person.ID(),
                route.String());
    LeaveWalkingLane(person);
    rt.V = 0;
    WriteWalkTripLifetime(person);
    return true;
  }
  std::optional<geometry::Point> velocity;
  velocity.swap(person.pedestrian.OrcaV);
  return velocity ? WalkWithVelocity(person, *velocity, dt) : WalkAlongLane(person, dt);
}

void EnterWalkingLane(Person& person) {
  Pedestrian& walker = person.pedestrian;
  // The node not used last: the other may still wait for its removal.
  walker.CurrentNode ^= 1;
  walker.Node().S = person.runtime.S;
  walker.Velocity = {};
  walker.OrcaV.reset();
  if (person.world()->ctx->runtime_config().C.enable_collision_avoidance) {
    walker.Radius = WalkingRadius(person);
  }
  person.runtime.Lane->AddPedestrian(&walker.Node());
}

void LeaveWalkingLane(Person& person) {
  map::PedestrianNode& node = person.pedestrian.Node();
  if (node.Parent() == nullptr) return;
  // The list the node is linked into is the published lane's.
  map::Lane* lane = person.snapshot.Lane;
  if (lane == nullptr || &lane->Pedestrians() != node.Parent()) lane = person.runtime.Lane;
  lane->RemovePedestrian(&node);
}

geometry::Point AddPedestrianXYZOffset(const Person& person, const geometry::Point& point,
                                       double heading, double width) {
  geometry::Point p = point;
  p.MoveDirection2D(heading, person.pedestrian.HorizontalOffset);
  const double offset =
      std::min(std::max(person.pedestrian.VerticalOffsetRate * width * 0.5, 0.25), width * 0.5);
  p.MoveDirection2D(heading - std::numbers::pi / 2, offset);
  return p;
}

geometry::Point PredictPedestrianXYZInCurLane(const Person& person, double ds) {
  const PersonState& snap = person.snapshot;
  if (snap.Lane == nullptr) return snap.XYZ;
  const double s =
      std::clamp(snap.IsForward ? snap.S + ds : snap.S - ds, 0.0, snap.Lane->Length());
  return AddPedestrianXYZOffset(person, snap.Lane->GetPositionByS(s), snap.Direction,
                                snap.Lane->Width());
}

}  // namespace veloria::person
