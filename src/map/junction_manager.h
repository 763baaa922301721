#ifndef VELORIA_MAP_JUNCTION_MANAGER_H_
#define VELORIA_MAP_JUNCTION_MANAGER_H_

// Builds every junction of the map each day (after lanes and roads), runs
// the signal controllers each step and produces the traffic-light rows of
// the per-step outputs.
//
// Each step, `Prepare` (after the lanes' prepare) has every controller write
// its lights, and `Update` advances the controllers beside the persons. Both
// walk only the junctions that have a controller.

#include <google/protobuf/repeated_ptr_field.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include "base/result.h"
#include "city/map/v2/map.pb.h"
#include "core/task_context.h"
#include "map/entity_store.h"
#include "map/junction.h"
#include "map/output_rows.h"

namespace veloria::map {

class Lane;
class LaneManager;
class RoadManager;

// The traffic-light part of the common per-step output.
struct JunctionCommonOutput {
  std::vector<TrafficLightRow> rows;
  // Junctions whose controller is not ok, in record order. A junction
  // without any signal is not faulty and is not listed.
  BadTrafficLightsRow bad;
};

class JunctionManager {
 public:
  explicit JunctionManager(const core::ITaskContext* ctx) : ctx_(ctx) {}

  // Builds the junctions of `records` (in parallel, record order) with the
  // process options; stops the process on a map they cannot be built from.
  void Init(const google::protobuf::RepeatedPtrField<city::map::v2::Junction>& records,
            const LaneManager& lanes, const RoadManager& roads);
  // The same with explicit settings.
  void Init(const google::protobuf::RepeatedPtrField<city::map::v2::Junction>& records,
            const LaneManager& lanes, const RoadManager& roads, const Junction::Settings& settings);

  // Stops the process with "no id %d in junction data" for an unknown id.
  Junction* Get(int32_t id) const;
  Result<Junction*> GetOrError(int32_t id) const;
  std::span<Junction> Junctions() const { return junctions_.all(); }
  // The lanes of all junctions, junction by junction in record order.
  const std::vector<Lane*>& LanesInJunction() const { return lanes_in_junction_; }

  // The signals' prepare runs by the lanes' parts (`LaneManager::SetPartCuts`):
  // each signal on the thread of its junction's lanes, which it writes.
  void Prepare();
  void Update(double dt);
  // Whether a step has anything to do: no junction has a signal.
  bool Empty() const { return controllers_.empty(); }

  // Rows of the junction lanes inside the microscopic range (in the order
  // of `LanesInJunction`), and the faulty signals, counted in `stat`.
  JunctionCommonOutput ToCommonOutput(StatRow& stat) const;
  std::vector<TrafficLightRow> ToSimpleOutput() const;
  // The features of every junction lane, junction by junction.
  nlohmann::json ToGeoJSON() const;

 private:
  const core::ITaskContext* ctx_;
  EntityStore<Junction> junctions_;
  std::vector<Lane*> lanes_in_junction_;
  std::vector<Lane*> lanes_in_microscopic_range_;
  // Sorted by `controller_ranks_`: the least work rank of each one's
  // junction lanes.
  std::vector<TrafficLight*> controllers_;
  std::vector<uint32_t> controller_ranks_;
  const LaneManager* lanes_ = nullptr;
  std::vector<size_t> part_cuts_;  // of `controllers_`, reused
};

}  // namespace veloria::map

#endif  // VELORIA_MAP_JUNCTION_MANAGER_H_
