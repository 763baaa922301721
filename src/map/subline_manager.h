#ifndef VELORIA_MAP_SUBLINE_MANAGER_H_
#define VELORIA_MAP_SUBLINE_MANAGER_H_

// Builds the map's public-transport sublines each day, after the roads and
// AOIs, and records every subline's stop lane at each of its stations.
// Sublines have no per-step work.

#include <cstdint>
#include <span>

#include <google/protobuf/repeated_ptr_field.h>

#include "base/result.h"
#include "city/map/v2/map.pb.h"
#include "core/task_context.h"
#include "map/entity_store.h"
#include "map/subline.h"

namespace veloria::map {

class AoiManager;
class RoadManager;

class SublineManager {
 public:
  explicit SublineManager(const core::ITaskContext* ctx) : ctx_(ctx) {}

  // Builds the sublines in parallel, in record order (of two records with
  // one id the later is kept), then records their stop lanes at the
  // stations. Stops the process, naming the subline, on one that cannot be
  // resolved (see `Subline::Resolve`). The records must outlive the day.
  void Init(const google::protobuf::RepeatedPtrField<city::map::v2::PublicTransportSubline>& records,
            const RoadManager& roads, const AoiManager& aois);

  // Stops the process with "no id %d in Subline data" for an unknown id.
  Subline* Get(int32_t id) const;
  Result<Subline*> GetOrError(int32_t id) const;
  // Every built subline in record order, a replaced duplicate included.
  std::span<Subline> Sublines() const { return sublines_.all(); }

 private:
  const core::ITaskContext* ctx_;
  EntityStore<Subline> sublines_;
};

}  // namespace veloria::map

#endif  // VELORIA_MAP_SUBLINE_MANAGER_H_
