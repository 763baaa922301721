#ifndef VELORIA_MAP_FIXED_TRAFFIC_LIGHT_H_
#define VELORIA_MAP_FIXED_TRAFFIC_LIGHT_H_

// A fixed-time controller: it plays a signal program cyclically.
//
// Each lane reports, with its light, the seconds until that light changes:
// the rest of the current phase plus the following phases that show the lane
// the same state (`time_before_change_`, built once per program). A lane
// whose state never changes reports +infinity.
//
// A program is checked when it is set: besides the junction, the lanes and
// the states, every duration must be finite and non-negative and their sum
// positive, so that advancing the program always ends; a phase jump must
// name a phase of the program. Bad input is refused with an error and the
// running program goes on.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "map/traffic_light.h"

namespace veloria::map {

class Lane;

class FixedTrafficLight final : public TrafficLight {
 public:
  // `lanes` are the junction's lanes in its lane id order.
  FixedTrafficLight(int32_t junction_id, std::vector<Lane*> lanes);

  const city::map::v2::TrafficLight* Get() const override { return snapshot_.program.get(); }
  int32_t Step() const override { return snapshot_.step; }
  double RemainingTime() const override { return snapshot_.remaining; }
  bool Ok() const override { return ok_; }
  void SetOk(bool ok) override { ok_buffer_.store(ok, std::memory_order_relaxed); }

  Result<void> Set(const city::map::v2::TrafficLight& program) override;
  void Unset() override;
  Result<void> SetPhase(int32_t index, double remaining) override;

  void Prepare() override;
  void Update(double dt) override;

 private:
  using Program = std::shared_ptr<const city::map::v2::TrafficLight>;

  struct Runtime {
    Program program;  // null: no program, every lane green
    int32_t step = 0;
    double remaining = 0;
  };

  void Buffer(Runtime change);  // holds buffer_mutex_
  // Fills the tables below from runtime_.program.
  void BuildTables();

  int32_t junction_id_;
  std::vector<Lane*> lanes_;

  // Of the running program, indexed [phase * lanes + lane].
  std::vector<city::map::v2::LightState> states_;
  std::vector<double> durations_;
  std::vector<double> time_before_change_;

  Runtime snapshot_;
  Runtime runtime_;
  // A pending change from the service; runtime_.program changes only under
  // the mutex, so the service may read it there.
  std::mutex buffer_mutex_;
  std::optional<Runtime> buffer_;
  std::atomic<bool> has_buffer_{false};
  bool ok_ = true;
  std::atomic<bool> ok_buffer_{true};
};

}  // namespace veloria::map

#endif  // VELORIA_MAP_FIXED_TRAFFIC_LIGHT_H_
