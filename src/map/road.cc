/*
 * Sets up a road in two steps and answers queries from its lanes. The constructor sorts the lanes
 * by type and registers the road as their parent; InitAfterJunction then follows the driving
 * lanes' connections to find the junction at each end, which works only once junctions have
 * registered with their lanes. Speeds and levels are computed from the lanes on each call, while
 * the mean speed limit is fixed at construction.
 */
#include "map/road.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "map/junction.h"
#include "map/lane.h"
#include "map/lane_manager.h"

namespace veloria::map {

namespace {

// The logger is created on first use and never deleted, so it stays usable while other statics are
// destroyed at exit.
const Logger& Log() {
  static const Logger* logger = new Logger("road");
  return *logger;
}

// Links the road to the single junction that every neighbour of its driving
// lanes (one side of them) lies in. `side` names the side in the messages.
Junction* LinkedJunction(int32_t road_id, const std::vector<Lane*>& driving_lanes,
                         bool predecessors) {
  const char* side = predecessors ? "predecessor" : "successor";
  Junction* linked = nullptr;
  // The first neighbour sets the junction and each later one must match it. Without driving lanes
  // or neighbours the loop finds nothing and the result stays null.
  for (const Lane* lane : driving_lanes) {
    const auto& neighbours = predecessors ? lane->Predecessors() : lane->Successors();
    for (const auto& [neighbour_id, connection] : neighbours) {
      Junction* junction = connection.lane->ParentJunction();
      if (junction == nullptr) {
        Log().Panic("Lane {}:{}'s {} is not in junction", road_id, neighbour_id, side);
      }
      if (linked == nullptr) {
        linked = junction;
      } else if (linked != junction) {
        Log().Panic("Road {}'s {} is not unique: {} v.s. {}", road_id, side, linked->ID(),
                    junction->ID());
      }
    }
  }
  return linked;
}

}  // namespace

// Each bound belongs to the lighter level: a ratio of exactly 0.2 is heavy load, not overload.
city::map::v2::RoadLevel RoadLevelOfSpeedRatio(double ratio) {
  if (ratio < 0.2) return city::map::v2::ROAD_LEVEL_OVERLOAD;
  if (ratio < 0.4) return city::map::v2::ROAD_LEVEL_HEAVY_LOAD;
  if (ratio < 0.6) return city::map::v2::ROAD_LEVEL_MEDIUM_LOAD;
  if (ratio < 0.8) return city::map::v2::ROAD_LEVEL_LIGHT_LOAD;
  return city::map::v2::ROAD_LEVEL_CLEAR;
}

Road::Road(const core::ITaskContext* ctx, const city::map::v2::Road& record,
           const LaneManager& lanes)
    : ctx_(ctx), id_(record.id()) {
  lanes_.reserve(record.lane_ids_size());
  double max_v_sum = 0;
  for (int i = 0; i < record.lane_ids_size(); ++i) {
    Lane* lane = lanes.Get(record.lane_ids(i));
    lanes_.push_back(lane);
    // The lane also gets its position in the record, which counts lanes of all types and not just
    // those of its own.
    lane->SetParentRoadWhenInit(this, id_, i);
    switch (lane->Type()) {
      case city::map::v2::LANE_TYPE_DRIVING:
        driving_lanes_.push_back(lane);
        max_v_sum += lane->MaxV();
        break;
      case city::map::v2::LANE_TYPE_WALKING:
        walking_lanes_.push_back(lane);
        break;
      case city::map::v2::LANE_TYPE_RAIL_TRANSIT:
        if (!rail_lanes_.empty()) Log().Panic("# of rail transit lanes should <=1");
        rail_lanes_.push_back(lane);
        break;
      default:
        Log().Panic("Unknown lane type: {}", static_cast<int>(lane->Type()));
    }
  }
  // Limits of 10 and 20 give 15. The guard avoids dividing by zero and leaves the mean at 0.
  if (!driving_lanes_.empty()) original_max_v_ = max_v_sum / driving_lanes_.size();
}

// Reads the parent junctions of neighbouring lanes, so it must run after the junctions are built,
// not from the constructor.
void Road::InitAfterJunction() {
  // A lane listed by two parents would report the wrong road to persons and
  // outputs; the map is unusable then.
  for (const Lane* lane : lanes_) {
    if (lane->ParentRoad() != this) {
      Log().Panic("Road {}: lane {} belongs to another parent {}", id_, lane->ID(),
                  lane->ParentID());
    }
  }
  driving_predecessor_ = LinkedJunction(id_, driving_lanes_, /*predecessors=*/true);
  driving_successor_ = LinkedJunction(id_, driving_lanes_, /*predecessors=*/false);
}

std::string Road::String() const { return fmt::format("Road {}", id_); }

bool Road::Contains(const Lane* lane) const {
  return std::find(lanes_.begin(), lanes_.end(), lane) != lanes_.end();
}

// A plain mean over the lanes, not weighted by length or vehicle count; closed lanes count as
// well.
double Road::GetAvgV() const {
  if (driving_lanes_.empty()) return 0;
  double sum = 0;
  for (const Lane* lane : driving_lanes_) sum += lane->AvgV();
  return sum / driving_lanes_.size();
}

double Road::GetAvgDrivingL() const {
  if (driving_lanes_.empty()) return 0;
  double sum = 0;
  for (const Lane* lane : driving_lanes_) sum += lane->Length();
  return sum / driving_lanes_.size();
}

RoadCongestion Road::GetRoadCongestionState() const {
  // all_of is true for an empty list, so a road without driving lanes returns here and never
  // reaches the division by its zero speed limit.
  const bool all_restricted = std::all_of(driving_lanes_.begin(), driving_lanes_.end(),
                                          [](const Lane* lane) { return lane->Restriction(); });
  if (all_restricted) return {0, city::map::v2::ROAD_LEVEL_RESTRICTED};
  const double v = GetAvgV();
  // A mean of 7.5 against a limit of 15 gives 0.5, which is medium load.
  return {v, RoadLevelOfSpeedRatio(v / original_max_v_)};
}

// A linear search that guards both projections against a lane of another road.
void Road::CheckContains(const Lane* lane) const {
  if (!Contains(lane)) Log().Panic("Road {} does not contain Lane {}", id_, lane->ID());
}

std::pair<Lane*, double> Road::ProjectToNearestDrivingLane(const Lane* walking_lane,
                                                           double s) const {
  CheckContains(walking_lane);
  if (walking_lane->Type() != city::map::v2::LANE_TYPE_WALKING) {
    Log().Panic("Lane {} is not a walking lane", walking_lane->ID());
  }
  // Stops the process when the road has no driving lane, whereas the opposite projection returns
  // null for a missing walking lane.
  Lane* driving = RightestDrivingLane();
  return {driving, driving->ProjectFromLane(walking_lane, s)};
}

std::pair<Lane*, double> Road::ProjectToNearestWalkingLane(const Lane* driving_lane,
                                                           double s) const {
  CheckContains(driving_lane);
  if (driving_lane->Type() != city::map::v2::LANE_TYPE_DRIVING) {
    Log().Panic("Lane {} is not a driving lane", driving_lane->ID());
  }
  // Callers have to test the lane for null before using it.
  if (walking_lanes_.empty()) return {nullptr, 0};
  Lane* walking = walking_lanes_.front();
  return {walking, walking->ProjectFromLane(driving_lane, s)};
}

Lane* Road::RightestDrivingLane() const {
  if (driving_lanes_.empty()) Log().Panic("Road {} has no driving lane", id_);
  // The last driving lane is the rightmost only because the constructor keeps the record's
  // left-to-right order.
  return driving_lanes_.back();
}

Lane* Road::RightestNonWalkingLane() const {
  // The constructor refuses a second rail lane, so the front one is the only one.
  if (!rail_lanes_.empty()) return rail_lanes_.front();
  if (driving_lanes_.empty()) Log().Panic("Road {} has no driving or rail transit lane", id_);
  return driving_lanes_.back();
}

}  // namespace veloria::map
