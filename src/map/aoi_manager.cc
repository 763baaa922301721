/*
 * Owns the AOIs of the map and runs their phases in parallel. Init checks the records, then builds
 * the AOIs into the store that lookups, prepare calls and outputs share. Outputs run on the
 * calling thread and skip AOIs that return no row.
 */
#include "map/aoi_manager.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/parallel.h"
#include "map/lane_manager.h"
#include "map/poi_manager.h"

namespace veloria::map {

void AoiManager::Init(const google::protobuf::RepeatedPtrField<city::map::v2::Aoi>& records,
                      const PoiManager& pois, const LaneManager& lanes) {
  // Checked on this thread first so that a bad map stops with the message of
  // its first bad record, whatever the worker threads' order.
  for (const city::map::v2::Aoi& record : records) {
    if (Result<void> checked = Aoi::CheckRecord(ctx_, record, pois, lanes); !checked) {
      Logger("aoi").FatalLine(checked.error());
    }
  }
  // Each AOI is constructed in place in its slot, since it cannot be copied and its lanes keep the
  // address it registers.
  const std::optional<int32_t> duplicate = aois_.Build(
      records,
      [&](const city::map::v2::Aoi& record, Aoi* slot) { new (slot) Aoi(ctx_, record, pois, lanes); },
      [](const Aoi& aoi) { return aoi.ID(); });
  // Both AOIs have registered with their lanes under the same id.
  if (duplicate) Logger("aoi").Fatal("aoi {} appears more than once in the map", *duplicate);
}

// For ids that must exist; callers that can handle an unknown id use GetOrError.
Aoi* AoiManager::Get(int32_t id) const {
  Aoi* aoi = aois_.Find(id);
  if (aoi == nullptr) Logger("aoi").Panic("no id {} in aoi data", id);
  return aoi;
}

Result<Aoi*> AoiManager::GetOrError(int32_t id) const {
  Aoi* aoi = aois_.Find(id);
  if (aoi == nullptr) return Error{fmt::format("no id {} in aoi data", id)};
  return aoi;
}

void AoiManager::Prepare() {
  // AOIs can be prepared side by side because each one applies only its own buffers to its own
  // sets.
  ParallelFor(aois_.all(), [](Aoi& aoi) { aoi.Prepare(); });
}

// Run after Prepare, whose crowd sets the snapshots are taken from.
void AoiManager::PrepareCrowdSnapshot(bool should_clear) {
  ParallelFor(aois_.all(), [should_clear](Aoi& aoi) { aoi.PrepareCrowdSnapshot(should_clear); });
}

std::vector<CommonAoiRow> AoiManager::ToCommonOutput() const {
  std::vector<CommonAoiRow> rows;
  for (const Aoi& aoi : aois_) {
    if (auto row = aoi.ToCommonOutput()) rows.push_back(*row);
  }
  return rows;
}

std::vector<SimpleAoiRow> AoiManager::ToSimpleOutput() const {
  std::vector<SimpleAoiRow> rows;
  for (const Aoi& aoi : aois_) {
    if (auto row = aoi.ToSimpleOutput()) rows.push_back(*row);
  }
  return rows;
}

nlohmann::json AoiManager::ToGeoJSON() const {
  nlohmann::json features = nlohmann::json::array();
  for (const Aoi& aoi : aois_) {
    if (auto feature = aoi.ToGeoJSON()) features.push_back(std::move(*feature));
  }
  return features;
}

}  // namespace veloria::map
