/*
 * Builds a junction from its map record and picks the controller for its lights. The constructor
 * takes the lanes first, because the lane groups are searched in them and the controller needs one
 * state per lane, in the same order, from each phase; the candidate phases come next and the
 * controller last. Map data that does not fit stops the process through the logger's Panic.
 * Afterwards the lanes, groups and phases stay fixed, and SetTrafficLight just passes a program on
 * to the controller.
 */
#include "map/junction.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "map/fixed_traffic_light.h"
#include "map/lane.h"
#include "map/lane_manager.h"
#include "map/max_pressure_traffic_light.h"
#include "map/phase_generation.h"
#include "map/road.h"
#include "map/road_manager.h"

namespace veloria::map {

// Never freed, so that a thread still logging during a fatal exit is safe.
const Logger& JunctionLog() {
  static const Logger* logger = new Logger("junction");
  return *logger;
}

Junction::Junction(const core::ITaskContext* ctx, const city::map::v2::Junction& record,
                   const LaneManager& lanes, const RoadManager& roads, const Settings& settings)
    : ctx_(ctx),
      id_(record.id()),
      generator_(Engine::ForEntity(settings.seed_offset, record.id())) {
  lanes_.reserve(record.lane_ids_size());
  for (int32_t lane_id : record.lane_ids()) {
    Lane* lane = lanes.Get(lane_id);
    // JunctionManager::Init compares this parent after the build to find a lane that two junctions
    // list.
    lane->SetParentJunctionWhenInit(this, id_);
    lanes_.push_back(lane);
  }
  BuildLaneGroups(record, roads);
  phases_.reserve(record.phases_size());
  for (const city::map::v2::AvailablePhase& phase : record.phases()) {
    std::vector<city::map::v2::LightState>& states = phases_.emplace_back();
    states.reserve(phase.states_size());
    for (int state : phase.states())
      states.push_back(static_cast<city::map::v2::LightState>(state));
  }
  BuildTrafficLight(record, settings);
}

void Junction::BuildLaneGroups(const city::map::v2::Junction& record, const RoadManager& roads) {
  for (const city::map::v2::JunctionLaneGroup& group_record : record.driving_lane_groups()) {
    LaneGroup group;
    group.in_road = roads.Get(group_record.in_road_id());
    group.out_road = roads.Get(group_record.out_road_id());
    group.in_angle = group_record.in_angle();
    group.out_angle = group_record.out_angle();
    for (int32_t lane_id : group_record.lane_ids()) {
      auto it = std::find_if(lanes_.begin(), lanes_.end(),
                             [&](const Lane* lane) { return lane->ID() == lane_id; });
      // A movement over a lane elsewhere would route vehicles off the junction.
      if (it == lanes_.end()) {
        JunctionLog().Panic(
            "junction {}: lane {} of the lane group from road {} to road {} is not in the "
            "junction",
            id_, lane_id, group_record.in_road_id(), group_record.out_road_id());
      }
      group.lanes.push_back(*it);
    }
    // Two records from road 1 to road 2, the first with lane 5 and the second with lane 6, leave
    // one group holding just lane 6. With one group per road pair, the first match in
    // DrivingLaneGroup is the only one.
    auto same = std::find_if(lane_groups_.begin(), lane_groups_.end(), [&](const LaneGroup& g) {
      return g.in_road == group.in_road && g.out_road == group.out_road;
    });
    if (same != lane_groups_.end()) {
      *same = std::move(group);  // a later record of the movement wins
    } else {
      lane_groups_.push_back(std::move(group));
    }
  }
}

void Junction::BuildTrafficLight(const city::map::v2::Junction& record, const Settings& settings) {
  // A fixed program without phases counts as none, since Set would refuse it and stop the process;
  // such a junction gets adaptive control.
  if (ctx_->runtime_config().C.prefer_fixed_light && record.has_fixed_program() &&
      record.fixed_program().phases_size() > 0) {
    auto fixed = std::make_unique<FixedTrafficLight>(id_, lanes_);
    if (Result<void> set = fixed->Set(record.fixed_program()); !set.ok()) {
      JunctionLog().Panic("set fixed program error: {} (junction {})", set.error(), id_);
    }
    // Puts the program in force now, so that the first step already shows it.
    fixed->Update(0);
    traffic_light_ = std::move(fixed);
  } else {
    // Generated phases are kept in phases_, so Phases() shows what the controller was given. Under
    // a fixed program phases_ stays as the map had it, possibly empty.
    if (phases_.empty()) {
      phases_ = GenerateAvailablePhases(id_, lanes_, settings.tl.min_direction_group);
    }
    for (size_t p = 0; p < phases_.size(); ++p) {
      if (phases_[p].size() != lanes_.size()) {
        JunctionLog().Panic("junction {}: phase {} has {} light states for {} lanes", id_, p,
                    phases_[p].size(), lanes_.size());
      }
    }
    traffic_light_ = std::make_unique<MaxPressureTrafficLight>(id_, lanes_, phases_, settings.tl);
  }
  // One draw per junction whatever the ratio, so that the stream stays the
  // same across settings.
  if (generator_.Float64() < settings.tl.all_green_ratio) traffic_light_.reset();
}

std::string Junction::String() const { return fmt::format("Junction {}", id_); }

const LaneGroup* Junction::DrivingLaneGroup(const Road* in_road, const Road* out_road) const {
  // Roads are compared by pointer, so callers must pass the road manager's own objects.
  for (const LaneGroup& group : lane_groups_) {
    if (group.in_road == in_road && group.out_road == out_road) return &group;
  }
  return nullptr;
}

Result<void> Junction::SetTrafficLight(const city::map::v2::TrafficLight& program) {
  // Each construction builds a controller, so null here means the all-green draw removed it.
  if (traffic_light_ == nullptr) return Error{"traffic light is disabled for the junction"};
  return traffic_light_->Set(program);
}

}  // namespace veloria::map
