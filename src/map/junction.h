#ifndef VELORIA_MAP_JUNCTION_H_
#define VELORIA_MAP_JUNCTION_H_

// A junction: the lanes that connect the roads meeting at an intersection,
// its driving lanes grouped by movement (incoming road, outgoing road), and
// at most one signal controller that sets the lights of its lanes.
//
// The controller is chosen at construction: the map's fixed program when the
// configuration prefers fixed lights and the junction has one, otherwise
// adaptive control over the map's candidate phases (generated when the map
// has none). Then, with the probability `tl.all_green_ratio` drawn from the
// junction's own random engine (seed offset + id, so a run repeats), the
// signal is switched off for good: the lanes stay green.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/random_engine.h"
#include "base/result.h"
#include "city/map/v2/light.pb.h"
#include "city/map/v2/map.pb.h"
#include "core/options.h"
#include "core/task_context.h"
#include "map/traffic_light.h"

namespace veloria::map {

class Lane;
class LaneManager;
class Road;
class RoadManager;

// The driving lanes of a junction that lead from one road to another.
struct LaneGroup {
  const Road* in_road = nullptr;
  const Road* out_road = nullptr;
  double in_angle = 0;
  double out_angle = 0;
  std::vector<Lane*> lanes;  // in the record's order
};

// The logger of the junctions and their manager.
const Logger& JunctionLog();

class Junction {
 public:
  // The settings a junction reads when it is built.
  struct Settings {
    core::TlOptions tl;
    uint64_t seed_offset = 0;
  };

  // Takes the record's lanes from `lanes` (becoming their parent) and the
  // roads of its lane groups from `roads`; stops the process on ids they do
  // not know or on a fixed program that cannot be set.
  Junction(const core::ITaskContext* ctx, const city::map::v2::Junction& record,
           const LaneManager& lanes, const RoadManager& roads, const Settings& settings);
  Junction(const Junction&) = delete;
  Junction& operator=(const Junction&) = delete;

  int32_t ID() const { return id_; }
  std::string String() const;
  // In the record's lane id order, which indexes every phase's states.
  const std::vector<Lane*>& Lanes() const { return lanes_; }

  // The movement from `in_road` to `out_road`, or null when the junction
  // does not connect them.
  const LaneGroup* DrivingLaneGroup(const Road* in_road, const Road* out_road) const;
  const std::vector<LaneGroup>& DrivingLaneGroups() const { return lane_groups_; }
  // The candidate phases of adaptive control (the map's or generated ones).
  const std::vector<std::vector<city::map::v2::LightState>>& Phases() const { return phases_; }

  // Whether a controller exists and is ok.
  bool HasTrafficLight() const { return traffic_light_ != nullptr && traffic_light_->Ok(); }
  // Null when the junction has no signal.
  TrafficLight* GetTrafficLight() const { return traffic_light_.get(); }
  // Hands `program` to the controller; an error when there is none.
  Result<void> SetTrafficLight(const city::map::v2::TrafficLight& program);

 private:
  void BuildLaneGroups(const city::map::v2::Junction& record, const RoadManager& roads);
  void BuildTrafficLight(const city::map::v2::Junction& record, const Settings& settings);

  const core::ITaskContext* ctx_;
  int32_t id_;
  std::vector<Lane*> lanes_;
  std::vector<LaneGroup> lane_groups_;
  std::vector<std::vector<city::map::v2::LightState>> phases_;
  std::unique_ptr<TrafficLight> traffic_light_;
  Engine generator_;
};

}  // namespace veloria::map

#endif  // VELORIA_MAP_JUNCTION_H_
