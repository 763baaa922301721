#ifndef VELORIA_MAP_LANE_H_
#define VELORIA_MAP_LANE_H_

// A lane: the unit of the road network on which persons move.
//
// Double buffering: everything persons read during the update phase (the
// sorted vehicle and pedestrian lists, the light, the speed limit, the
// restriction, the blocking pedestrians, the parked vehicles and the
// published counters) was set in the prepare phase before it. Everything
// persons change during the update phase goes into a buffer (under its own
// small mutex, or a vehicle's own entry of the next keys) and is applied by
// `Prepare` of the next step. `Prepare` of different lanes runs in parallel
// and touches only its own lane. The junction controllers call `SetLight`
// after that.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/prefetch.h"
#include "base/result.h"
#include "city/map/v2/lane_state.pb.h"
#include "city/map/v2/light.pb.h"
#include "city/map/v2/map.pb.h"
#include "city/person/v2/vehicle.pb.h"
#include "core/task_context.h"
#include "geometry/point.h"
#include "geometry/polyline.h"
#include "map/entity.h"
#include "map/lane_list.h"
#include "map/lane_vehicles.h"
#include "map/output_rows.h"

namespace veloria::map {

class Aoi;
class Junction;
class LaneManager;
class Road;

struct Connection {
  Lane* lane = nullptr;
  city::map::v2::LaneConnectionType type = city::map::v2::LANE_CONNECTION_TYPE_UNSPECIFIED;
};

// A conflict point with another lane.
struct Overlap {
  Lane* other = nullptr;
  double other_s = 0;  // distance along the other lane
  bool self_first = false;
};

// Time window of the average-speed smoothing, seconds.
inline constexpr double kAvgVWindow = 600;

// The part of a lane that the per-step loops touch for every lane. The lane
// manager keeps these records in one contiguous array, apart from the lanes
// themselves, so that a step over a city of mostly idle lanes reads one
// cache line per lane, from an array compact enough to stay in cache, and
// visits a lane only when it has something to do.
struct alignas(64) LaneStepState {
  LaneRuntime runtime;  // In/OutVehicleCnt are incremented atomically
  LaneRuntime snapshot;
  double max_v = 0;  // speed limit in force
  // Persons on the lane's own list; the lists change only in prepare.
  int32_t listed = 0;
  // Set by every buffered writer (persons and the lane service), so that
  // prepare skips a lane with nothing buffered without looking at each buffer.
  std::atomic<bool> pending{false};
  bool restriction = false;
  bool driving = false;

  // Buffers to apply, vehicles (they publish new keys every step), or
  // walkers enough to have moved out of order.
  bool NeedsPrepare() const {
    return pending.load(std::memory_order_relaxed) || listed >= (driving ? 1 : 2);
  }
  void Publish() {
    snapshot = runtime;
    runtime.InVehicleCnt = 0;
    runtime.OutVehicleCnt = 0;
  }
  // Exponential smoothing of the average speed toward `mean_v`, with k =
  // e^(-DT / kAvgVWindow).
  void Smooth(double k, double mean_v) { runtime.AvgV = k * runtime.AvgV + (1 - k) * mean_v; }
  // The update of a driving lane without vehicles: the average speed drifts
  // toward the speed limit.
  void UpdateEmpty(double k) {
    runtime.Cnt = 0;
    Smooth(k, max_v);
  }
};

class Lane {
 public:
  // Builds the lane from its record (geometry, lists, light), with its
  // per-step state in `step` (owned by the lane manager); links come later
  // with `Link`. Stops the process on an unknown lane type or a center line
  // of fewer than two points.
  Lane(const core::ITaskContext* ctx, const city::map::v2::Lane& record, LaneStepState* step);
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Resolves the record's neighbours, side lanes and overlaps through the
  // lane manager; stops the process on an unknown id.
  void Link(const city::map::v2::Lane& record, const LaneManager& lanes);
  void SetParentRoadWhenInit(Road* road, int32_t road_id, int offset);
  void SetParentJunctionWhenInit(Junction* junction, int32_t junction_id);
  void AddAoiWhenInit(Aoi* aoi, int32_t aoi_id);  // thread-safe

  // Per-step work, driven by the lane manager. Prepare = PrepareWork (only
  // when the step state says there is some) then the step state's Publish.
  void Prepare();
  void PrepareWork();
  // Driving lanes; `k` is the smoothing factor of the average speed,
  // e^(-DT / kAvgVWindow), the same for every lane.
  void Update(double k);

