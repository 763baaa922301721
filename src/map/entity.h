#ifndef VELORIA_MAP_ENTITY_H_
#define VELORIA_MAP_ENTITY_H_

// The small records the road network shares with the persons that move on
// it, and `IPerson`, what the network sees of a person.
//
// Persons live in stable storage. Walkers own their list nodes, which lanes
// link into sorted lists (geometry/list.h): a node's `Value` is the person,
// its `S` the person's distance along the lane. Vehicles are copied into
// their lanes' arrays instead (lane_vehicles.h).

#include <cstdint>

#include "city/person/v2/motion.pb.h"
#include "geometry/list.h"
#include "geometry/point.h"

namespace veloria::map {

class Lane;

// Side and direction indices.
inline constexpr int LEFT = 0;
inline constexpr int RIGHT = 1;
inline constexpr int BEFORE = 0;
inline constexpr int AFTER = 1;

enum class CrowdStatus : int32_t {
  kRunning = 0,
  kPause = 1,
  kReachTarget = 2,
};

// A person's published state in an AOI's indoor crowd.
struct CrowdSnapshot {
  CrowdStatus Status = CrowdStatus::kRunning;
  geometry::Point XYZ;  // position
  geometry::Point VV;   // velocity, m/s
};

// What lanes and AOIs read of a person during a step. The values below are
// the ones the person published in the last prepare phase (its snapshot);
// they are plain fields so that the lanes' per-vehicle loops read them
// without a call. The virtual operations are for outputs and services only.
class IPerson {
 public:
  virtual ~IPerson() = default;

  int32_t ID() const { return id_; }
  // Speed (m/s) and vehicle length (m) as published.
  double V() const { return published_v_; }
  double Length() const { return published_length_; }
  // The lane on which this vehicle appears only as the shadow of a lane
  // change, or null.
  const Lane* ShadowLane() const { return published_shadow_lane_; }

  // The person's row as lanes and services report it.
  virtual city::person::v2::PersonMotion ToMotionPb() const = 0;
  // The person's state in its AOI's crowd.
  virtual CrowdSnapshot GetCrowdSnapshot() const = 0;

 protected:
  explicit IPerson(int32_t id) : id_(id) {}
  // Called by the person in its prepare, the only writer.
  void PublishLaneView(double v, double length, const Lane* shadow_lane) {
    published_v_ = v;
    published_length_ = length;
    published_shadow_lane_ = shadow_lane;
  }
  // The same with the length unchanged (a drive goes on).
  void PublishLaneView(double v, const Lane* shadow_lane) {
    published_v_ = v;
    published_shadow_lane_ = shadow_lane;
  }

 private:
  int32_t id_;
  double published_v_ = 0;
  double published_length_ = 0;
  const Lane* published_shadow_lane_ = nullptr;
};

using PedestrianNode = container::ListNode<IPerson*, container::Empty>;
using PedestrianList = container::List<IPerson*, container::Empty>;

// Counters of a lane for one step.
struct LaneRuntime {
  int32_t InVehicleCnt = 0;   // vehicles that entered during the step
  int32_t OutVehicleCnt = 0;  // vehicles that left
  int32_t Cnt = 0;            // vehicles on the lane (shadows included)
  double AvgV = 0;            // smoothed average speed, m/s
};

// A pedestrian blocking a lane this step, at distance S along it.
struct Obstacle {
  double S = 0;
};

}  // namespace veloria::map

#endif  // VELORIA_MAP_ENTITY_H_
