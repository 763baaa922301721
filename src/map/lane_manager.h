#ifndef VELORIA_MAP_LANE_MANAGER_H_
#define VELORIA_MAP_LANE_MANAGER_H_

// Builds every lane of the map each day and runs their per-step work in
// parallel: `Prepare` (buffers, vehicle keys and list order) in the prepare
// phase, `Update` (counters and smoothed speeds) in the update phase. The
// update reads only what the last prepare published and writes only what
// the next one publishes, so its work is done at the start of that
// prepare's visit of each lane: one pass over the lanes per step, each lane
// on the thread of its part (`SetPartCuts`).

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "city/map/v2/map.pb.h"
#include "core/task_context.h"
#include "lanestatistics/v1/lanestatistics.pb.h"
#include "map/entity_store.h"
#include "map/lane.h"

namespace veloria::map {

class LaneManager {
 public:
  explicit LaneManager(const core::ITaskContext* ctx) : ctx_(ctx) {}

  // Builds and links the lanes of `records` (in parallel, record order);
  // stops the process on a map the lanes cannot be built from: a lane id
  // used twice, a reference to a missing lane, a bad type or center line.
  void Init(const google::protobuf::RepeatedPtrField<city::map::v2::Lane>& records);

  // Stops the process with "no id %d in lane data" for an unknown id.
  Lane* Get(int32_t id) const;
  Result<Lane*> GetOrError(int32_t id) const;
  std::span<Lane> Lanes() const { return lanes_.all(); }

  // The lanes in the order of the Hilbert curve through their midpoints:
  // a run of ranks is one region of the map, with each junction's lanes
  // next to the roads around it. `WorkRank(i)` is lane i's place.
  uint32_t WorkRank(size_t lane_index) const { return rank_of_[lane_index]; }
  // Cuts of the ranks into one part per thread (see base/parallel_parts.h),
  // set by whoever cuts the drivers on them: the lanes' loops then run each
  // lane on the thread that runs its drivers. Fewer than two parts: the
  // loops run over the lane array in its order, in chunks.
  void SetPartCuts(std::span<const size_t> rank_cuts);
  std::span<const size_t> PartCuts() const { return part_cuts_; }

  void Prepare();
  void Update();
  // Whether a step has anything to do for the lanes.
  bool Empty() const { return lanes_.size() == 0; }

  // "avg v: %.2f", the mean published speed of the driving lanes.
  std::string Log() const;
  nlohmann::json ToGeoJSON() const;
  lanestatistics::v1::LaneStatistics DumpStat() const;

 private:
  const core::ITaskContext* ctx_;
  // Lane i keeps its per-step state in steps_[i]; the per-step loops run
  // over this compact array and visit a lane only when it has work.
  std::unique_ptr<LaneStepState[]> steps_;
  EntityStore<Lane> lanes_;
  std::vector<uint32_t> rank_of_;
  std::vector<uint32_t> by_rank_;
  std::vector<size_t> part_cuts_;
  // An update phase ran since the last prepare, with this smoothing factor.
  bool update_due_ = false;
  double update_k_ = 1;
  // Runs f(lane index) for every lane, by parts when cut.
  template <typename F>
  void ForEachLane(F&& f);
};

}  // namespace veloria::map

#endif  // VELORIA_MAP_LANE_MANAGER_H_
