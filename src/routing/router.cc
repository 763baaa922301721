/*
 * Loads a city map into flat arrays of lanes, roads and AOIs, and answers lookups on them.
 * Router::New runs Load first, then the builders of the driving, walking and transit graphs, and
 * stops at the first error. Ids from the map are turned into array positions through one index per
 * kind, which the Find methods and Load itself use. Speeds by time of day lie in one shared array,
 * where each lane with a profile keeps its offset.
 */
#include "routing/router.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "geometry/polyline.h"
#include "routing/router_records.h"
#include "routing/transit.h"

namespace veloria::routing {

namespace {
const Logger& Log() {
  static const Logger logger("routing");
  return logger;
}
}  // namespace

// One scratch per thread, kept between calls, so searches on different threads do not share it.
// Two users on the same thread get the same object and must not overlap.
SearchScratch& ThreadScratch() {
  thread_local SearchScratch scratch;
  return scratch;
}

// Interpolates at distance s along the line, clamped to its ends. With lengths 0, 10, 30 and s =
// 15, the first length not below s is at i = 2, the span is 20 and k = 0.25, a quarter of the way
// from line[1] to line[2].
geometry::Point Router::Lane::PointAt(double s) const {
  // Must come first: a lane without a line has no lengths either, so lengths.back() below would be
  // invalid.
  if (line.empty()) return {};
  if (s <= 0 || line.size() == 1) return line.front();
  if (s >= lengths.back()) return line.back();
  const size_t i = std::lower_bound(lengths.begin(), lengths.end(), s) - lengths.begin();
  if (i == 0) return line.front();
  const double span = lengths[i] - lengths[i - 1];
  const double k = span > 0 ? (s - lengths[i - 1]) / span : 0;
  return geometry::Blend(line[i - 1], line[i], k);
}

Router::Router() = default;
Router::~Router() = default;

Result<std::unique_ptr<Router>> Router::New(const city::map::v2::Map& map,
                                            const city::routing::v2::RoadStatuses& statuses) {
  std::unique_ptr<Router> router(new Router());
  if (Result<void> r = router->Load(map, statuses); !r.ok()) return Error{r.error()};
  if (Result<void> r = router->BuildDriveGraph(map); !r.ok()) return Error{r.error()};
  if (Result<void> r = router->BuildWalkGraph(map); !r.ok()) return Error{r.error()};
  if (Result<void> r = router->BuildTransit(map); !r.ok()) return Error{r.error()};
  Log().Info("router ready: {} driving nodes, {} walking nodes, {} station nodes",
             router->drive_.NodeCount(), router->walk_.NodeCount(), router->bus_.NodeCount());
  return router;
}

// Lanes are loaded before roads and statuses, because both find their lanes through lane_index_.
// Each array gets its full size up front, so an index stored in a map or a road stays valid.
Result<void> Router::Load(const city::map::v2::Map& map,
                          const city::routing::v2::RoadStatuses& statuses) {
  lanes_.resize(map.lanes_size());
  for (int i = 0; i < map.lanes_size(); ++i) {
    const city::map::v2::Lane& record = map.lanes(i);
    Lane& lane = lanes_[i];
    lane.id = record.id();
    lane.type = record.type();
    lane.parent_id = record.parent_id();
    lane.max_speed = record.max_speed();
    for (const auto& node : record.center_line().nodes()) {
      lane.line.push_back({node.x(), node.y(), node.has_z() ? node.z() : 0});
    }
    if (!lane.line.empty()) lane.lengths = geometry::GetPolylineLengths2D(lane.line);
    // emplace leaves an existing entry alone and reports false, which is how a duplicate id is
    // found.
    if (!lane_index_.emplace(lane.id, i).second) {
      return Error{fmt::format("lane id {} appears twice in the map", lane.id)};
    }
  }
  roads_.resize(map.roads_size());
  for (int i = 0; i < map.roads_size(); ++i) {
    const city::map::v2::Road& record = map.roads(i);
    Road& road = roads_[i];
    road.id = record.id();
    for (int32_t lane_id : record.lane_ids()) {
      auto it = lane_index_.find(lane_id);
      if (it == lane_index_.end()) {
        return Error{
            fmt::format("road {} lists lane {}, which the map does not have", road.id, lane_id)};
      }
      // Every listed lane must exist, but only driving lanes are kept, in the order of the record.
      if (lanes_[it->second].type == city::map::v2::LANE_TYPE_DRIVING) {
        road.driving_lanes.push_back(it->second);
      }
    }
    if (!road_index_.emplace(road.id, i).second) {
      return Error{fmt::format("road id {} appears twice in the map", road.id)};
    }
  }
  aois_.resize(map.aois_size());
  for (int i = 0; i < map.aois_size(); ++i) {
    const city::map::v2::Aoi& record = map.aois(i);
    Aoi& aoi = aois_[i];
    aoi.id = record.id();
    for (const auto& p : record.positions()) {
      // The center is the mean of the corner points, not the centroid of the area: (0,0), (4,0),
      // (4,4), (0,4) give (2,2). Without positions it keeps its initial value, and the check below
      // avoids dividing by zero.
      aoi.center.X += p.x();
      aoi.center.Y += p.y();
    }
    if (record.positions_size() > 0) {
      aoi.center.X /= record.positions_size();
      aoi.center.Y /= record.positions_size();
    }
    if (!aoi_index_.emplace(aoi.id, i).second) {
      return Error{fmt::format("AOI id {} appears twice in the map", aoi.id)};
    }
  }
  int ignored = 0;
  for (const auto& status : statuses.road_statuses()) {
    auto it = lane_index_.find(status.id());
    if (it == lane_index_.end()) {
      // Unlike a road naming an unknown lane, this does not fail the load; such statuses are only
      // counted for one warning.
      ++ignored;
      continue;
    }
    // Only a whole day's profile is used; others leave the lane at its limit.
    if (status.speed_size() != kTimeSlices) continue;
    // The offset is taken before the insert, so it points at the first value added: 0 for the
    // first profile, kTimeSlices for the second. An offset survives the array's reallocation,
    // where a pointer would not. If a lane has two full profiles, the later one counts.
    lanes_[it->second].profile = static_cast<int64_t>(speed_profiles_.size());
    speed_profiles_.insert(speed_profiles_.end(), status.speed().begin(), status.speed().end());
  }
  if (ignored > 0) Log().Warn("{} road statuses name lanes the map does not have", ignored);
  return {};
}

// A negative offset means no profile, so the limit holds all day. The slice must lie in [0,
// kTimeSlices); a larger one would read past this lane's profile.
double Router::LaneSpeed(const Lane& lane, int slice) const {
  return lane.profile < 0 ? lane.max_speed : speed_profiles_[lane.profile + slice];
}

// Null for an unknown id; otherwise a pointer into lanes_, valid while that array is not resized.
const Router::Lane* Router::FindLane(int32_t id) const {
  auto it = lane_index_.find(id);
  return it == lane_index_.end() ? nullptr : &lanes_[it->second];
}

const Router::Aoi* Router::FindAoi(int32_t id) const {
  auto it = aoi_index_.find(id);
  return it == aoi_index_.end() ? nullptr : &aois_[it->second];
}

// The parent is looked up among the roads only once the lane is known to be on one.
bool Router::HasRoadLaneId(int32_t id) const {
  const Lane* lane = FindLane(id);
  return lane != nullptr && lane->on_road() && road_index_.contains(lane->parent_id);
}

std::vector<int32_t> Router::RoadIds() const {
  std::vector<int32_t> ids;
  for (const Road& road : roads_) ids.push_back(road.id);
  return ids;
}

std::vector<int32_t> Router::AoiIds() const {
  std::vector<int32_t> ids;
  for (const Aoi& aoi : aois_) ids.push_back(aoi.id);
  return ids;
}

// An AOI gives its center, a lane the first point of its line. An unknown id or a lane without a
// line gives a default point, not an error.
geometry::Point Router::PositionPoint(const city::geo::v2::Position& position) const {
  if (position.has_aoi_position()) {
    const Aoi* aoi = FindAoi(position.aoi_position().aoi_id());
    return aoi != nullptr ? aoi->center : geometry::Point{};
  }
  const Lane* lane = FindLane(position.lane_position().lane_id());
  return lane != nullptr && !lane->line.empty() ? lane->line.front() : geometry::Point{};
}

}  // namespace veloria::routing
