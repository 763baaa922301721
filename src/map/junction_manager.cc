#include "map/junction_manager.h"

#include <fmt/format.h>

#include <optional>

#include "base/log.h"
#include "base/parallel.h"
#include "core/options.h"
#include "map/lane.h"
#include "map/lane_manager.h"
#include "map/road_manager.h"

namespace veloria::map {

void JunctionManager::Init(
    const google::protobuf::RepeatedPtrField<city::map::v2::Junction>& records,
    const LaneManager& lanes, const RoadManager& roads) {
  const core::Options& options = core::GetOptions();
  Init(records, lanes, roads, Junction::Settings{options.tl, options.rand.seed_offset});
}

void JunctionManager::Init(
    const google::protobuf::RepeatedPtrField<city::map::v2::Junction>& records,
    const LaneManager& lanes, const RoadManager& roads, const Junction::Settings& settings) {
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
    if (TrafficLight* controller = junction.GetTrafficLight()) controllers_.push_back(controller);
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
  // A light's prepare is a fraction of a microsecond.
  ParallelFor(controllers_, [](TrafficLight* controller) { controller->Prepare(); },
              ParallelConfig{.InlineBelow = 2048});
}

void JunctionManager::Update(double dt) {
  ParallelFor(controllers_, [dt](TrafficLight* controller) { controller->Update(dt); });
}

JunctionCommonOutput JunctionManager::ToCommonOutput(StatRow& stat) const {
  JunctionCommonOutput output;
  output.rows = ParallelMap(lanes_in_microscopic_range_,
                            [](const Lane* lane) { return lane->ToTrafficLightOutput(); });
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
  for (nlohmann::json& feature : features) array.push_back(std::move(feature));
  return array;
}

}  // namespace veloria::map
