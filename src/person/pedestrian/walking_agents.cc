#include "person/pedestrian/walking_agents.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>
#include <string>

#include "base/log.h"
#include "core/options.h"
#include "map/lane.h"
#include "person/pedestrian/walking.h"
#include "person/person.h"

namespace veloria::person {
namespace {

const Logger& Log() {
  static const Logger* logger = new Logger("person");
  return *logger;
}

// The label `key` as a number, when the person has one that is.
void ReplaceByLabel(const Person& person, const char* key, double& value) {
  const auto& labels = person.Base().labels();
  auto it = labels.find(key);
  if (it == labels.end()) return;
  const std::string& text = it->second;
  double parsed = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(parsed) ||
      parsed <= 0) {
    Log().Error("Bad {} label {} for Person {}, err: not a positive number", key, text,
                person.ID());
    return;
  }
  value = parsed;
}

Vec2 ToVec(const geometry::Point& p) { return {p.X, p.Y}; }

// A jitter in [-0.25, 0.25).
double Jitter(Engine& engine) { return engine.Float64() * 0.5 - 0.25; }

}  // namespace

double WalkingRadius(const Person& person) {
  const core::OrcaOptions& orca = core::GetOptions().orca;
  const std::string& model = person.PedestrianModel();
  if (model.find('+') == std::string::npos) {
    double radius = orca.ped_radius;
    ReplaceByLabel(person, "orca.ped_radius", radius);
    return radius;
  }
  double radius = orca.two_ped_radius;
  if (Log().Enabled(LogLevel::kDebug)) {
    Log().Debug("Use orca.2ped_radius ({}) for Person {} with model={}", radius, person.ID(),
                model);
  }
  ReplaceByLabel(person, "orca.2ped_radius", radius);
  return radius;
}

OrcaAgent NewOrcaAgentByPedestrian(Person& person, const geometry::Point& target, double max_v) {
  // Four draws in order: two for the position, two for the target. Only
  // the target is jittered (to break the symmetry of walkers meeting
  // exactly head-on): a disc placed off the walker would keep the disc clear
  // of the others, not the walker, which then overlapped its neighbours by
  // up to the jitter.
  Engine& engine = person.engine();
  Jitter(engine);
  Jitter(engine);
  const double tx = Jitter(engine);
  const double ty = Jitter(engine);
  OrcaAgent agent;
  agent.r = person.pedestrian.Radius;
  agent.s = max_v;
  agent.owner = person.ID();
  agent.p = {person.runtime.XYZ.X, person.runtime.XYZ.Y};
  agent.v = ToVec(person.pedestrian.Velocity);
  const Vec2 to_target = Vec2{target.X + tx, target.Y + ty} - agent.p;
  const double distance = Length(to_target);
  agent.t = distance > 0 ? to_target * (max_v / distance) : Vec2{};
  return agent;
}

OrcaAgent BeforeOrcaUpdatePedestrian(Person& person) {
  const core::OrcaOptions& orca = core::GetOptions().orca;
  const PersonState& rt = person.runtime;  // equals the published state here
  const map::Lane& lane = *rt.Lane;
  const bool forward = person.route().Pedestrian().Current()->IsForward();
  const double length = lane.Length();
  const double width = lane.Width();
  const double s = lane.ProjectToLane(rt.XYZ);
  const double remaining = forward ? length - s : s;
  const double walking_v = person.pedestrian.WalkingSpeed;
  // Hurry across a crossing that is closed or closes before the walker is
  // over at its speed.
  const double time_left = lane.Light().second;
  const bool hurry = lane.IsNoEntry() || walking_v * time_left < remaining;
  // Not far onto it yet and not over in time even hurrying: back to where
  // it came from. (Turning back whenever its own speed falls short would
  // keep a slow walker off a crossing whose green is just too short for it
  // for ever.)
  const bool near_start =
      forward ? s < orca.ped_back_distance : s > length - orca.ped_back_distance;
  const bool back =
      near_start && (lane.IsNoEntry() || 2 * walking_v * time_left < remaining);
  const double threshold = PedestrianEndThreshold(person);
  const bool ahead = forward != back;
  const double target_s =
      std::clamp(ahead ? s + orca.ped_target_s_delta : s - orca.ped_target_s_delta, 0.0, length);
  const bool near_end = forward ? rt.S > length - threshold : rt.S < threshold;

  // Both points on the walker's side of the lane: a quarter of its width to
  // the right of the walking direction.
  auto on_side = [&](double at) {
    const double heading = lane.GetDirectionByS(at).Direction;
    geometry::Point p = lane.GetPositionByS(at);
    p.MoveDirection2D(forward ? heading - std::numbers::pi / 2 : heading + std::numbers::pi / 2,
                      0.25 * width);
    return p;
  };
  const geometry::Point on_line = lane.GetPositionByS(s);
  const geometry::Point a = on_side(s);
  geometry::Point b = on_side(target_s);
  const double strayed = std::hypot(rt.XYZ.X - on_line.X, rt.XYZ.Y - on_line.Y);
  if (!near_end && strayed > 0.25 * width) {
    // Strayed: aim partly back at its side of the lane.
    const double k = std::clamp((strayed - 0.25 * width) / (0.5 * width), 0.0, 0.5);
    b = a.Scale(k).Add(b.Scale(1 - k));
  }
  double max_v = walking_v;
  if (std::abs(target_s - s) < threshold) {
    max_v = 0.1 * walking_v;  // the target is the lane's end: approach it slowly
  } else if (hurry) {
    max_v = 2 * walking_v;
  }
  return NewOrcaAgentByPedestrian(person, b, max_v);
}

void NewOrcaAgentsByVehicle(const Person& person, std::vector<OrcaAgent>& out) {
  const PersonState& snap = person.snapshot;
  const double length = person.vehicle.Length;
  const double width = person.VehicleAttr().width();
  const double heading = snap.Direction;
  const Vec2 along{std::cos(heading), std::sin(heading)};
  // The published position is the front of the vehicle.
  const Vec2 centre = ToVec(snap.XYZ) - along * (length / 2);
  double radius = std::numbers::sqrt2 * width / 2;
  if (snap.V > kVehicleDiscSpeed) radius *= 1.5;
  auto disc = [&](Vec2 p) {
    OrcaAgent agent;
    agent.r = radius;
    agent.s = kVehicleDiscSpeed;
    agent.p = p;
    agent.owner = person.ID();
    agent.is_vehicle_disc = true;
    out.push_back(agent);
  };
  disc(centre);
  if (width <= 0) return;
  double d = width;
  for (; d < length / 2; d += width) {
    disc(centre + along * d);
    disc(centre - along * d);
  }
  if (d - length / 2 < width / 2) {
    disc(centre + along * (length / 2));
    disc(centre - along * (length / 2));
  }
}

}  // namespace veloria::person
