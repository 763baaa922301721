#include "map/lane_manager.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <ranges>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/parallel.h"
#include "base/parallel_parts.h"
#include "geometry/hilbert.h"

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

// The Hilbert curve's grid: 2^16 cells a side over the map's extent (a
// cell of a 100 km city is 1.5 m).
constexpr int kHilbertOrder = 16;

// Lane indices sorted by the Hilbert index of each lane's midpoint (ties by
// index).
std::vector<uint32_t> HilbertOrder(std::span<const Lane> lanes) {
  std::vector<geometry::Point> mids(lanes.size());
  constexpr double kInf = std::numeric_limits<double>::infinity();
  double min_x = kInf, min_y = kInf, max_x = -kInf, max_y = -kInf;
  for (size_t i = 0; i < lanes.size(); ++i) {
    mids[i] = lanes[i].GetPositionByS(lanes[i].Length() / 2);
    min_x = std::min(min_x, mids[i].X);
    min_y = std::min(min_y, mids[i].Y);
    max_x = std::max(max_x, mids[i].X);
    max_y = std::max(max_y, mids[i].Y);
  }
  const double side = std::max({max_x - min_x, max_y - min_y, 1e-9});
  const double cells = double((uint32_t{1} << kHilbertOrder) - 1);
  auto cell = [&](double v, double min) {
    return static_cast<uint32_t>(std::clamp((v - min) / side * cells, 0.0, cells));
  };
  std::vector<std::pair<uint64_t, uint32_t>> keyed(lanes.size());
  for (size_t i = 0; i < lanes.size(); ++i) {
    keyed[i] = {geometry::HilbertIndex(cell(mids[i].X, min_x), cell(mids[i].Y, min_y),
                                       kHilbertOrder),
                static_cast<uint32_t>(i)};
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<uint32_t> order(lanes.size());
  for (size_t r = 0; r < keyed.size(); ++r) order[r] = keyed[r].second;
  return order;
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
  by_rank_ = HilbertOrder(lanes_.all());
  rank_of_.assign(by_rank_.size(), 0);
  for (size_t r = 0; r < by_rank_.size(); ++r) rank_of_[by_rank_[r]] = static_cast<uint32_t>(r);
  part_cuts_.clear();
  update_due_ = false;
}

void LaneManager::SetPartCuts(std::span<const size_t> rank_cuts) {
  part_cuts_.assign(rank_cuts.begin(), rank_cuts.end());
}

template <typename F>
void LaneManager::ForEachLane(F&& f) {
  const size_t n = lanes_.size();
  if (part_cuts_.size() < 3 || part_cuts_.back() != n) {
    ForEachIndex(n, f);
    return;
  }
  const uint32_t* by_rank = by_rank_.data();
  ForEachPartChunk(part_cuts_, kLanesPerTask, [&](int, size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) f(size_t{by_rank[r]});
  });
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
  const bool update_due = update_due_;
  const double k = update_k_;
  update_due_ = false;
  ForEachLane([&](size_t i) {
    LaneStepState& step = steps[i];
    // The last update phase's counters and speeds first, from what the last
    // prepare published, as if they had run then.
    if (update_due && step.driving) {
      if (step.listed == 0) {
        step.UpdateEmpty(k);
      } else {
        lanes_[i].Update(k);
      }
    }
    if (step.NeedsPrepare()) lanes_[i].PrepareWork();
    step.Publish();
  });
}

void LaneManager::Update() {
  // Read by nobody before the next prepare publishes it: done there, in the
  // same visit of each lane (see the header).
  update_due_ = true;
  update_k_ = std::exp(-ctx_->clock().DT / kAvgVWindow);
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
