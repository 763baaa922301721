#ifndef VELORIA_MAP_AOI_H_
#define VELORIA_MAP_AOI_H_

// An area of interest: a place where persons stay between trips. A polygon
// AOI (its record has an area) has a boundary ring; a point-like one has a
// single position and no inside.
//
// Double buffering: during the update phase persons add and remove
// themselves (as residents, crowd members or parked vehicles) through
// buffers, each under its own mutex; `Prepare` applies them in the next
// prepare phase, removals before additions, so a person that leaves and
// comes back within one step ends inside. Readers see only the lists
// published by the last prepare, sorted by person id.
//
// Random points: many person threads draw from the AOI's engine at once, so
// every draw sequence (a random point, a sleep point) runs under
// `engine_mutex_` and stays contiguous in the engine's stream.

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/random_engine.h"
#include "base/result.h"
#include "city/map/v2/map.pb.h"
#include "core/task_context.h"
#include "geometry/point.h"
#include "map/entity.h"
#include "map/output_rows.h"
#include "map/person_set.h"
#include "map/sorted_id_map.h"

namespace veloria::map {

class Lane;
class LaneManager;
class Poi;
class PoiManager;

// Attempts of the random-point sampler after its first: it tries
// kTryGetRandomPoint + 1 times before falling back to the first vertex.
inline constexpr int kTryGetRandomPoint = 30;

class Aoi {
 public:
  // What a record needs before an AOI can be built from it: at least one
  // position, known lanes and POIs and, where crowds walk indoors, no gate
  // without a position of the same index. The error names the AOI.
  static Result<void> CheckRecord(const core::ITaskContext* ctx, const city::map::v2::Aoi& record,
                                  const PoiManager& pois, const LaneManager& lanes);

  // Builds the AOI and registers it with its lanes. `record` must pass
  // `CheckRecord` (the process stops otherwise) and outlive the AOI.
  Aoi(const core::ITaskContext* ctx, const city::map::v2::Aoi& record, const PoiManager& pois,
      const LaneManager& lanes);
  Aoi(const Aoi&) = delete;
  Aoi& operator=(const Aoi&) = delete;

  // Buffered changes (update phase, any thread).
  void AddPerson(IPerson* person, bool is_crowd);
  void RemovePerson(IPerson* person, bool is_crowd);
  void AddParkingVehicle(IPerson* person);
  void RemoveParkingVehicle(IPerson* person);

  // Applies the buffers; nothing to do (and no lock) when they are empty.
  // Runs in the prepare phase, when no person writes.
  void Prepare();
  // Publishes the crowd members' states (AOIs with indoor crowds only);
  // without `should_clear` the entries of members that left stay.
  void PrepareCrowdSnapshot(bool should_clear);

  // Identity and shape.
  int32_t ID() const { return id_; }
  const city::map::v2::Aoi& ToBasePb() const { return *base_; }
  bool IsPointLike() const { return !area_.has_value(); }
  // Square metres; none for a point-like AOI.
  std::optional<double> Area() const { return area_; }
  const geometry::Point& Centroid() const { return centroid_; }
  // Stops the process with "aoi %d has no boundary" for a point-like AOI.
  const std::vector<geometry::Point>& Boundary() const;
  // Strictly inside the boundary (a point on it is outside); always false
  // for a point-like AOI.
  bool Contains(const geometry::Point& p) const;
  bool EnableCrowd() const { return enable_indoor_; }

  // Lanes the AOI is reached from, and the distance along each of this
  // AOI's position on it (driving and walking lanes in one map).
  const SortedIdMap<Lane*>& DrivingLanes() const { return driving_lanes_; }
  const SortedIdMap<Lane*>& WalkingLanes() const { return walking_lanes_; }
  const SortedIdMap<double>& LaneSs() const { return lane_ss_; }
  // The distance along `lane_id` of this AOI's position; stops the process
  // with "no lane %d with aoi %d" when it has none there.
  double DrivingS(int32_t lane_id) const { return LaneS(lane_id); }
  double WalkingS(int32_t lane_id) const { return LaneS(lane_id); }