  // Buffered changes (update phase, any thread). Vehicles go only on
  // driving lanes and pedestrians only on walking lanes; anything else, a
  // node added while linked somewhere, or a node or vehicle removed where it
  // is not listed stops the process. A vehicle is named by its person and the key it
  // published last (see lane_vehicles.h); `need_count` counts it as entering
  // or leaving the lane.
  void AddVehicle(IPerson* person, double s, double v, double length, bool need_count);
  void RemoveVehicle(IPerson* person, double s, bool need_count);
  // A vehicle added in this update phase that leaves again at once.
  void CancelVehicle(IPerson* person, bool need_count);
  // The next key of a vehicle listed here (its driver only; returns its
  // index, searched from `hint`), or of one added in this update phase.
  int SetVehicleKey(IPerson* person, double old_s, double s, double v, int hint) {
    return vehicles_.SetKey(person, old_s, s, v, hint);
  }
  void SetPendingVehicleKey(IPerson* person, double s, double v) {
    vehicles_.SetPendingKey(person, s, v);
  }
  void AddPedestrian(PedestrianNode* node);
  void RemovePedestrian(PedestrianNode* node);
  void AddBlockingPedestrian(Obstacle obstacle);
  void AddParkingVehicle(IPerson* person);
  void RemoveParkingVehicle(IPerson* person);
  void SetMaxV(double v);
  void SetRestriction(bool restriction);
  // Ignored in the no-signal ranges (the lane stays green for ever).
  void SetLight(city::map::v2::LightState state, double remaining_time);

  // Identity and topology.
  int32_t ID() const { return id_; }
  std::string String() const;
  city::map::v2::LaneType Type() const { return type_; }
  city::map::v2::LaneTurn Turn() const { return turn_; }
  bool IsWalkLane() const { return Type() == city::map::v2::LANE_TYPE_WALKING; }
  bool InJunction() const { return parent_junction_ != nullptr; }
  bool InRoad() const { return parent_road_ != nullptr; }
  Junction* ParentJunction() const { return parent_junction_; }
  Road* ParentRoad() const { return parent_road_; }
  int32_t ParentID() const { return parent_id_; }
  // Index in the road's lane list, 0 = leftmost; stops the process when the
  // lane is not in a road.
  int OffsetInRoad() const;
  // Sorted by lane id.
  const std::vector<std::pair<int32_t, Connection>>& Predecessors() const { return predecessors_; }
  const std::vector<std::pair<int32_t, Connection>>& Successors() const { return successors_; }
  // For a driving lane in a junction: the single neighbour, or null when
  // there is not exactly one. Otherwise an error.
  Result<Lane*> UniquePredecessor() const;
  Result<Lane*> UniqueSuccessor() const;
  Lane* LeftLane() const { return NeighborLane(LEFT); }
  Lane* RightLane() const { return NeighborLane(RIGHT); }
  Lane* NeighborLane(int side) const {
    if (side != LEFT && side != RIGHT) PanicBadSide(side);
    return nearest_side_lane_[side];
  }
  // 0 for this lane, -k for the k-th lane to the left, +k to the right;
  // stops the process for a lane of another road.
  int GetRelativePosition(const Lane* other) const;
  // The candidate nearest to this lane sideways (first on ties), or null.
  Lane* GetClosestLane(const std::vector<Lane*>& candidates) const;
  // Conflict points keyed by the distance along this lane, ascending.
  const std::vector<std::pair<double, Overlap>>& Overlaps() const { return overlaps_; }
  // AOIs with a position on this lane, sorted by id.
  const std::vector<std::pair<int32_t, Aoi*>>& Aois() const { return aois_; }

  // Geometry.
  double Length() const { return length_; }
  double Width() const { return width_; }
  const std::vector<geometry::Point>& Line() const { return line_; }
  geometry::Point GetPositionByS(double s) const;
  geometry::PolylineDirection GetDirectionByS(double s) const;
  // Moved `offset` metres to the right of the direction of travel.
  geometry::Point GetOffsetPositionByS(double s, double offset) const;
  double ProjectToLane(const geometry::Point& point) const;
  // `other_s` on `other` as the same fraction of this lane; both lanes must
  // share their parent road.
  double ProjectFromLane(const Lane* other, double other_s) const;

