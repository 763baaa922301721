/*
 * Builds the junctions of a map, checks that no id or lane is claimed twice, and runs their
 * signals in parallel. Init also gathers the junction lanes for the outputs and sorts the
 * controllers by the least work rank among their lanes. Prepare relies on that order to cut the
 * controllers into the same parts as the lanes. The outputs walk the lane lists and the junctions
 * instead, which keep the record order.
 */
#include "map/junction_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/parallel.h"
#include "base/parallel_parts.h"
#include "core/options.h"
#include "map/lane.h"
#include "map/lane_manager.h"
#include "map/road_manager.h"

namespace veloria::map {
namespace {

// Signals per chunk of their prepare by parts: a signal's prepare is short.
constexpr size_t kLightsPerChunk = 16;

}  // namespace

void JunctionManager::Init(
    const google::protobuf::RepeatedPtrField<city::map::v2::Junction>& records,
    const LaneManager& lanes, const RoadManager& roads) {
  const core::Options& options = core::GetOptions();
  Init(records, lanes, roads, Junction::Settings{options.tl, options.rand.seed_offset});
}

void JunctionManager::Init(
    const google::protobuf::RepeatedPtrField<city::map::v2::Junction>& records,
    const LaneManager& lanes, const RoadManager& roads, const Junction::Settings& settings) {
  // Build destroys the old junctions first, and with them the controllers that controllers_ points
  // to.
  lanes_in_junction_.clear();
  lanes_in_microscopic_range_.clear();
  controllers_.clear();
  const std::optional<int32_t> duplicate = junctions_.Build(
      records,
      [&](const city::map::v2::Junction& record, Junction* slot) {
        new (slot) Junction(ctx_, record, lanes, roads, settings);
      },
      [](const Junction& junction) { return junction.ID(); });
  // Two junctions with one id would both claim the same lanes.
  if (duplicate) JunctionLog().Panic("duplicate id {} in junction data", *duplicate);
  // The constructors run in parallel, so this check waits until every junction has set its lanes'
  // parent.
  for (const Junction& junction : junctions_) {
    for (Lane* lane : junction.Lanes()) {
      // A lane listed by two junctions would light up for either of them.
      if (lane->ParentJunction() != &junction) {
        JunctionLog().Panic("junction {}: lane {} belongs to another junction {}", junction.ID(),
                    lane->ID(), lane->ParentID());
      }
      lanes_in_junction_.push_back(lane);
      if (lane->InMicroscopicRange()) lanes_in_microscopic_range_.push_back(lane);
    }
  }
  // Kept for Prepare, which asks for the part cuts each step, so the lane manager must outlive
  // those calls.
  lanes_ = &lanes;
  controller_ranks_.clear();
  std::vector<std::pair<uint32_t, TrafficLight*>> ranked;
  const Lane* first_lane = lanes.Lanes().data();
  for (const Junction& junction : junctions_) {
    TrafficLight* controller = junction.GetTrafficLight();
    if (controller == nullptr) continue;
    // Stays the largest value for a junction without lanes, which sorts it last. Lane ranks 40, 12
    // and 27 give 12.
    uint32_t rank = UINT32_MAX;
    for (const Lane* lane : junction.Lanes()) {
      // The distance from the first lane is the lane's index, which needs every junction lane to
      // lie in the lane manager's one block.
      rank = std::min(rank, lanes.WorkRank(static_cast<size_t>(lane - first_lane)));
    }
    ranked.emplace_back(rank, controller);
  }
  // Stable: junctions of one rank (none with lanes) keep their record order.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [rank, controller] : ranked) {
    controller_ranks_.push_back(rank);
    controllers_.push_back(controller);
  }
}

Junction* JunctionManager::Get(int32_t id) const {
  Junction* junction = junctions_.Find(id);
  if (junction == nullptr) JunctionLog().Panic("no id {} in junction data", id);
  return junction;
}

Result<Junction*> JunctionManager::GetOrError(int32_t id) const {
  Junction* junction = junctions_.Find(id);
  if (junction == nullptr) return Error{fmt::format("no id {} in junction data", id)};
  return junction;
}

void JunctionManager::Prepare() {
  auto prepare = [](TrafficLight* controller) { controller->Prepare(); };
  const std::span<const size_t> lane_cuts =
      lanes_ != nullptr ? lanes_->PartCuts() : std::span<const size_t>{};
  // Cuts are boundaries, so fewer than three make at most one part and there is nothing to divide
  // by.
  if (lane_cuts.size() < 3) {
    // A light's prepare is a fraction of a microsecond.
    ParallelFor(controllers_, prepare, ParallelConfig{.InlineBelow = 2048});
    return;
  }
  part_cuts_.resize(lane_cuts.size());
  for (size_t k = 0; k < lane_cuts.size(); ++k) {
    // Ranks 5, 12, 12, 40 with lane cuts 0, 12, 50 give 0, 1, 4: part 0 gets the first controller,
    // part 1 the other three.
    part_cuts_[k] = static_cast<size_t>(
        std::lower_bound(controller_ranks_.begin(), controller_ranks_.end(), lane_cuts[k]) -
        controller_ranks_.begin());
  }
  // Lights of junctions without lanes have the largest rank and may lie past the last lane cut;
  // this takes them into the last part.
  part_cuts_.back() = controllers_.size();
  ForEachPartChunk(part_cuts_, kLightsPerChunk, [&](int, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) prepare(controllers_[i]);
  });
}

void JunctionManager::Update(double dt) {
  ParallelFor(controllers_, [dt](TrafficLight* controller) { controller->Update(dt); });
}

JunctionCommonOutput JunctionManager::ToCommonOutput(StatRow& stat) const {
  JunctionCommonOutput output;
  output.rows = ParallelMap(lanes_in_microscopic_range_,
                            [](const Lane* lane) { return lane->ToTrafficLightOutput(); });
  // Walks the junctions rather than controllers_, whose rank order would break the record order of
  // the list.
  for (const Junction& junction : junctions_) {
    const TrafficLight* controller = junction.GetTrafficLight();
    if (controller != nullptr && !controller->Ok())
      output.bad.junction_ids.push_back(junction.ID());
  }
  stat.num_bad_traffic_light = static_cast<int64_t>(output.bad.junction_ids.size());
  return output;
}

std::vector<TrafficLightRow> JunctionManager::ToSimpleOutput() const {
  return ParallelMap(lanes_in_microscopic_range_,
                     [](const Lane* lane) { return lane->ToTrafficLightOutput(); });
}

nlohmann::json JunctionManager::ToGeoJSON() const {
  std::vector<nlohmann::json> features =
      ParallelMap(lanes_in_junction_, [](const Lane* lane) { return lane->ToGeoJSON(); });
  nlohmann::json array = nlohmann::json::array();
  // The features are made in parallel, but one thread joins them, as each push_back changes the
  // same array.
  for (nlohmann::json& feature : features) array.push_back(std::move(feature));
  return array;
}

}  // namespace veloria::map
