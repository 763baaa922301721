/*
 * Owns the managers of the map's entities and drives them: a daily build in dependency order, then
 * a prepare and an update phase per step. A manager that needs others receives them by reference
 * in `Init`, so moving a build step forward would hand it one that is not filled yet for that day.
 * The per-step calls pass over a manager that reports itself empty.
 */
#include "map/road_network.h"

#include <fmt/format.h>

#include "map/aoi_manager.h"
#include "map/junction_manager.h"
#include "map/lane_manager.h"
#include "map/poi_manager.h"
#include "map/road_manager.h"
#include "map/subline_manager.h"

namespace veloria::map {

RoadNetwork::RoadNetwork(const core::ITaskContext* ctx)
    : lanes_(std::make_unique<LaneManager>(ctx)),
      pois_(std::make_unique<PoiManager>(ctx)),
      aois_(std::make_unique<AoiManager>(ctx)),
      roads_(std::make_unique<RoadManager>(ctx)),
      junctions_(std::make_unique<JunctionManager>(ctx)),
      sublines_(std::make_unique<SublineManager>(ctx)) {}

// Defined here because the header only forward-declares the managers, and `unique_ptr` needs the
// complete types to delete them.
RoadNetwork::~RoadNetwork() = default;

void RoadNetwork::Init(const city::map::v2::Map& map) {
  lanes_->Init(map.lanes());
  pois_->Init(map.pois());
  aois_->Init(map.aois(), *pois_, *lanes_);
  roads_->Init(map.roads(), *lanes_);
  junctions_->Init(map.junctions(), *lanes_, *roads_);
  // A second pass over the roads: junctions take the roads as input, so the links back to them can
  // only be set now.
  roads_->InitAfterJunction();
  sublines_->Init(map.sublines(), *roads_, *aois_);
  // The release store pairs with the acquire load in `Built`: a thread that reads true also sees
  // everything built above. Later days leave the flag true while they rebuild.
  built_.store(true, std::memory_order_release);
}

// Junctions count as lane work because their lights are prepared in the same branch, after the
// lanes.
bool RoadNetwork::HasLaneWork() const { return !lanes_->Empty() || !junctions_->Empty(); }
bool RoadNetwork::HasAoiWork() const { return !aois_->Empty(); }

void RoadNetwork::PrepareLanesAndLights() {
  PrepareLanes();
  PrepareLights();
}

void RoadNetwork::PrepareLanes() {
  if (!lanes_->Empty()) lanes_->Prepare();
}

void RoadNetwork::PrepareLights() {
  if (!junctions_->Empty()) junctions_->Prepare();
}

void RoadNetwork::PrepareAois() {
  if (!aois_->Empty()) aois_->Prepare();
}

std::string RoadNetwork::LightSummary() const {
  int green = 0, yellow = 0, red = 0, any = 0;
  for (const Lane& lane : lanes_->Lanes()) {
    if (!lane.InJunction()) continue;
    // Counted before the light is looked at, so junction lanes in some other state still yield a
    // line with zeros instead of an empty string.
    ++any;
    switch (lane.Light().first) {
      case city::map::v2::LIGHT_STATE_GREEN: ++green; break;
      case city::map::v2::LIGHT_STATE_YELLOW: ++yellow; break;
      case city::map::v2::LIGHT_STATE_RED: ++red; break;
      default: break;
    }
  }
  if (any == 0) return {};
  return fmt::format("lights: {} green, {} yellow, {} red", green, yellow, red);
}

void RoadNetwork::Update(double dt) {
  if (!aois_->Empty()) aois_->Update(dt);
  if (!junctions_->Empty()) junctions_->Update(dt);
  if (!lanes_->Empty()) lanes_->Update();
}

}  // namespace veloria::map