  // State published by the last prepare.
  double MaxV() const { return max_v_; }
  bool Restriction() const { return restriction_; }
  std::pair<city::map::v2::LightState, double> Light() const {
    return {light_state_, light_remaining_time_};
  }
  // Asks for what a driver at slot `index` of this lane reads of it first:
  // the lane's leading lines and the slot.
  void PrefetchForDriver(int index) const {
    PrefetchLines(this, 5 * kCacheLine);
    vehicles_.Prefetch(index);
  }
  // The same for a driver behind, to whom this is a lane ahead: its length,
  // successor, light, closure and blocking pedestrians.
  void PrefetchAsLaneAhead() const { PrefetchLines(this, 2 * kCacheLine); }
  // The unique successor of a junction lane; null on a road.
  const Lane* SuccessorInJunction() const { return InJunction() ? unique_successor_ : nullptr; }
  // A junction lane whose light is not green.
  bool IsNoEntry() const;
  bool InMicroscopicRange() const { return in_microscopic_range_; }
  bool InNoSignalRanges() const { return in_no_signal_ranges_; }
  // Longitude and latitude of the center line's middle point.
  const geometry::Point& CenterLngLat() const { return center_lng_lat_; }
  double AvgV() const { return step_->snapshot.AvgV; }
  const LaneRuntime& Snapshot() const { return step_->snapshot; }
  const LaneVehicles& Vehicles() const { return vehicles_; }
  PedestrianList& Pedestrians() { return pedestrians_.list(); }
  const PedestrianList& Pedestrians() const { return pedestrians_.list(); }
  const VehicleSlot* FirstVehicle() const { return vehicles_.First(); }  // rearmost
  const VehicleSlot* LastVehicle() const { return vehicles_.Last(); }    // front-most
  // The vehicles just behind and just ahead, on the nearest side lane
  // `side`, of a vehicle at `s` on this lane, matched by the fraction of the
  // lanes' lengths: ahead = the first at or beyond the fraction. Null where
  // there is none (or no side lane).
  struct Beside {
    const VehicleSlot* behind = nullptr;
    const VehicleSlot* ahead = nullptr;
  };
  Beside VehiclesBeside(int side, double s) const;
  // Vehicles on the list that are not only the shadow of a lane change.
  int VehicleCount() const;
  // Ascending by S; reported anew every step.
  const std::vector<Obstacle>& BlockingPedestrians() const { return blocking_pedestrians_; }
  // Sorted by person id.
  const std::vector<IPerson*>& ParkingVehicles() const { return parking_vehicles_; }
  // The lane's share of a signal phase's pressure (adaptive control).
  double GetPressure() const;

  // Records and outputs.
  city::map::v2::LaneState ToStatePb(bool exclude_person) const;
  city::person::v2::ObservedLane ToObservedLanePb() const;
  nlohmann::json ToGeoJSON() const;
  // The lane's signal row; stops the process for a lane outside any junction.
  TrafficLightRow ToTrafficLightOutput() const;

 private:
  [[noreturn]] void PanicBadSide(int side) const;
  // Apply the buffers that writers filled during the update phase.
  void ApplyParkingBuffers();
  void ApplyBlockingBuffer();
  // Validated index of the first center-line point at or beyond `s`, which
  // is clamped to the line (with a debug message naming `what`).
  size_t PointIndexAtS(double& s, const char* what) const;
  // Vehicles per metre on `lane`, over `lane` and `neighbors` when the lane is
  // too short to say much alone.
  static double Density(const Lane* lane,
                        const std::vector<std::pair<int32_t, Connection>>& neighbors);

  // What a driver reads of the lanes around it every step comes first, so
  // that a lane costs it a few cache lines: length, parents, the unique
  // neighbours in a junction, the nearest side lanes, the light, the width,
  // the blocking pedestrians, the vehicle arrays, the center line and the
  // connections.
  LaneStepState* step_;
  double length_ = 0;
  Junction* parent_junction_ = nullptr;
  Road* parent_road_ = nullptr;
  Lane* unique_predecessor_ = nullptr;
  Lane* unique_successor_ = nullptr;
  // The speed limit and closure in force, as the step state has them: the
  // lanes ahead are read for these, and this line is read anyway.
  double max_v_ = 0;
  city::map::v2::LaneType type_;
  city::map::v2::LightState light_state_ = city::map::v2::LIGHT_STATE_GREEN;
  double light_remaining_time_;
  double width_ = 0;
  int offset_in_road_ = -1;
  bool in_no_signal_ranges_ = false;
  bool restriction_ = false;
  std::vector<Obstacle> blocking_pedestrians_;
  Lane* nearest_side_lane_[2] = {nullptr, nullptr};  // front of `side_lanes_`
  std::vector<double> line_lengths_;
  std::vector<geometry::Point> line_;
  std::vector<geometry::PolylineDirection> line_directions_;
  std::vector<std::pair<int32_t, Connection>> predecessors_;
  std::vector<std::pair<int32_t, Connection>> successors_;
  LaneVehicles vehicles_;  // its arrays first, its buffers after
  bool restriction_buffer_ = false;  // written atomically (lane service)
  double max_v_buffer_;              // written atomically (lane service)
  LaneList<PedestrianNode> pedestrians_;

  std::mutex blocking_mutex_;
  std::vector<Obstacle> blocking_buffer_;

  std::mutex parking_add_mutex_;
  std::mutex parking_remove_mutex_;
  std::vector<IPerson*> parking_add_buffer_;
  std::vector<IPerson*> parking_remove_buffer_;
  std::vector<IPerson*> parking_vehicles_;  // sorted by person id

  const core::ITaskContext* ctx_;
  int32_t id_;
  city::map::v2::LaneTurn turn_;
  int32_t parent_id_ = -1;

  std::vector<Lane*> side_lanes_[2];  // nearest first
  std::vector<std::pair<double, Overlap>> overlaps_;
  std::mutex aois_mutex_;
  std::vector<std::pair<int32_t, Aoi*>> aois_;

  geometry::Point center_lng_lat_;
  bool in_microscopic_range_ = false;
};

}  // namespace veloria::map

#endif  // VELORIA_MAP_LANE_H_
