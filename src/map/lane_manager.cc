#include "map/lane_manager.h"

#include <cmath>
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
constexpr size_t kMinParallelLanes = 1024;
// Lanes per task: empty lanes cost next to nothing and busy ones much, so
// the loops are cut fine for the pool to balance them.
constexpr size_t kLanesPerTask = 256;

template <typename F>
void ForEachIndex(size_t n, F&& f) {
  if (n < kMinParallelLanes) {
    for (size_t i = 0; i < n; ++i) f(i);
  } else {
    ParallelFor(std::views::iota(size_t{0}, n), f, ChunksOfAbout(n, kLanesPerTask));
  }
}

}  // namespace

void LaneManager::Init(const google::protobuf::RepeatedPtrField<city::map::v2::Lane>& records) {
  const int n = records.size();
  lanes_.Clear();  // before their step states go
  steps_ = std::make_unique<LaneStepState[]>(static_cast<size_t>(n));
  std::optional<int32_t> duplicate = lanes_.Build(
      std::views::iota(0, n),
      [&](int i, Lane* slot) {
        new (slot) Lane(ctx_, records[i], &steps_[static_cast<size_t>(i)]);
      },
      [](const Lane& lane) { return lane.ID(); });
  // Two lanes under one id would leave one of them unreachable by id while
  // it still takes part in every step.
  if (duplicate) LaneLogger().Panic("duplicate id {} in lane data", *duplicate);
  ParallelFor(std::views::iota(0, n),
              [&](int i) { lanes_[static_cast<size_t>(i)].Link(records[i], *this); });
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
  LaneStepState* steps = steps_.get();
  ForEachIndex(lanes_.size(), [&](size_t i) {
    if (steps[i].NeedsPrepare()) lanes_[i].PrepareWork();
    steps[i].Publish();
  });
}

void LaneManager::Update() {
  const double k = std::exp(-ctx_->clock().DT / kAvgVWindow);
  LaneStepState* steps = steps_.get();
  ForEachIndex(lanes_.size(), [&](size_t i) {
    if (!steps[i].driving) return;
    if (steps[i].listed == 0) {
      steps[i].UpdateEmpty(k);
    } else {
      lanes_[i].Update(k);
    }
  });
}

std::string LaneManager::Log() const {
  double sum = 0;
  size_t count = 0;
  for (size_t i = 0; i < lanes_.size(); ++i) {
    if (!steps_[i].driving) continue;
    sum += steps_[i].snapshot.AvgV;
    ++count;
  }
  // Without driving lanes there is no speed to average; say 0, not NaN.
  return fmt::format("avg v: {:.2f}", count == 0 ? 0.0 : sum / count);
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
