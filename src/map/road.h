#ifndef VELORIA_MAP_ROAD_H_
#define VELORIA_MAP_ROAD_H_

// A road: the parallel lanes between two junctions that run in one
// direction, with the walking lanes and at most one rail-transit lane beside
// them. A road holds no moving state; speeds, levels and counts are derived
// on demand from the state its lanes published in the last prepare, so every
// query is safe during the update phase.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "city/map/v2/map.pb.h"
#include "city/map/v2/road_service.pb.h"
#include "core/task_context.h"

namespace veloria::map {

class Junction;
class Lane;
class LaneManager;

// The congestion level of a road whose driving lanes run at `ratio` of its
// speed limit: overload (5) below 0.2, 4 below 0.4, 3 below 0.6, 2 below 0.8, else 1.
city::map::v2::RoadLevel RoadLevelOfSpeedRatio(double ratio);

struct RoadCongestion {
  double avg_v = 0;  // m/s
  city::map::v2::RoadLevel level = city::map::v2::ROAD_LEVEL_CLEAR;
};

class Road {
 public:
  // Takes the record's lanes from `lanes` and becomes their parent. Stops the
  // process on a second rail-transit lane or an unknown lane type.
  Road(const core::ITaskContext* ctx, const city::map::v2::Road& record, const LaneManager& lanes);
  Road(const Road&) = delete;
  Road& operator=(const Road&) = delete;

  // Links the road to the junctions its driving lanes come from and lead to;
  // stops the process when a neighbour lies outside a junction or the
  // junctions differ.
  void InitAfterJunction();

  int32_t ID() const { return id_; }
  std::string String() const;
  // Every lane, leftmost first.
  const std::vector<Lane*>& Lanes() const { return lanes_; }
  // Leftmost first; the last one is the rightmost.
  const std::vector<Lane*>& DrivingLanes() const { return driving_lanes_; }
  const std::vector<Lane*>& WalkingLanes() const { return walking_lanes_; }
  const std::vector<Lane*>& RailLanes() const { return rail_lanes_; }
  bool Contains(const Lane* lane) const;

  // Null at a dead end.
  Junction* DrivingPredecessor() const { return driving_predecessor_; }
  Junction* DrivingSuccessor() const { return driving_successor_; }

  // Mean speed limit of the driving lanes at start-up (0 without driving
  // lanes); later limits of single lanes do not change it.
  double MaxV() const { return original_max_v_; }
  // Mean of the driving lanes' smoothed speeds (0 without driving lanes).
  double GetAvgV() const;
  // Mean length of the driving lanes (0 without driving lanes).
  double GetAvgDrivingL() const;
  // (0, restricted) when every driving lane is closed (also when there is
  // none), else the mean speed and its level.
  RoadCongestion GetRoadCongestionState() const;

  // The rightmost driving lane and the distance on it level with `s` on
  // `walking_lane`, which must be a walking lane of this road.
  std::pair<Lane*, double> ProjectToNearestDrivingLane(const Lane* walking_lane, double s) const;
  // The first walking lane and the distance on it level with `s` on
  // `driving_lane`, which must be a driving lane of this road; (null, 0)
  // when the road has no walking lane.
  std::pair<Lane*, double> ProjectToNearestWalkingLane(const Lane* driving_lane, double s) const;
  // Stops the process for a road without driving lanes.
  Lane* RightestDrivingLane() const;
  // The rail-transit lane when there is one, else the rightmost driving
  // lane; stops the process when the road has neither.
  Lane* RightestNonWalkingLane() const;

 private:
  void CheckContains(const Lane* lane) const;

  const core::ITaskContext* ctx_;
  int32_t id_;
  std::vector<Lane*> lanes_;
  std::vector<Lane*> driving_lanes_;
  std::vector<Lane*> walking_lanes_;
  std::vector<Lane*> rail_lanes_;
  Junction* driving_predecessor_ = nullptr;
  Junction* driving_successor_ = nullptr;
  double original_max_v_ = 0;
};

}  // namespace veloria::map

#endif  // VELORIA_MAP_ROAD_H_
