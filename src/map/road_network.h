#ifndef VELORIA_MAP_ROAD_NETWORK_H_
#define VELORIA_MAP_ROAD_NETWORK_H_

// The road network of a run: the lane, POI, AOI, road, junction and subline
// managers, created once and initialised from the map at the start of each
// day in the order in which they need each other (lanes, POIs, AOIs, roads,
// junctions, the roads' links to their junctions, sublines).
//
// Per step the driver calls the prepare work in two branches that may run at
// the same time (lanes then junction lights, which read the lanes; AOIs), and
// the update work of AOIs, junctions and lanes. A branch with nothing to do
// (an empty map, a map without signals) costs no task.

#include <atomic>
#include <memory>
#include <string>

#include "city/map/v2/map.pb.h"
#include "core/task_context.h"

namespace veloria::map {

class LaneManager;
class PoiManager;
class AoiManager;
class RoadManager;
class JunctionManager;
class SublineManager;

class RoadNetwork {
 public:
  explicit RoadNetwork(const core::ITaskContext* ctx);
  ~RoadNetwork();
  RoadNetwork(const RoadNetwork&) = delete;
  RoadNetwork& operator=(const RoadNetwork&) = delete;

  // Builds every entity of `map`; stops the process on a map that cannot be
  // built, naming the record at fault.
  void Init(const city::map::v2::Map& map);

  // Prepare phase: the lanes apply their buffers and sort, then the
  // junction controllers set the lights.
  void PrepareLanesAndLights();
  // The two halves, for a driver that runs the persons' prepare beside the
  // lanes' (the lights read the lanes' lists, so they come after).
  void PrepareLanes();
  void PrepareLights();
  // Prepare phase, beside the branch above: the AOIs apply their buffers.
  void PrepareAois();
  // Update phase: lanes, junction controllers and AOIs, each in parallel
  // inside; `dt` is the step length.
  void Update(double dt);

  // Whether the prepare branches have any work (so the driver can skip
  // starting a task for them).
  bool HasLaneWork() const;
  bool HasAoiWork() const;

  // "lights: %d green, %d yellow, %d red": the signals the junction lanes
  // show this step; empty for a map without junction lanes.
  std::string LightSummary() const;

  // Whether `Init` has finished once: the services answer from an empty
  // network before the first day is built.
  bool Built() const { return built_.load(std::memory_order_acquire); }

  LaneManager& lanes() const { return *lanes_; }
  PoiManager& pois() const { return *pois_; }
  AoiManager& aois() const { return *aois_; }
  RoadManager& roads() const { return *roads_; }
  JunctionManager& junctions() const { return *junctions_; }
  SublineManager& sublines() const { return *sublines_; }

 private:
  std::unique_ptr<LaneManager> lanes_;
  std::unique_ptr<PoiManager> pois_;
  std::unique_ptr<AoiManager> aois_;
  std::unique_ptr<RoadManager> roads_;
  std::unique_ptr<JunctionManager> junctions_;
  std::unique_ptr<SublineManager> sublines_;
  std::atomic<bool> built_{false};
};

}  // namespace veloria::map

#endif  // VELORIA_MAP_ROAD_NETWORK_H_
