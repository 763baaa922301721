#ifndef VELORIA_MAP_AOI_MANAGER_H_
#define VELORIA_MAP_AOI_MANAGER_H_

// Builds the map's AOIs each day (after the lanes and POIs) and applies
// their buffered membership changes in the prepare phase. AOIs have no
// update-phase work of their own.

#include <cstdint>
#include <span>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "city/map/v2/map.pb.h"
#include "core/task_context.h"
#include "map/aoi.h"
#include "map/entity_store.h"
#include "map/output_rows.h"

namespace veloria::map {

class LaneManager;
class PoiManager;

class AoiManager {
 public:
  explicit AoiManager(const core::ITaskContext* ctx) : ctx_(ctx) {}

  // Builds the AOIs in parallel, in record order, and registers them with
  // their lanes. Stops the process, naming the AOI, on a record without
  // positions, with an unknown lane or POI, with a gate but no position for
  // it, or with an id used twice. The records must outlive the day.
  void Init(const google::protobuf::RepeatedPtrField<city::map::v2::Aoi>& records,
            const PoiManager& pois, const LaneManager& lanes);

  // Stops the process with "no id %d in aoi data" for an unknown id.
  Aoi* Get(int32_t id) const;
  Result<Aoi*> GetOrError(int32_t id) const;
  std::span<Aoi> Aois() const { return aois_.all(); }

  // Prepare phase: applies every AOI's buffers (cheap for the many with
  // none).
  void Prepare();
  // Indoor sub-steps: publishes the crowd members' states.
  void PrepareCrowdSnapshot(bool should_clear);
  // AOIs change only through their buffers, so the update phase has nothing
  // to do for them.
  void Update(double /*dt*/) {}
  bool Empty() const { return aois_.size() == 0; }

  // Rows of the polygon AOIs, in record order.
  std::vector<CommonAoiRow> ToCommonOutput() const;
  std::vector<SimpleAoiRow> ToSimpleOutput() const;
  // One feature per polygon AOI, in record order.
  nlohmann::json ToGeoJSON() const;

 private:
  const core::ITaskContext* ctx_;
  EntityStore<Aoi> aois_;
};

}  // namespace veloria::map

#endif  // VELORIA_MAP_AOI_MANAGER_H_
