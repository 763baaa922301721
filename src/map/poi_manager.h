#ifndef VELORIA_MAP_POI_MANAGER_H_
#define VELORIA_MAP_POI_MANAGER_H_

// Builds the map's POIs each day; AOIs look theirs up by id while they are
// built. POIs have no per-step work.

#include <cstdint>
#include <span>

#include <google/protobuf/repeated_ptr_field.h>

#include "base/result.h"
#include "city/map/v2/map.pb.h"
#include "core/task_context.h"
#include "map/entity_store.h"
#include "map/poi.h"

namespace veloria::map {

class PoiManager {
 public:
  explicit PoiManager(const core::ITaskContext* ctx) : ctx_(ctx) {}

  // Builds the POIs in parallel, in record order; of two records with one id
  // the later is found by `Get`. The records must outlive the day.
  void Init(const google::protobuf::RepeatedPtrField<city::map::v2::Poi>& records);

  // Stops the process with "no id %d in poi data" for an unknown id.
  Poi* Get(int32_t id) const;
  Result<Poi*> GetOrError(int32_t id) const;
  std::span<Poi> Pois() const { return pois_.all(); }

 private:
  const core::ITaskContext* ctx_;
  EntityStore<Poi> pois_;
};

}  // namespace veloria::map

#endif  // VELORIA_MAP_POI_MANAGER_H_
