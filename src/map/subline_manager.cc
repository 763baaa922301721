#include "map/subline_manager.h"

#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/parallel.h"
#include "map/aoi_manager.h"
#include "map/road_manager.h"

namespace veloria::map {
namespace {

// Never destroyed: a thread may still log while a fatal exit runs.
const Logger& Log() {
  static const Logger* logger = new Logger("subline");
  return *logger;
}

}  // namespace

void SublineManager::Init(
    const google::protobuf::RepeatedPtrField<city::map::v2::PublicTransportSubline>& records,
    const RoadManager& roads, const AoiManager& aois) {
  const std::optional<int32_t> duplicate = sublines_.Build(
      records,
      [](const city::map::v2::PublicTransportSubline& record, Subline* slot) { new (slot) Subline(record); },
      [](const Subline& subline) { return subline.ID(); });
  if (duplicate) Log().Warn("subline {} appears more than once, the last record is used", *duplicate);

  const std::vector<Result<void>> resolved =
      ParallelMap(sublines_.all(), [&](Subline& subline) { return subline.Resolve(roads, aois); });
  // The first bad record in map order names the failure, whatever the threads did.
  for (const Result<void>& result : resolved) {
    if (!result) Log().FatalLine(result.error());
  }
  // Only the sublines `Get` finds stop anywhere: a replaced duplicate
  // recording its lanes too would leave the stations' lanes to thread order.
  std::vector<Subline*> kept;
  kept.reserve(sublines_.size());
  for (Subline& subline : sublines_) {
    if (sublines_.Find(subline.ID()) == &subline) kept.push_back(&subline);
  }
  ParallelFor(kept, [](Subline* subline) { subline->InitAoiInfo(); });
}

Subline* SublineManager::Get(int32_t id) const {
  Subline* subline = sublines_.Find(id);
  if (subline == nullptr) Log().Fatal("no id {} in Subline data", id);
  return subline;
}

Result<Subline*> SublineManager::GetOrError(int32_t id) const {
  Subline* subline = sublines_.Find(id);
  if (subline == nullptr) return Error{fmt::format("no id {} in Subline data", id)};
  return subline;
}

}  // namespace veloria::map