  const SortedIdMap<Poi*>& Pois() const { return pois_; }
  // Stops the process with "no poi %d with aoi %d" for a POI of another AOI.
  geometry::Point GetPoiXY(int32_t poi_id) const;

  // Gates exist only in AOIs with indoor crowds.
  const SortedIdMap<geometry::Point>& Gates() const { return gates_; }
  // Stops the process with "no gate %d with aoi %d".
  geometry::Point GetGateXY(int32_t lane_id) const;
  // Within 1 m (exclusive, 3-D) of some gate.
  bool AtAnyGate(const geometry::Point& xy) const;

  // A random point inside, drawn area-weighted over the boundary's fan
  // triangles (see aoi.cc); thread-safe.
  geometry::Point GetRandomXY();
  const std::vector<geometry::Point>& SleepPoints() const { return sleep_points_; }
  // One sleep point chosen uniformly, or the centroid when there are none;
  // thread-safe.
  geometry::Point GetSleepXYByRandom();

  // Stop lanes of the public-transport sublines that serve this station.
  // Updates come from the sublines' parallel start-up, reads only after it.
  void UpdateSublineLaneID(int32_t subline_id, int32_t lane_id);
  // Stops the process with "no subline %d connected to aoi %d".
  int32_t GetSublineLaneID(int32_t subline_id) const;

  // State published by the last prepare, sorted by person id.
  int HeadCount() const { return static_cast<int>(persons_.size()); }
  const std::vector<IPerson*>& Persons() const { return persons_.list(); }
  const std::vector<IPerson*>& Crowds() const { return crowds_.list(); }
  const std::vector<IPerson*>& ParkingVehicles() const { return parking_vehicles_.list(); }
  using CrowdSnapshotEntry = std::pair<IPerson*, CrowdSnapshot>;
  const std::vector<CrowdSnapshotEntry>& CrowdSnapshots() const { return crowd_snapshots_; }
  // The published snapshot of `person`, or null.
  const CrowdSnapshot* FindCrowdSnapshot(const IPerson* person) const;

  // Outputs; polygon AOIs only (none for a point-like one).
  std::optional<CommonAoiRow> ToCommonOutput() const;
  std::optional<SimpleAoiRow> ToSimpleOutput() const;
  std::optional<nlohmann::json> ToGeoJSON() const;

 private:
  struct BufferItem {
    IPerson* person;
    bool is_crowd;
  };

  double LaneS(int32_t lane_id) const;
  void InitIndoor();
  geometry::Point RandomXYLocked();
  void ApplyPersonBuffers();
  void ApplyParkingBuffers();

  const core::ITaskContext* ctx_;
  const city::map::v2::Aoi* base_;
  int32_t id_;
  std::optional<double> area_;
  geometry::Point centroid_;
  std::vector<geometry::Point> boundary_;
  bool enable_indoor_ = false;

  SortedIdMap<Poi*> pois_;
  SortedIdMap<double> lane_ss_;
  SortedIdMap<Lane*> driving_lanes_;
  SortedIdMap<Lane*> walking_lanes_;
  SortedIdMap<geometry::Point> gates_;
  std::vector<geometry::Point> sleep_points_;
  std::vector<double> triangle_areas_;  // fan triangles (p0, p[i+1], p[i+2])

  std::mutex engine_mutex_;
  Engine engine_;

  std::mutex subline_lanes_mutex_;
  SortedIdMap<int32_t> subline_lane_ids_;

  std::mutex add_person_mutex_;
  std::mutex remove_person_mutex_;
  std::vector<BufferItem> add_person_buffer_;
  std::vector<BufferItem> remove_person_buffer_;
  std::mutex add_parking_mutex_;
  std::mutex remove_parking_mutex_;
  std::vector<IPerson*> add_parking_buffer_;
  std::vector<IPerson*> remove_parking_buffer_;
  std::vector<IPerson*> batch_;  // one set's changes while the buffers apply

  PersonSet persons_;
  PersonSet crowds_;
  PersonSet parking_vehicles_;
  std::vector<CrowdSnapshotEntry> crowd_snapshots_;  // sorted by person
  std::vector<CrowdSnapshotEntry> snapshot_scratch_;
};

}  // namespace veloria::map

#endif  // VELORIA_MAP_AOI_H_
