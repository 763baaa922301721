/*
 * Plays a signal program phase by phase in a loop and gives each lane its light with the seconds
 * until that light changes. Set, Unset and SetPhase leave the running state alone and store a
 * pending change under the mutex. Update takes that change over, rebuilds the tables if the
 * program is another one, and moves the clock. Prepare copies the running state to the snapshot
 * behind the getters and writes the lanes, so a change shows after the next Update and Prepare.
 */
#include "map/fixed_traffic_light.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <utility>

#include "map/lane.h"

namespace veloria::map {

namespace {

using city::map::v2::LightState;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

bool ValidLightState(int state) {
  return state >= city::map::v2::LIGHT_STATE_UNSPECIFIED &&
         state <= city::map::v2::LIGHT_STATE_YELLOW;
}

}  // namespace

FixedTrafficLight::FixedTrafficLight(int32_t junction_id, std::vector<Lane*> lanes)
    : junction_id_(junction_id), lanes_(std::move(lanes)) {}

Result<void> FixedTrafficLight::Set(const city::map::v2::TrafficLight& program) {
  if (program.junction_id() != junction_id_) {
    return Error{fmt::format("set junction {} with wrong traffic light id {}", junction_id_,
                             program.junction_id())};
  }
  if (lanes_.empty()) return Error{fmt::format("no lane data in junction {}", junction_id_)};
  if (program.phases_size() == 0) return Error{"set with empty traffic light"};
  for (const city::map::v2::Phase& phase : program.phases()) {
    if (static_cast<size_t>(phase.states_size()) != lanes_.size()) {
      return Error{fmt::format("number of lanes {} and traffic light states {} does not match",
                               lanes_.size(), phase.states_size())};
    }
  }
  double total = 0;
  for (int k = 0; k < program.phases_size(); ++k) {
    const city::map::v2::Phase& phase = program.phases(k);
    const double duration = phase.duration();
    // NaN compares false with everything, so only the finite check catches it. Zero is allowed:
    // Update steps over such a phase.
    if (!std::isfinite(duration) || duration < 0) {
      return Error{fmt::format("phase {} of traffic light has bad duration {}", k, duration)};
    }
    total += duration;
    for (int state : phase.states()) {
      if (!ValidLightState(state)) {
        return Error{fmt::format("phase {} of traffic light has bad light state {}", k, state)};
      }
    }
  }
  // The program advances phase by phase until time is left; without any
  // positive duration it would never stop.
  if (!(total > 0)) return Error{"traffic light phases have no positive duration"};

  const int32_t n = program.phases_size();
  Runtime change;
  // The start phase depends on the id, and the second modulo keeps it in range for negative ids:
  // with 3 phases, id 7 gives 1 and id -1 gives (-1 + 3) % 3 = 2.
  change.step = ((junction_id_ % n) + n) % n;
  change.remaining = program.phases(change.step).duration();
  // The copy is a new object even for equal content, so Update sees another program and rebuilds
  // the tables.
  change.program = std::make_shared<const city::map::v2::TrafficLight>(program);
  std::lock_guard lock(buffer_mutex_);
  buffer_ = std::move(change);
  has_buffer_.store(true, std::memory_order_release);
  return {};
}

void FixedTrafficLight::Unset() {
  std::lock_guard lock(buffer_mutex_);
  // A pending Runtime with a null program means stop; an empty buffer_ means no change is waiting.
  buffer_ = Runtime{};
  has_buffer_.store(true, std::memory_order_release);
}

Result<void> FixedTrafficLight::SetPhase(int32_t index, double remaining) {
  if (!(remaining >= 0)) return Error{"invalid remaining time"};
  std::lock_guard lock(buffer_mutex_);
  // A pending program comes first, so Set followed at once by SetPhase jumps within the new
  // program.
  const Program& program = buffer_ ? buffer_->program : runtime_.program;
  if (program == nullptr) return {};  // nothing runs: nothing to jump in
  if (index < 0 || index >= program->phases_size()) {
    return Error{fmt::format("phase index {} out of range [0, {})", index, program->phases_size())};
  }
  if (buffer_) {
    buffer_->step = index;
    buffer_->remaining = remaining;
  } else {
    // Sharing the running program's pointer lets Update keep its tables.
    buffer_ = Runtime{runtime_.program, index, remaining};
  }
  has_buffer_.store(true, std::memory_order_release);
  return {};
}

void FixedTrafficLight::BuildTables() {
  const city::map::v2::TrafficLight& program = *runtime_.program;
  const size_t n = program.phases_size();
  const size_t m = lanes_.size();
  durations_.resize(n);
  states_.resize(n * m);
  time_before_change_.resize(n * m);
  for (size_t k = 0; k < n; ++k) {
    durations_[k] = program.phases(k).duration();
    for (size_t i = 0; i < m; ++i) {
      states_[k * m + i] = static_cast<LightState>(program.phases(k).states(i));
    }
  }
  for (size_t i = 0; i < m; ++i) {
    auto s = [&](size_t k) { return states_[k * m + i]; };
    auto t = [&](size_t k) -> double& { return time_before_change_[k * m + i]; };
    bool constant = true;
    for (size_t k = 1; k < n; ++k) constant = constant && s(k) == s(0);
    // A single phase lands here too, as the loop above has nothing to compare.
    if (constant) {
      for (size_t k = 0; k < n; ++k) t(k) = kInfinity;
      continue;
    }
    t(n - 1) = 0;
    for (size_t k = n - 1; k-- > 0;) t(k) = s(k) == s(k + 1) ? durations_[k + 1] + t(k + 1) : 0;
    // The state that ends the cycle goes on into the next one. Stops before
    // phase 0, since some phase differs from it.
    const double wrap = durations_[0] + t(0);
    // Durations 10, 5, 20 with states green, red, green: t(0) is 0, so wrap is 10 and the last
    // phase gets 0 + 10, while red at phase 1 ends the loop.
    for (size_t k = n - 1; k > 0 && s(k) == s(0); --k) t(k) += wrap;
  }
}

void FixedTrafficLight::Update(double dt) {
  if (has_buffer_.load(std::memory_order_acquire)) {
    std::lock_guard lock(buffer_mutex_);
    if (buffer_) {
      const bool same_program = buffer_->program == runtime_.program;
      runtime_ = std::move(*buffer_);
      buffer_.reset();
      if (runtime_.program != nullptr && !same_program) BuildTables();
    }
    // Cleared under the mutex that writers hold when they set it, so no change can slip in between
    // and be lost.
    has_buffer_.store(false, std::memory_order_relaxed);
  }
  if (runtime_.program == nullptr || !ok_) return;
  const int32_t n = static_cast<int32_t>(durations_.size());
  runtime_.remaining -= dt;
  // Ends: the durations sum to a positive time (checked by Set).
  while (runtime_.remaining <= 0) {
    // The overshoot carries over: 1 second left, dt 3 and a next phase of 5 leave 5 - 2 = 3.
    runtime_.step = (runtime_.step + 1) % n;
    runtime_.remaining += durations_[runtime_.step];
  }
}

void FixedTrafficLight::Prepare() {
  // ok_ changes only here, so a SetOk call made later in the step waits for the next Prepare.
  ok_ = ok_buffer_.load(std::memory_order_relaxed);
  if (snapshot_.program != runtime_.program) snapshot_.program = runtime_.program;
  snapshot_.step = runtime_.step;
  snapshot_.remaining = runtime_.remaining;
  if (snapshot_.program == nullptr || !ok_) {
    for (Lane* lane : lanes_) lane->SetLight(city::map::v2::LIGHT_STATE_GREEN, kInfinity);
    return;
  }
  const size_t m = lanes_.size();
  const size_t base = static_cast<size_t>(snapshot_.step) * m;
  for (size_t i = 0; i < m; ++i) {
    lanes_[i]->SetLight(states_[base + i], snapshot_.remaining + time_before_change_[base + i]);
  }
}

}  // namespace veloria::map
