/*
 * Builds the POIs into one store and looks them up by id; the two lookups differ only in how they
 * treat an unknown id.
 */
#include "map/poi_manager.h"

#include <fmt/format.h>

#include "base/log.h"

namespace veloria::map {

void PoiManager::Init(const google::protobuf::RepeatedPtrField<city::map::v2::Poi>& records) {
  // Placement new constructs each POI directly in its slot, as a POI cannot be copied.
  const std::optional<int32_t> duplicate = pois_.Build(
      records, [](const city::map::v2::Poi& record, Poi* slot) { new (slot) Poi(record); },
      [](const Poi& poi) { return poi.ID(); });
  if (duplicate) Logger("aoi").Warn("poi {} appears more than once, the last record is used", *duplicate);
}

Poi* PoiManager::Get(int32_t id) const {
  Poi* poi = pois_.Find(id);
  if (poi == nullptr) Logger("aoi").Panic("no id {} in poi data", id);
  return poi;
}

Result<Poi*> PoiManager::GetOrError(int32_t id) const {
  Poi* poi = pois_.Find(id);
  if (poi == nullptr) return Error{fmt::format("no id {} in poi data", id)};
  return poi;
}

}  // namespace veloria::map
