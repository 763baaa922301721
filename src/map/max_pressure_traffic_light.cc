/*
 * Runs a junction's signal by giving the next green to the phase whose green lanes have the most
 * pressure. Each update counts the current time down; at zero it moves to the next queued
 * interval, enters the chosen phase, or decides anew. A change of phase passes through a short
 * queue of clearance, yellow and all-red intervals, and the current phase index moves on only when
 * that queue ends. Prepare hands the resulting light and remaining time to the lanes.
 */
#include "map/max_pressure_traffic_light.h"

#include <limits>
#include <utility>

#include "base/log.h"
#include "base/panic.h"
#include "map/lane.h"

namespace veloria::map {

namespace {

using city::map::v2::LightState;

constexpr LightState kGreen = city::map::v2::LIGHT_STATE_GREEN;
constexpr LightState kRed = city::map::v2::LIGHT_STATE_RED;
constexpr LightState kYellow = city::map::v2::LIGHT_STATE_YELLOW;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Indices into interval_lights_.
constexpr int kClearance = 0;
constexpr int kYellowList = 1;
constexpr int kAllRed = 2;

const Logger& Log() {
  static const Logger* logger = new Logger("junction/tl");
  return *logger;
}

}  // namespace

MaxPressureTrafficLight::MaxPressureTrafficLight(int32_t junction_id, std::vector<Lane*> lanes,
                                                 const std::vector<Phase>& phases,
                                                 const core::TlOptions& options)
    : junction_id_(junction_id),
      lanes_(std::move(lanes)),
      num_phases_(static_cast<int32_t>(phases.size())),
      yellow_time_(options.mp_yellow_time),
      pedestrian_clear_time_(options.mp_pedestrian_clear_time),
      all_red_time_(options.mp_all_red_time),
      phase_time_(options.mp_phase_time),
      max_repeat_count_(options.mp_max_repeat_count) {
  phases_.reserve(phases.size() * lanes_.size());
  for (size_t p = 0; p < phases.size(); ++p) {
    // The phases are stored end to end, one state per lane, so a phase of another size would shift
    // all later ones. With 12 lanes, phase 2 starts at entry 24.
    if (phases[p].size() != lanes_.size()) {
      Panicf("junction {}: phase {} has {} light states for {} lanes", junction_id_, p,
             phases[p].size(), lanes_.size());
    }
    phases_.insert(phases_.end(), phases[p].begin(), phases[p].end());
  }
  for (auto& lights : interval_lights_) lights.resize(lanes_.size());
  lane_pressures_.resize(lanes_.size());
  // Grows the heap's storage once; popping keeps it.
  for (int32_t p = 0; p < num_phases_; ++p) heap_.Push(p, 0);
  while (!heap_.Empty()) heap_.HeapPop();
}

Result<void> MaxPressureTrafficLight::Set(const city::map::v2::TrafficLight&) {
  return Error{"mp: cannot set traffic light with traffic light algorithm"};
}

void MaxPressureTrafficLight::Prepare() {
  // The switch is taken over once per prepare, so the following update acts on the same value that
  // the lanes were shown.
  ok_ = ok_buffer_.load(std::memory_order_relaxed);
  snapshot_remaining_ = remaining_;
  const size_t m = lanes_.size();
  // With no phases to alternate, or the light switched off, all lanes stay green without a time
  // limit.
  if (num_phases_ <= 1 || !ok_) {
    for (Lane* lane : lanes_) lane->SetLight(kGreen, kInfinity);
    return;
  }
  if (queue_size_ > 0) {
    const auto& current = interval_lights_[queue_lists_[queue_head_]];
    const LightState* following = queue_size_ > 1
                                      ? interval_lights_[queue_lists_[queue_head_ + 1]].data()
                                      : PhaseStates(next_index_);
    for (size_t i = 0; i < m; ++i) {
      // A green that lasts through the switch lasts into the next phase.
      if (current[i] == kGreen && following[i] == kGreen) {
        // In the last interval, with 3 s left and a phase time of 15 s, such a lane is told 18 s.
        lanes_[i]->SetLight(kGreen, remaining_ + phase_time_);
      } else {
        lanes_[i]->SetLight(current[i], remaining_);
      }
    }
    return;
  }
  const LightState* states = PhaseStates(index_);
  for (size_t i = 0; i < m; ++i) lanes_[i]->SetLight(states[i], remaining_);
}

void MaxPressureTrafficLight::Update(double dt) {
  if (num_phases_ <= 1 || !ok_) return;
  remaining_ -= dt;
  if (remaining_ > 0) return;
  // The last interval has run out, so the chosen phase takes over. Times are added, not assigned,
  // to carry the overshoot: -0.5 s left plus 15 s gives 14.5 s.
  if (queue_size_ == 1) {
    index_ = next_index_;
    remaining_ += phase_time_;
    queue_size_ = 0;
    queue_head_ = 0;
  } else if (queue_size_ > 1) {
    ++queue_head_;
    --queue_size_;
    remaining_ += queue_times_[queue_head_];
  } else {
    Decide();
  }
  // An update makes at most one switch, so an interval shorter than the overshoot leaves the time
  // at or below zero, and the next update switches again.
  if (remaining_ <= 0) {
    Log().Warn("traffic light {} remaining time {:f} <= 0", junction_id_, remaining_);
  }
}

void MaxPressureTrafficLight::Decide() {
  const size_t m = lanes_.size();
  for (size_t i = 0; i < m; ++i) lane_pressures_[i] = lanes_[i]->GetPressure();
  for (int32_t p = 0; p < num_phases_; ++p) {
    const LightState* states = PhaseStates(p);
    double pressure = 0;
    for (size_t i = 0; i < m; ++i) {
      if (states[i] == kGreen) pressure += lane_pressures_[i];
    }
    // Negated so that more pressure gives a lower key: 12 becomes -12, below the -5 of a phase
    // with pressure 5.
    heap_.Push(p, -pressure);
  }
  heap_.Heapify();
  int32_t chosen = heap_.HeapPop().Value;
  if (chosen == index_) {
    // A transition sets the count to 1 for the phase's first run, so a limit of 3 allows two
    // extensions, three phase times in a row.
    if (repeat_count_ < max_repeat_count_) {
      remaining_ += phase_time_;
      ++repeat_count_;
    } else {
      // Each phase was pushed once and Update requires at least two, so this second pop finds a
      // different phase.
      chosen = heap_.HeapPop().Value;
    }
  }
  while (!heap_.Empty()) heap_.HeapPop();
  if (chosen != index_) StartTransition(chosen);
}

void MaxPressureTrafficLight::StartTransition(int32_t next) {
  next_index_ = next;
  repeat_count_ = 1;
  const LightState* current = PhaseStates(index_);
  const LightState* following = PhaseStates(next);
  auto& clearance = interval_lights_[kClearance];
  auto& yellow = interval_lights_[kYellowList];
  auto& all_red = interval_lights_[kAllRed];
  bool crosswalk_closes = false;
  bool vehicles_wait = false;
  for (size_t j = 0; j < lanes_.size(); ++j) {
    clearance[j] = current[j];
    yellow[j] = current[j];
    all_red[j] = following[j];
    const bool walking = lanes_[j]->IsWalkLane();
    // A vehicle lane losing its green shows green, yellow, red over the three lists. A crosswalk
    // shows yellow already in the clearance list, giving pedestrians longer to finish.
    if (current[j] == kGreen && following[j] == kRed) {
      yellow[j] = kYellow;
      if (walking) {
        clearance[j] = kYellow;
        crosswalk_closes = true;
      }
    }
    // Vehicles about to get green stay red through the all-red interval. Crosswalks are exempt and
    // turn green in it, since all_red holds their following state.
    if (current[j] == kRed && following[j] == kGreen && !walking) {
      all_red[j] = kRed;
      vehicles_wait = true;
    }
  }
  queue_head_ = 0;
  queue_size_ = 0;
  auto push = [&](int list, double time) {
    queue_lists_[queue_size_] = list;
    queue_times_[queue_size_] = time;
    ++queue_size_;
  };
  if (crosswalk_closes) push(kClearance, pedestrian_clear_time_);
  // The yellow interval is queued on every transition, so queue_times_[0] below is set even when
  // the other two are skipped.
  push(kYellowList, yellow_time_);
  if (vehicles_wait) push(kAllRed, all_red_time_);
  remaining_ += queue_times_[0];
}

}  // namespace veloria::map
