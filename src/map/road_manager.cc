/*
 * Owns the roads and turns their state into output rows, map features and statistics. Init must
 * come before InitAfterJunction, with the junctions built in between. The output methods only read
 * the roads and lanes, so they can spread the work over threads; what the threads share is either
 * split by index or merged under a lock.
 */
#include "map/road_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <ranges>

#include "base/log.h"
#include "base/parallel.h"
#include "map/lane.h"
#include "map/lane_manager.h"

namespace veloria::map {

namespace {

const Logger& Log() {
  static const Logger* logger = new Logger("road");
  return *logger;
}

// Roads below this speed limit are left out of the map drawing.
constexpr double kGeoJsonMinMaxV = 16;

}  // namespace

void RoadManager::Init(const google::protobuf::RepeatedPtrField<city::map::v2::Road>& records,
                       const LaneManager& lanes) {
  // Each Road constructor writes itself into its lanes as their parent, so the lanes must already
  // exist in the lane manager.
  const std::optional<int32_t> duplicate = roads_.Build(
      records,
      [&](const city::map::v2::Road& record, Road* slot) { new (slot) Road(ctx_, record, lanes); },
      [](const Road& road) { return road.ID(); });
  // Two roads with one id would both claim the same lanes.
  if (duplicate) Log().Panic("duplicate id {} in road data", *duplicate);
}

void RoadManager::InitAfterJunction() {
  // Roads can be linked in parallel because each call writes only its own road's two junction
  // links.
  ParallelFor(roads_.all(), [](Road& road) { road.InitAfterJunction(); });
}

Road* RoadManager::Get(int32_t id) const {
  Road* road = roads_.Find(id);
  if (road == nullptr) Log().Panic("no id {} in road data", id);
  return road;
}

Result<Road*> RoadManager::GetOrError(int32_t id) const {
  Road* road = roads_.Find(id);
  if (road == nullptr) return Error{fmt::format("no id {} in road data", id)};
  return road;
}

RoadCommonOutput RoadManager::ToCommonOutput(StatRow& stat) const {
  const size_t n = roads_.size();
  RoadCommonOutput output;
  // Sizing the rows up front lets each block write its own index range without a lock, and keeps
  // them in store order.
  output.rows.resize(n);
  stat.level_cnts.assign(6, 0);
  std::mutex merge_mutex;
  // Rounds up so that a partial last block is included: 10 roads in blocks of 4 would give 13 / 4
  // = 3 blocks, the last holding roads 8 and 9. No roads means no blocks.
  const size_t blocks = (n + kCommonOutputBlock - 1) / kCommonOutputBlock;
  ParallelFor(std::views::iota(size_t{0}, blocks), [&](size_t block) {
    // Counts and restricted ids are gathered per block, so the lock is taken once per block
    // instead of once per road.
    std::array<int64_t, 6> level_cnts{};
    std::vector<int32_t> restricted;
    const size_t end = std::min(n, (block + 1) * kCommonOutputBlock);
    for (size_t i = block * kCommonOutputBlock; i < end; ++i) {
      const Road& road = roads_[i];
      const int32_t level = road.GetRoadCongestionState().level;
      CommonRoadRow& row = output.rows[i];
      row.id = road.ID();
      row.level = level;
      row.num_vehicles = 0;
      for (const Lane* lane : road.DrivingLanes()) row.num_vehicles += lane->VehicleCount();
      row.num_pedestrians = 0;
      for (const Lane* lane : road.WalkingLanes()) row.num_pedestrians += lane->Pedestrians().Len();
      // Levels start at 1, so level 1 is counted at index 0; a level outside 1 to 6 would write
      // out of bounds.
      ++level_cnts[level - 1];
      if (level == city::map::v2::ROAD_LEVEL_RESTRICTED) restricted.push_back(road.ID());
    }
    std::lock_guard lock(merge_mutex);
    output.restricted.road_ids.insert(output.restricted.road_ids.end(), restricted.begin(),
                                      restricted.end());
    for (size_t k = 0; k < level_cnts.size(); ++k) stat.level_cnts[k] += level_cnts[k];
  });
  // Blocks finish in any order; sorted ids keep the record repeatable.
  std::sort(output.restricted.road_ids.begin(), output.restricted.road_ids.end());
  int64_t level_sum = 0;
  // Weights each count by its level: two roads at level 1 and one at level 4 give 6 / 3 = 2.
  // Restricted roads are part of this mean.
  for (size_t k = 0; k < 6; ++k) level_sum += stat.level_cnts[k] * static_cast<int64_t>(k + 1);
  stat.mean_level = n == 0 ? 0 : static_cast<double>(level_sum) / static_cast<double>(n);
  return output;
}

std::vector<SimpleRoadRow> RoadManager::ToSimpleOutput(double road_status_v_min) const {
  return ParallelMapFilter(roads_.all(), [&](const Road& road) -> std::optional<SimpleRoadRow> {
    // The check for driving lanes is needed besides the limit: a road without them has a limit of
    // 0, which passes a minimum of 0, and the mean below would divide by zero.
    if (road.MaxV() < road_status_v_min || road.DrivingLanes().empty()) return std::nullopt;
    SimpleRoadRow row;
    row.id = road.ID();
    double v_sum = 0;
    for (const Lane* lane : road.DrivingLanes()) {
      const LaneRuntime& snapshot = lane->Snapshot();
      row.in_vehicle_cnt += snapshot.InVehicleCnt;
      row.out_vehicle_cnt += snapshot.OutVehicleCnt;
      row.cnt += snapshot.Cnt;
      v_sum += snapshot.AvgV;
    }
    row.v = v_sum / road.DrivingLanes().size();
    // Restrictions play no part here: the level follows from speed alone, so a closed road is not
    // reported as restricted as it is in the common output.
    row.level = RoadLevelOfSpeedRatio(row.v / road.MaxV());
    return row;
  });
}

nlohmann::json RoadManager::ToGeoJSON() const {
  std::vector<nlohmann::json> features =
      ParallelMapFilter(roads_.all(), [](const Road& road) -> std::optional<nlohmann::json> {
        // This also drops roads without driving lanes, whose limit is 0, so the index below is
        // valid. Lowering the minimum to 0 would break that.
        if (road.MaxV() < kGeoJsonMinMaxV) return std::nullopt;
        const std::vector<Lane*>& driving = road.DrivingLanes();
        // The middle driving lane stands for the road, index 1 of 3 or 2 of 4. Its feature carries
        // the lane's data, so both ids are replaced with the road's.
        nlohmann::json feature = driving[driving.size() / 2]->ToGeoJSON();
        feature["id"] = road.ID();
        feature["properties"]["id"] = road.ID();
        return feature;
      });
  // Starting from an explicit array makes an empty result [] instead of null.
  nlohmann::json array = nlohmann::json::array();
  for (nlohmann::json& feature : features) array.push_back(std::move(feature));
  return array;
}

roadstatistics::v1::RoadStatistics RoadManager::DumpStat() const {
  roadstatistics::v1::RoadStatistics stat;
  stat.mutable_roads()->Reserve(static_cast<int>(roads_.size()));
  // Every road gets an entry, with a speed of 0 when it has no driving lanes.
  for (const Road& road : roads_) {
    roadstatistics::v1::Road* entry = stat.add_roads();
    entry->set_id(road.ID());
    entry->mutable_statistic()->set_avg_v(road.GetAvgV());
  }
  return stat;
}

}  // namespace veloria::map
