#ifndef VELORIA_MAP_ROAD_MANAGER_H_
#define VELORIA_MAP_ROAD_MANAGER_H_

// Builds every road of the map each day, links the roads to their junctions
// once those exist, and produces the road rows of the per-step outputs and
// the road statistics. Roads have no per-step work of their own.

#include <google/protobuf/repeated_ptr_field.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include "base/result.h"
#include "city/map/v2/map.pb.h"
#include "core/task_context.h"
#include "map/entity_store.h"
#include "map/output_rows.h"
#include "map/road.h"
#include "roadstatistics/v1/roadstatistics.pb.h"

namespace veloria::map {

class LaneManager;

// The road part of the common per-step output.
struct RoadCommonOutput {
  std::vector<CommonRoadRow> rows;  // record order
  RestrictedRoadsRow restricted;
};

class RoadManager {
 public:
  // Roads handled as one task of the common output.
  static constexpr size_t kCommonOutputBlock = 128;

  explicit RoadManager(const core::ITaskContext* ctx) : ctx_(ctx) {}

  // Builds the roads of `records` (in parallel, record order) on the lanes
  // of `lanes`; stops the process on a map the roads cannot be built from.
  void Init(const google::protobuf::RepeatedPtrField<city::map::v2::Road>& records,
            const LaneManager& lanes);
  // Links every road to its junctions; after the junctions are built.
  void InitAfterJunction();

  // Stops the process with "no id %d in road data" for an unknown id.
  Road* Get(int32_t id) const;
  Result<Road*> GetOrError(int32_t id) const;
  std::span<Road> Roads() const { return roads_.all(); }
  // Roads have no per-step work.
  bool Empty() const { return true; }

  // One row per road in record order, with the level counters and the mean
  // level written into `stat`.
  RoadCommonOutput ToCommonOutput(StatRow& stat) const;
  // One row per road whose speed limit is at least `road_status_v_min`, in
  // no fixed order.
  std::vector<SimpleRoadRow> ToSimpleOutput(double road_status_v_min) const;
  // The middle driving lane's feature of every road with a speed limit of at
  // least 16 m/s, carrying the road id; in no fixed order.
  nlohmann::json ToGeoJSON() const;
  roadstatistics::v1::RoadStatistics DumpStat() const;

 private:
  const core::ITaskContext* ctx_;
  EntityStore<Road> roads_;
};

}  // namespace veloria::map

#endif  // VELORIA_MAP_ROAD_MANAGER_H_
