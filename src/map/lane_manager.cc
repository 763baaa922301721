#include "map/lane_manager.h"

#include <cstddef>
#include <ranges>

#include <fmt/format.h>

#include "base/log.h"
#include "base/parallel.h"

namespace veloria::map {
namespace {

const Logger& LaneLogger() {
  static const Logger logger("lane");
  return logger;
}

// Below this many lanes a step's lane work costs less than handing it to
// the worker pool.
constexpr size_t kMinParallelLanes = 512;

template <typename Lanes, typename F>
void ForEachLane(Lanes&& lanes, F&& f) {
  if (std::ranges::size(lanes) < kMinParallelLanes) {
    for (auto&& lane : lanes) f(lane);
  } else {
    ParallelFor(lanes, f);
  }
}

}  // namespace

void LaneManager::Init(const google::protobuf::RepeatedPtrField<city::map::v2::Lane>& records) {
  driving_lanes_.clear();
  std::optional<int32_t> duplicate = lanes_.Build(
      records, [&](const city::map::v2::Lane& record, Lane* slot) { new (slot) Lane(ctx_, record); },
      [](const Lane& lane) { return lane.ID(); });
  // Two lanes under one id would leave one of them unreachable by id while
  // it still takes part in every step.
  if (duplicate) LaneLogger().Panic("duplicate id {} in lane data", *duplicate);
  ParallelFor(std::views::iota(0, records.size()),
              [&](int i) { lanes_[static_cast<size_t>(i)].Link(records[i], *this); });
  for (Lane& lane : lanes_) {
    if (lane.Type() == city::map::v2::LANE_TYPE_DRIVING) driving_lanes_.push_back(&lane);
  }
}

Lane* LaneManager::Get(int32_t id) const {
  Lane* lane = lanes_.Find(id);
  if (lane == nullptr) LaneLogger().Panic("no id {} in lane data", id);
  return lane;
}

Result<Lane*> LaneManager::GetOrError(int32_t id) const {
  Lane* lane = lanes_.Find(id);
  if (lane == nullptr) return Error{fmt::format("no id {} in lane data", id)};
  return lane;
}

void LaneManager::Prepare() {
  ForEachLane(lanes_.all(), [](Lane& lane) { lane.Prepare(); });
  // Side links read the neighbours' lists, complete only now.
  ForEachLane(driving_lanes_, [](Lane* lane) { lane->PrepareSideLinks(); });
}

void LaneManager::Update() {
  ForEachLane(driving_lanes_, [](Lane* lane) { lane->Update(); });
}

std::string LaneManager::Log() const {
  double sum = 0;
  for (const Lane* lane : driving_lanes_) sum += lane->AvgV();
  // Without driving lanes there is no speed to average; say 0, not NaN.
  const double mean = driving_lanes_.empty() ? 0 : sum / driving_lanes_.size();
  return fmt::format("avg v: {:.2f}", mean);
}

nlohmann::json LaneManager::ToGeoJSON() const {
  std::vector<nlohmann::json> features =
      ParallelMap(lanes_.all(), [](const Lane& lane) { return lane.ToGeoJSON(); });
  nlohmann::json array = nlohmann::json::array();
  for (nlohmann::json& feature : features) array.push_back(std::move(feature));
  return array;
}

lanestatistics::v1::LaneStatistics LaneManager::DumpStat() const {
  lanestatistics::v1::LaneStatistics stats;
  stats.mutable_lanes()->Reserve(static_cast<int>(lanes_.size()));
  for (const Lane& lane : lanes_) {
    lanestatistics::v1::Lane* entry = stats.add_lanes();
    entry->set_id(lane.ID());
    entry->mutable_statistic()->set_state(
        static_cast<lanestatistics::v1::LightState>(lane.Light().first));
  }
  return stats;
}

}  // namespace veloria::map
