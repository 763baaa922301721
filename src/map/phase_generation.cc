/*
 * Works in three stages: driving lanes are sorted into approach groups, each group or pair of
 * groups is turned into a selection of lanes, and each selection becomes one light state per lane.
 * Groups store indices into `lanes` instead of copies, so selections and returned states share the
 * caller's lane order. Within a phase the crosswalk states are derived from the driving states, so
 * those have to be complete first.
 */
#include "map/phase_generation.h"

#include <array>
#include <cmath>
#include <initializer_list>
#include <numbers>
#include <unordered_map>
#include <utility>

#include "base/log.h"
#include "map/lane.h"

namespace veloria::map {

namespace {

using city::map::v2::LightState;

constexpr int kGroups = 4;

bool TurnsLeft(const Lane* lane) {
  return lane->Turn() == city::map::v2::LANE_TURN_LEFT ||
         lane->Turn() == city::map::v2::LANE_TURN_AROUND;
}

struct DrivingLane {
  size_t index;          // in the junction's lanes
  const Lane* approach;  // the lane it is entered from
};

}  // namespace

std::vector<std::vector<LightState>> GenerateAvailablePhases(int32_t junction_id,
                                                             const std::vector<Lane*>& lanes,
                                                             int64_t min_direction_group) {
  std::array<std::vector<DrivingLane>, kGroups> groups;
  double reference = 0;
  bool first = true;
  for (size_t i = 0; i < lanes.size(); ++i) {
    const Lane* lane = lanes[i];
    if (lane->Type() != city::map::v2::LANE_TYPE_DRIVING) continue;
    if (lane->Predecessors().empty()) {
      Logger("junction")
          .Panic("junction {}: driving lane {} has no predecessor", junction_id, lane->ID());
    }
    // Only the first predecessor decides the group, even when several lanes feed this one.
    const Lane* approach = lane->Predecessors().front().second.lane;
    const double heading = approach->GetDirectionByS(approach->Length()).Direction;
    if (first) {
      reference = heading;
      first = false;
    }
    constexpr double kPi = std::numbers::pi;
    // Adding a quarter of pi centres each group on its heading, and adding 2 pi keeps the quotient
    // from going negative, where % would give a negative index. A difference of 0 gives 2.25 / 0.5
    // = 4.5, floor 4, group 0; a difference of -pi/2 gives 1.75 / 0.5 = 3.5, group 3.
    const int group =
        static_cast<int>(std::floor((heading - reference + 2 * kPi + kPi / 4) / (kPi / 2))) %
        kGroups;
    groups[group].push_back({i, approach});
  }
  int64_t non_empty = 0;
  for (const auto& group : groups) non_empty += group.empty() ? 0 : 1;
  // `first` is still set when no driving lane was seen, so such a junction gets no phases even if
  // the required minimum is 0.
  if (first || non_empty < min_direction_group) return {};

  std::array<bool, kGroups> dedicated_left{};
  for (int g = 0; g < kGroups; ++g) {
    for (const DrivingLane& driving : groups[g]) {
      if (!TurnsLeft(lanes[driving.index])) continue;
      // One straight or right successor makes the approach lane shared. A single approach lane
      // that feeds only left turns is enough to mark the whole group.
      bool only_left = true;
      for (const auto& [id, connection] : driving.approach->Successors()) {
        only_left = only_left && TurnsLeft(connection.lane);
      }
      if (only_left) dedicated_left[g] = true;
    }
  }

  // Which lanes each phase selects, before the states are derived.
  std::vector<std::vector<bool>> selections;
  // Lanes outside the given groups stay unselected; `selects` is asked only about the driving
  // lanes inside them.
  auto add_phase = [&](auto&& selects, std::initializer_list<int> phase_groups) {
    std::vector<bool> selected(lanes.size(), false);
    for (int g : phase_groups) {
      for (const DrivingLane& driving : groups[g]) {
        selected[driving.index] = selects(lanes[driving.index]);
      }
    }
    selections.push_back(std::move(selected));
  };
  for (const auto& [a, b] : {std::pair{0, 2}, std::pair{1, 3}}) {
    if (dedicated_left[a] && dedicated_left[b]) {
      // Right turns are in neither of these two selections; the state step below gives them green
      // anyway.
      add_phase([](const Lane* lane) { return lane->Turn() == city::map::v2::LANE_TURN_STRAIGHT; },
                {a, b});
      add_phase(TurnsLeft, {a, b});
    } else {
      // An axis with an empty group ends up here too, since an empty group never has a dedicated
      // left. With lanes in groups 0, 1 and 2 and no dedicated lefts, the phases come out for 0, 2
      // and then 1.
      for (int g : {a, b}) {
        if (!groups[g].empty()) add_phase([](const Lane*) { return true; }, {g});
      }
    }
  }

  std::unordered_map<const Lane*, size_t> index_of;
  for (size_t i = 0; i < lanes.size(); ++i) index_of.emplace(lanes[i], i);
  std::vector<std::vector<LightState>> phases;
  phases.reserve(selections.size());
  for (const std::vector<bool>& selected : selections) {
    std::vector<LightState> states(lanes.size());
    for (size_t i = 0; i < lanes.size(); ++i) {
      const Lane* lane = lanes[i];
      // Only driving lanes take turns; crosswalks follow below, and a rail
      // lane that never got green would stop its trains for good.
      const bool always_green = lane->Type() != city::map::v2::LANE_TYPE_DRIVING ||
                                lane->Turn() == city::map::v2::LANE_TURN_RIGHT;
      states[i] = always_green || selected[i] ? city::map::v2::LIGHT_STATE_GREEN
                                              : city::map::v2::LIGHT_STATE_RED;
    }
    // A second pass is needed because a crosswalk may come before the lane it crosses in `lanes`.
    // Overlaps with lanes of other junctions are skipped, as they have no state here. A green left
    // turn does not close the crosswalk, only a green straight lane does.
    for (size_t i = 0; i < lanes.size(); ++i) {
      if (!lanes[i]->IsWalkLane()) continue;
      for (const auto& [s, overlap] : lanes[i]->Overlaps()) {
        auto it = index_of.find(overlap.other);
        if (it == index_of.end()) continue;
        const Lane* other = overlap.other;
        if (other->Type() == city::map::v2::LANE_TYPE_DRIVING &&
            other->Turn() == city::map::v2::LANE_TURN_STRAIGHT &&
            states[it->second] == city::map::v2::LIGHT_STATE_GREEN) {
          states[i] = city::map::v2::LIGHT_STATE_RED;
          break;
        }
      }
    }
    phases.push_back(std::move(states));
  }
  return phases;
}

}  // namespace veloria::map
