/*
 * Builds one AOI from its map record, then serves its membership, geometry and random points. The
 * constructor checks the record, turns its positions into a boundary and centroid, links POIs and
 * lanes and, where crowds walk indoors, has InitIndoor prepare gates, triangle areas and sleep
 * points. From then on persons only fill buffers; Prepare moves these into the published sets, and
 * PrepareCrowdSnapshot reads the resulting crowd set to publish states. Lookups by lane, POI, gate
 * or subline id stop the process when the id is unknown, while the output methods return nothing
 * for a point-like AOI.
 */
#include "map/aoi.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/log.h"
#include "core/options.h"
#include "geometry/point_pb.h"
#include "geometry/polygon.h"
#include "map/lane.h"
#include "map/lane_manager.h"
#include "map/poi.h"
#include "map/poi_manager.h"

namespace veloria::map {
namespace {

using geometry::Point;

// Never destroyed: a thread may still log while a fatal exit runs.
const Logger& Log() {
  static const Logger* logger = new Logger("aoi");
  return *logger;
}

// Needs the global switch, a recorded area and an id that is not on the disabled list. CheckRecord
// and the constructor share this test, so gates are validated exactly when InitIndoor will read
// them.
bool IndoorEnabled(const core::ITaskContext* ctx, const city::map::v2::Aoi& record) {
  const core::ControlConfig& c = ctx->runtime_config().C;
  return c.enable_indoor && record.has_area() &&
         std::find(c.disable_indoor_aoi_ids.begin(), c.disable_indoor_aoi_ids.end(), record.id()) ==
             c.disable_indoor_aoi_ids.end();
}

// The area centroid in the plane with the mean height of the points. A ring
// of no area (all points on one line) has no area centroid; the mean of its
// vertices stands in so that no NaN reaches the persons resting here.
Point BoundaryCentroid(const std::vector<Point>& boundary) {
  Point centroid = geometry::GetPolygonCentroid2D(boundary);
  if (!std::isfinite(centroid.X) || !std::isfinite(centroid.Y)) {
    size_t n = boundary.size();
    // Counting the closing repeat would pull the mean towards the first vertex: x values 0, 4, 0
    // would give 1.33 instead of 2.
    if (n > 1 && boundary.front() == boundary.back()) --n;  // the closing repeat
    centroid = {};
    for (size_t i = 0; i < n; ++i) centroid = centroid.Add(boundary[i]);
    centroid = centroid.Scale(1.0 / static_cast<double>(n));
  }
  // The height averages all points, the closing repeat included. The division needs a non-empty
  // boundary, which CheckRecord has ensured by the time the constructor calls this.
  double z = 0;
  for (const Point& p : boundary) z += p.Z;
  centroid.Z = z / static_cast<double>(boundary.size());
  return centroid;
}

}  // namespace

// Returns the first problem in the order positions, gates, lanes, POIs, and leaves it to the
// caller how to stop.
Result<void> Aoi::CheckRecord(const core::ITaskContext* ctx, const city::map::v2::Aoi& record,
                              const PoiManager& pois, const LaneManager& lanes) {
  const int32_t id = record.id();
  if (record.positions_size() == 0) return Error{fmt::format("aoi {} has no positions", id)};
  // Gates are read only where crowds walk indoors.
  if (IndoorEnabled(ctx, record)) {
    // InitIndoor takes the lane of gate i from position i, so spare positions are harmless but a
    // spare gate would index past the list: 2 gates with 3 positions pass, 3 with 2 fail.
    if (record.driving_gates_size() > record.driving_positions_size()) {
      return Error{fmt::format("aoi {} has {} driving gates but only {} driving positions", id,
                               record.driving_gates_size(), record.driving_positions_size())};
    }
    if (record.walking_gates_size() > record.walking_positions_size()) {
      return Error{fmt::format("aoi {} has {} walking gates but only {} walking positions", id,
                               record.walking_gates_size(), record.walking_positions_size())};
    }
  }
  for (const auto* positions : {&record.driving_positions(), &record.walking_positions()}) {
    for (const city::geo::v2::LanePosition& position : *positions) {
      if (Result<Lane*> lane = lanes.GetOrError(position.lane_id()); !lane) {
        return Error{fmt::format("aoi {}: {}", id, lane.error())};
      }
    }
  }
  for (int32_t poi_id : record.poi_ids()) {
    if (Result<Poi*> poi = pois.GetOrError(poi_id); !poi) {
      return Error{fmt::format("aoi {}: {}", id, poi.error())};
    }
  }
  return {};
}

Aoi::Aoi(const core::ITaskContext* ctx, const city::map::v2::Aoi& record, const PoiManager& pois,
         const LaneManager& lanes)
    : ctx_(ctx),
      base_(&record),
      id_(record.id()),
      engine_(Engine::ForEntity(core::GetOptions().rand.seed_offset, record.id())) {
  // Must precede the rest of the body: the centroid divides by the number of positions, and
  // InitIndoor indexes positions by gate number.
  if (Result<void> checked = CheckRecord(ctx, record, pois, lanes); !checked) {
    Log().PanicLine(checked.error());
  }
  // The presence of an area, not the number of positions, decides whether the AOI is a polygon; a
  // record with several positions but no area still counts as point-like.
  if (record.has_area()) area_ = record.area();
  boundary_.reserve(static_cast<size_t>(record.positions_size()));
  for (const city::geo::v2::XYPosition& position : record.positions()) {
    boundary_.push_back(geometry::NewPointFromPb(position));
  }
  centroid_ = BoundaryCentroid(boundary_);
  enable_indoor_ = IndoorEnabled(ctx, record);

  for (int32_t poi_id : record.poi_ids()) pois_.Set(poi_id, pois.Get(poi_id));
  for (const city::geo::v2::LanePosition& position : record.driving_positions()) {
    driving_lanes_.Set(position.lane_id(), lanes.Get(position.lane_id()));
    lane_ss_.Set(position.lane_id(), position.s());
  }
  for (const city::geo::v2::LanePosition& position : record.walking_positions()) {
    walking_lanes_.Set(position.lane_id(), lanes.Get(position.lane_id()));
    lane_ss_.Set(position.lane_id(), position.s());
  }
  // Once per lane, however many positions the record gives on it.
  for (const auto& [lane_id, lane] : driving_lanes_) lane->AddAoiWhenInit(this, id_);
  // A lane that is both driven and walked was registered by the loop above: driving lanes 3 and 5
  // with walking lanes 5 and 8 give one registration each for 3, 5 and 8. The lanes receive
  // `this`, so the AOI must stay at its address.
  for (const auto& [lane_id, lane] : walking_lanes_) {
    if (!driving_lanes_.Contains(lane_id)) lane->AddAoiWhenInit(this, id_);
  }

  // Comes last because it reads the finished boundary and may draw from the engine.
  if (enable_indoor_) InitIndoor();
}

void Aoi::InitIndoor() {
  for (int i = 0; i < base_->walking_gates_size(); ++i) {
    gates_.Set(base_->walking_positions(i).lane_id(), geometry::NewPointFromPb(base_->walking_gates(i)));
  }
  for (int i = 0; i < base_->driving_gates_size(); ++i) {
    gates_.Set(base_->driving_positions(i).lane_id(), geometry::NewPointFromPb(base_->driving_gates(i)));
  }

  // The ring's last point repeats the first, so its fan triangles are
  // (p0, p[i+1], p[i+2]) for i = 0 .. n-4.
  const std::vector<Point>& p = boundary_;
  const size_t n = p.size();
  // A closed square has n = 5 and gives two triangles, i = 0 and 1. The areas must be filled
  // before the sleep points are padded at the end, since GetRandomXY weighs its choice by them.
  for (size_t i = 0; i + 4 <= n; ++i) {
    triangle_areas_.push_back(0.5 * std::fabs(p[i + 1].Sub(p[0]).Cross2D(p[i + 2].Sub(p[0]))));
  }

  // A corner that turns clockwise by about a right angle is the inner corner
  // of a room of a clockwise ring: a person sleeps 5 m in from both walls.
  for (size_t j = 0; j + 1 < n; ++j) {
    // At j = 0 the previous corner is p[n - 2], because p[n - 1] is the same point as p[0].
    const Point& a = j == 0 ? p[n - 2] : p[j - 1];
    const Point& c = p[j];
    const Point& b = p[j + 1];
    // The lower bound keeps repeated points from causing a division by zero.
    const double la = std::max(a.Sub(c).Length(), 1e-5);
    const double lb = std::max(b.Sub(c).Length(), 1e-5);
    // The quotient is the sine of the turn, so -0.98 admits clockwise turns of roughly 78 to 102
    // degrees. For a = (0,0), c = (0,10), b = (10,10) it is -100 / 100 = -1, and q becomes (5,5).
    if (c.Sub(a).Cross2D(b.Sub(c)) / (la * lb) < -0.98) {
      const Point q = c.Add(a.Sub(c).Scale(5 / la)).Add(b.Sub(c).Scale(5 / lb));
      // In a narrow room, 5 m from one wall can lie beyond the opposite one; such points are
      // dropped.
      if (q.InPolygon2D(boundary_)) sleep_points_.push_back(q);
    }
  }
  while (sleep_points_.size() < 3) sleep_points_.push_back(GetRandomXY());
}

void Aoi::AddPerson(IPerson* person, bool is_crowd) {
  std::lock_guard lock(add_person_mutex_);
  add_person_buffer_.push_back({person, is_crowd});
}

void Aoi::RemovePerson(IPerson* person, bool is_crowd) {
  std::lock_guard lock(remove_person_mutex_);
  remove_person_buffer_.push_back({person, is_crowd});
}

void Aoi::AddParkingVehicle(IPerson* person) {
  std::lock_guard lock(add_parking_mutex_);
  add_parking_buffer_.push_back(person);
}

void Aoi::RemoveParkingVehicle(IPerson* person) {
  std::lock_guard lock(remove_parking_mutex_);
  remove_parking_buffer_.push_back(person);
}

// No person writes during the prepare phase, so the buffers are read
// without their locks; most AOIs have nothing buffered and return at once.
void Aoi::Prepare() {
  if (!remove_person_buffer_.empty() || !add_person_buffer_.empty()) ApplyPersonBuffers();
  if (!remove_parking_buffer_.empty() || !add_parking_buffer_.empty()) ApplyParkingBuffers();
}

// One buffer feeds two sets: crowd items go to both crowds_ and persons_, the others to persons_
// alone. A person added with is_crowd set must therefore also be removed with it set, or it stays
// in crowds_.
void Aoi::ApplyPersonBuffers() {
  // Refills the shared batch_, so each call has to be followed by its RemoveAll or AddAll before
  // the next one.
  auto take = [&](const std::vector<BufferItem>& buffer, bool crowd_only) {
    batch_.clear();
    for (const BufferItem& item : buffer) {
      if (!crowd_only || item.is_crowd) batch_.push_back(item.person);
    }
  };
  take(remove_person_buffer_, true);
  crowds_.RemoveAll(batch_, [&](IPerson* p) { Log().Error("remove crowd {} not in aoi {}", p->ID(), id_); });
  take(remove_person_buffer_, false);
  persons_.RemoveAll(batch_, [&](IPerson* p) { Log().Error("remove person {} not in aoi {}", p->ID(), id_); });
  take(add_person_buffer_, true);
  crowds_.AddAll(batch_, [&](IPerson* p) { Log().Warn("add crowd {} already in aoi {}", p->ID(), id_); });
  take(add_person_buffer_, false);
  persons_.AddAll(batch_, [&](IPerson* p) { Log().Warn("add person {} already in aoi {}", p->ID(), id_); });
  // Cleared only now because each buffer is read twice, once per set.
  remove_person_buffer_.clear();
  add_person_buffer_.clear();
}

void Aoi::ApplyParkingBuffers() {
  parking_vehicles_.RemoveAll(remove_parking_buffer_, [&](IPerson* p) {
    Log().Error("remove parking vehicle {} not in aoi {}", p->ID(), id_);
  });
  parking_vehicles_.AddAll(add_parking_buffer_, [&](IPerson* p) {
    Log().Warn("add parking vehicle {} already in aoi {}", p->ID(), id_);
  });
  remove_parking_buffer_.clear();
  add_parking_buffer_.clear();
}

// Reads the crowd set as the last Prepare left it, so Prepare has to run first for new members to
// appear.
void Aoi::PrepareCrowdSnapshot(bool should_clear) {
  if (!enable_indoor_) return;
  const std::vector<IPerson*>& crowd = crowds_.list();
  if (should_clear) {
    crowd_snapshots_.clear();
    for (IPerson* p : crowd) crowd_snapshots_.emplace_back(p, p->GetCrowdSnapshot());
    return;
  }
  // With no members there is nothing to refresh, and the kept entries stay as they are.
  if (crowd.empty()) return;
  // Merge the members' fresh states into the kept entries; both are sorted.
  snapshot_scratch_.clear();
  // Index i walks the kept entries once. With kept ids 2, 3, 7 and members 2, 5 the result is 2
  // (fresh), 3 (kept), 5 (fresh), 7 (kept).
  size_t i = 0;
  for (IPerson* p : crowd) {
    while (i < crowd_snapshots_.size() && PersonLess(crowd_snapshots_[i].first, p)) {
      snapshot_scratch_.push_back(crowd_snapshots_[i++]);
    }
    // Skips the old entry of a member that gets a fresh one, so nobody appears twice and the
    // binary search in FindCrowdSnapshot stays valid.
    if (i < crowd_snapshots_.size() && crowd_snapshots_[i].first == p) ++i;
    snapshot_scratch_.emplace_back(p, p->GetCrowdSnapshot());
  }
  snapshot_scratch_.insert(snapshot_scratch_.end(),
                           crowd_snapshots_.begin() + static_cast<std::ptrdiff_t>(i),
                           crowd_snapshots_.end());
  crowd_snapshots_.swap(snapshot_scratch_);
}

const CrowdSnapshot* Aoi::FindCrowdSnapshot(const IPerson* person) const {
  // The result points into crowd_snapshots_, so it must not be held across the next
  // PrepareCrowdSnapshot.
  auto it = std::lower_bound(
      crowd_snapshots_.begin(), crowd_snapshots_.end(), person,
      [](const CrowdSnapshotEntry& e, const IPerson* key) { return PersonLess(e.first, key); });
  return it != crowd_snapshots_.end() && it->first == person ? &it->second : nullptr;
}

const std::vector<Point>& Aoi::Boundary() const {
  if (IsPointLike()) Log().Panic("aoi {} has no boundary", id_);
  return boundary_;
}

bool Aoi::Contains(const Point& p) const { return !IsPointLike() && p.InPolygon2D(boundary_); }

double Aoi::LaneS(int32_t lane_id) const {
  const double* s = lane_ss_.Find(lane_id);
  if (s == nullptr) Log().Panic("no lane {} with aoi {}", lane_id, id_);
  return *s;
}

Point Aoi::GetPoiXY(int32_t poi_id) const {
  Poi* const* poi = pois_.Find(poi_id);
  if (poi == nullptr) Log().Panic("no poi {} with aoi {}", poi_id, id_);
  return (*poi)->XY();
}

Point Aoi::GetGateXY(int32_t lane_id) const {
  const Point* gate = gates_.Find(lane_id);
  if (gate == nullptr) Log().Panic("no gate {} with aoi {}", lane_id, id_);
  return *gate;
}

bool Aoi::AtAnyGate(const Point& xy) const {
  // The squared distance is compared with the squared radius, 1 m times 1 m, which avoids a square
  // root.
  return std::any_of(gates_.begin(), gates_.end(),
                     [&](const auto& gate) { return geometry::SquareDistance(xy, gate.second) < 1; });
}

Point Aoi::GetRandomXY() {
  std::lock_guard lock(engine_mutex_);
  return RandomXYLocked();
}

// Draws, in this order: one number to choose a fan triangle by area (the
// first triangle when there are no areas, as in AOIs without crowds), then
// two numbers per attempt for a point of that triangle, kept 5% away from
// its edges.
Point Aoi::RandomXYLocked() {
  // The caller must hold `engine_mutex_`. One position needs no draw and two need exactly one;
  // neither has an inside to test against.
  const std::vector<Point>& p = boundary_;
  if (p.size() == 1) return p[0];
  if (p.size() == 2) return geometry::Blend(p[0], p[1], engine_.Float64());
  // The draw is made even when there are no areas. A negative index would become a huge size_t in
  // the cast, so the next check catches it too.
  size_t e = static_cast<size_t>(SelectDiscreteIndex(triangle_areas_, engine_.Float64()));
  if (e >= triangle_areas_.size()) e = 0;  // no areas, or all of them zero
  const Point side1 = p[e + 1].Sub(p[0]);
  const Point side2 = p[e + 2].Sub(p[0]);
  for (int attempt = kTryGetRandomPoint; attempt >= 0; --attempt) {
    double r1 = engine_.Float64();
    double r2 = engine_.Float64();
    // Folds the unit square onto the half where r1 + r2 is at most 1, keeping the draw uniform
    // without a retry: 0.8 and 0.6 become 0.2 and 0.4.
    if (r1 + r2 >= 1) {
      r1 = 1 - r1;
      r2 = 1 - r2;
    }
    // Both weights start at 0.05 and together reach at most 0.1 + 0.9 = 1, so the candidate stays
    // within the triangle; 0.2 and 0.4 give weights 0.23 and 0.41.
    const Point candidate = p[0].Add(side1.Scale(0.05 + 0.9 * r1)).Add(side2.Scale(0.05 + 0.9 * r2));
    // In a concave ring a fan triangle can reach outside the boundary, hence the test on each
    // candidate.
    if (candidate.InPolygon2D(p)) return candidate;
  }
  Log().Warn("generate a point on the boundary of aoi {}. Consider choose a larger kTryGetRandomPoint({} now)",
             id_, kTryGetRandomPoint);
  return p[0];
}

Point Aoi::GetSleepXYByRandom() {
  // Without sleep points no number is drawn, so the engine's stream does not advance.
  if (sleep_points_.empty()) return centroid_;
  std::lock_guard lock(engine_mutex_);
  return sleep_points_[static_cast<size_t>(engine_.Intn(static_cast<int64_t>(sleep_points_.size())))];
}

void Aoi::UpdateSublineLaneID(int32_t subline_id, int32_t lane_id) {
  std::lock_guard lock(subline_lanes_mutex_);
  subline_lane_ids_.Set(subline_id, lane_id);
}

int32_t Aoi::GetSublineLaneID(int32_t subline_id) const {
  const int32_t* lane_id = subline_lane_ids_.Find(subline_id);
  if (lane_id == nullptr) Log().Panic("no subline {} connected to aoi {}", subline_id, id_);
  return *lane_id;
}

std::optional<CommonAoiRow> Aoi::ToCommonOutput() const {
  if (IsPointLike()) return std::nullopt;
  const int32_t n = HeadCount();
  // A recorded area of zero would give an infinite density; report none.
  const double density = *area_ > 0 ? n / *area_ * 1000 * 1000 : 0;
  return CommonAoiRow{id_, n, density};
}

std::optional<SimpleAoiRow> Aoi::ToSimpleOutput() const {
  if (IsPointLike()) return std::nullopt;
  return SimpleAoiRow{id_, HeadCount()};
}

std::optional<nlohmann::json> Aoi::ToGeoJSON() const {
  if (IsPointLike()) return std::nullopt;
  nlohmann::json ring = nlohmann::json::array();
  for (const Point& point : boundary_) {
    auto [lng, lat] = ctx_->projector().XY2LngLat(point.X, point.Y);
    // GeoJSON puts longitude before latitude.
    ring.push_back(nlohmann::json::array({lng, lat}));
  }
  nlohmann::json properties = {{"id", id_}, {"name", base_->name()}};
  if (base_->has_urban_land_use()) properties["urban_land_use"] = base_->urban_land_use();
  // Polygon coordinates are a list of rings, so the single outer ring is wrapped in another array.
  nlohmann::json geometry = {{"type", "Polygon"}, {"coordinates", nlohmann::json::array({ring})}};
  return nlohmann::json{{"type", "Feature"}, {"id", id_}, {"geometry", geometry}, {"properties", properties}};
}

}  // namespace veloria::map
