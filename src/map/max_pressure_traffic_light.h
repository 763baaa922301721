#ifndef VELORIA_MAP_MAX_PRESSURE_TRAFFIC_LIGHT_H_
#define VELORIA_MAP_MAX_PRESSURE_TRAFFIC_LIGHT_H_

// An adaptive controller: whenever its phase time ends it picks the
// candidate phase with the highest pressure (the sum of the pressures of the
// lanes the phase shows green). A phase may hold for `mp_max_repeat_count`
// phase times in a row; then the second best takes over. A switch passes
// through up to three intervals: pedestrian clearance (crosswalks about to
// close show yellow, everything else keeps its light), yellow (every lane
// about to turn red shows yellow) and all-red (vehicle movements about to
// turn green wait in red).
//
// The per-step work allocates nothing: the pressure scratch, the heap and the
// three interval light lists are sized at construction.

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "city/map/v2/light.pb.h"
#include "core/options.h"
#include "geometry/priority_queue.h"
#include "map/traffic_light.h"

namespace veloria::map {

class Lane;

class MaxPressureTrafficLight final : public TrafficLight {
 public:
  using Phase = std::vector<city::map::v2::LightState>;

  // `lanes` are the junction's lanes in its lane id order; every phase holds
  // one state per lane. With at most one phase every lane stays green.
  MaxPressureTrafficLight(int32_t junction_id, std::vector<Lane*> lanes,
                          const std::vector<Phase>& phases, const core::TlOptions& options);

  const city::map::v2::TrafficLight* Get() const override { return nullptr; }
  int32_t Step() const override { return -1; }
  double RemainingTime() const override { return snapshot_remaining_; }
  bool Ok() const override { return ok_; }
  void SetOk(bool ok) override { ok_buffer_.store(ok, std::memory_order_relaxed); }

  // Refused: the controller chooses its phases itself.
  Result<void> Set(const city::map::v2::TrafficLight& program) override;
  void Unset() override {}
  Result<void> SetPhase(int32_t, double) override { return {}; }

  void Prepare() override;
  void Update(double dt) override;

  // The phase in force (or that a running switch leads to, once it ends).
  int32_t PhaseIndex() const { return index_; }
  bool InTransition() const { return queue_size_ > 0; }

 private:
  const city::map::v2::LightState* PhaseStates(int32_t phase) const {
    return phases_.data() + static_cast<size_t>(phase) * lanes_.size();
  }
  // Picks the phase for the next phase time.
  void Decide();
  void StartTransition(int32_t next);

  int32_t junction_id_;
  std::vector<Lane*> lanes_;
  std::vector<city::map::v2::LightState> phases_;  // [phase * lanes + lane]
  int32_t num_phases_;
  double yellow_time_;
  double pedestrian_clear_time_;
  double all_red_time_;
  double phase_time_;
  int64_t max_repeat_count_;

  double snapshot_remaining_ = 0;
  int32_t index_ = 0;
  int64_t repeat_count_ = 0;
  double remaining_ = 0;
  // The intervals of a running switch: queue_[queue_head_ ..] name lists of
  // interval_lights_ with their durations.
  std::array<std::vector<city::map::v2::LightState>, 3> interval_lights_;
  std::array<int, 3> queue_lists_{};
  std::array<double, 3> queue_times_{};
  int queue_head_ = 0;
  int queue_size_ = 0;
  int32_t next_index_ = 0;

  std::vector<double> lane_pressures_;
  container::PriorityQueue<int32_t> heap_;

  bool ok_ = true;
  std::atomic<bool> ok_buffer_{true};
};

}  // namespace veloria::map

#endif  // VELORIA_MAP_MAX_PRESSURE_TRAFFIC_LIGHT_H_
