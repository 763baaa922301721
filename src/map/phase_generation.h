#ifndef VELORIA_MAP_PHASE_GENERATION_H_
#define VELORIA_MAP_PHASE_GENERATION_H_

// Candidate phases for the adaptive control of a junction whose map record
// has none, derived from where its driving lanes come from.
//
// Each driving lane is put in one of four approach groups by the heading at
// the end of its approach lane (its first predecessor), relative to the
// first driving lane's: 0 from the same direction (within 45 degrees), 1 from
// +90, 2 from the opposite, 3 from -90. Groups 0 and 2 form the first axis,
// 1 and 3 the second. An axis whose two groups both have a dedicated left
// turn (an approach lane that only feeds left turns and U-turns) gets a
// phase for its straight lanes and then one for its left turns; otherwise
// every non-empty group gets a phase of its own. In every phase right turns,
// rail-transit lanes and crosswalks are green, except that a crosswalk is
// red while a straight lane of the junction that it crosses is green.

#include <cstdint>
#include <vector>

#include "city/map/v2/light.pb.h"

namespace veloria::map {

class Lane;

// One state per lane of `lanes` (the junction's lanes in lane id order) for
// each phase; none when fewer than `min_direction_group` groups have lanes.
// Stops the process for a driving lane without a predecessor.
std::vector<std::vector<city::map::v2::LightState>> GenerateAvailablePhases(
    int32_t junction_id, const std::vector<Lane*>& lanes, int64_t min_direction_group);

}  // namespace veloria::map

#endif  // VELORIA_MAP_PHASE_GENERATION_H_
