/*
 * Builds a lane's geometry and links from its map record, buffers what persons and services change
 * during a step, and turns it into sorted lists and averages once per step. Construction comes
 * first, then `Link`, which needs the other lanes to exist because it resolves ids to pointers. In
 * each step `Prepare` applies the buffers and publishes the counters, and `Update` then folds the
 * listed vehicles' speeds into the running average. The per-step numbers live in the
 * `LaneStepState` passed in, and its `pending` flag tells `Prepare` that a buffer was written. The
 * remaining methods read this prepared state to answer questions about neighbours, positions,
 * signal pressure and output records.
 */
#include "map/lane.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include <fmt/format.h>

#include "base/log.h"
#include "map/lane_manager.h"

namespace veloria::map {
namespace {

using city::map::v2::LaneType;

// The logger is built on first use, and C++ guarantees that this happens once even when several
// threads get here together.
const Logger& LaneLogger() {
  static const Logger logger("lane");
  return logger;
}

// Go-like "%v" of an enum: its name, or the number when it has none.
template <typename Enum, typename NameOf>
std::string EnumText(Enum value, NameOf&& name_of) {
  // Protobuf's generated name functions return an empty string for a number the enum doesn't
  // define, so a value of 99 without a name is printed as "99".
  std::string name = name_of(value);
  return name.empty() ? std::to_string(static_cast<int>(value)) : name;
}

// Sorts by key and keeps, of entries with the same key, the one listed last.
template <typename Key, typename Value>
void SortKeepLast(std::vector<std::pair<Key, Value>>& entries) {
  // The sort must be stable: equal keys then stay in listed order, and the last of a run is the
  // last one listed. For example (5,a), (3,b), (5,c) sorts to (3,b), (5,a), (5,c), and the loop
  // keeps (3,b), (5,c).
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t kept = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
    // `kept` never runs ahead of `i`, so compacting in place overwrites only entries that were
    // already looked at.
    entries[kept++] = entries[i];
  }
  entries.resize(kept);
}

// Position along a lane as a fraction of its length; a lane of no length
// has every position at its start.
inline double Fraction(double s, double length) { return length > 0 ? s / length : 0; }

// Lanes shorter than this count their predecessors or successors in with
// them when the signal controller estimates densities.
constexpr double kShortLaneLength = 10;

}  // namespace

Lane::Lane(const core::ITaskContext* ctx, const city::map::v2::Lane& record, LaneStepState* step)
    : step_(step),
      type_(record.type()),
      light_remaining_time_(std::numeric_limits<double>::infinity()),
      width_(record.width()),
      max_v_buffer_(record.max_speed()),
      ctx_(ctx),
      id_(record.id()),
      turn_(record.turn()) {
  // The average speed starts at the speed limit, as on an empty road. The copy to the snapshot
  // lets readers see that value even before the first prepare.
  step->runtime = LaneRuntime{.AvgV = record.max_speed()};
  step->snapshot = step->runtime;
  // The limit is held in three places: the buffer, the step state and the lane itself. All must
  // start equal, because any buffered change, even an added vehicle, makes `PrepareWork` copy the
  // buffer over the other two.
  step->max_v = record.max_speed();
  max_v_ = step->max_v;
  step->listed = 0;
  step->pending.store(false, std::memory_order_relaxed);
  step->restriction = false;

  const auto& nodes = record.center_line().nodes();
  // Fewer than two points give no heading and no projection.
  if (nodes.size() < 2) {
    LaneLogger().Panic("lane {} has {} center line points, needs at least 2", id_, nodes.size());
  }
  line_.reserve(nodes.size());
  for (const auto& node : nodes) line_.push_back({node.x(), node.y(), node.z()});
  // These are cumulative distances, one per point, so the last one is the lane's length and a
  // binary search in them finds the segment for a given `s`.
  line_lengths_ = geometry::GetPolylineLengths2D(line_);
  length_ = line_lengths_.back();
  line_directions_ = geometry::GetPolylineDirections(line_);

  // The middle is taken by point count, not by distance: of five points it is the third, and of
  // two points it is the second, the end of the lane.
  const geometry::Point& middle = line_[line_.size() / 2];
  auto [lng, lat] = ctx->projector().XY2LngLat(middle.X, middle.Y);
  center_lng_lat_ = {lng, lat, 0};

  const core::RuntimeConfig& config = ctx->runtime_config();
  // One point in range is enough to make the whole lane microscopic, while the no-signal test
  // below needs every point in range, so a lane that is only partly inside still obeys its light.
  in_microscopic_range_ = std::any_of(line_.begin(), line_.end(), [&](const geometry::Point& p) {
    return config.InMicroscopicRange(p);
  });
  in_no_signal_ranges_ = std::all_of(line_.begin(), line_.end(), [&](const geometry::Point& p) {
    return config.InNoSignalRanges(p);
  });

  // The list that matches the type gets an id naming this lane. Rail lanes are accepted but use
  // neither list, and any other type stops the process here rather than at the first person added.
  switch (type_) {
    case city::map::v2::LANE_TYPE_DRIVING:
      vehicles_.SetID(fmt::format("lane {} vehicles", id_));
      break;
    case city::map::v2::LANE_TYPE_WALKING:
      pedestrians_.SetID(fmt::format("lane {} pedestrians", id_));
      break;
    case city::map::v2::LANE_TYPE_RAIL_TRANSIT:
      break;
    default:
      LaneLogger().Panic(
          "bad type {} for lane {}",
          EnumText(type_, [](LaneType t) { return city::map::v2::LaneType_Name(t); }), id_);
  }
  step->driving = type_ == city::map::v2::LANE_TYPE_DRIVING;
}

void Lane::Link(const city::map::v2::Lane& record, const LaneManager& lanes) {
  // Fills one neighbour list and returns its single lane, or null when there are none or several.
  // Duplicates are merged before counting, so a record that names lane 7 twice still gives a
  // unique neighbour.
  auto connect = [&](const auto& connections, std::vector<std::pair<int32_t, Connection>>& out) {
    out.clear();
    out.reserve(connections.size());
    for (const auto& c : connections)
      out.push_back({c.id(), Connection{lanes.Get(c.id()), c.type()}});
    SortKeepLast(out);
    return out.size() == 1 ? out.front().second.lane : nullptr;
  };
  unique_predecessor_ = connect(record.predecessors(), predecessors_);
  unique_successor_ = connect(record.successors(), successors_);

  side_lanes_[LEFT].clear();
  side_lanes_[RIGHT].clear();
  // The record's order is kept as it stands. `nearest_side_lane_` takes the front entry and
  // `GetRelativePosition` counts from it, so both depend on the nearest lane being listed first.
  for (int32_t id : record.left_lane_ids()) side_lanes_[LEFT].push_back(lanes.Get(id));
  for (int32_t id : record.right_lane_ids()) side_lanes_[RIGHT].push_back(lanes.Get(id));
  for (int side : {LEFT, RIGHT}) {
    nearest_side_lane_[side] = side_lanes_[side].empty() ? nullptr : side_lanes_[side].front();
  }

  overlaps_.clear();
  overlaps_.reserve(record.overlaps_size());
  for (const auto& overlap : record.overlaps()) {
    overlaps_.push_back({overlap.self().s(), Overlap{lanes.Get(overlap.other().lane_id()),
                                                     overlap.other().s(), overlap.self_first()}});
  }
  // The key is the distance along this lane, so of two overlaps at exactly the same distance only
  // the one listed last remains.
  SortKeepLast(overlaps_);
}

void Lane::SetParentRoadWhenInit(Road* road, int32_t road_id, int offset) {
  // Setting one parent clears the other, so `InRoad` and `InJunction` are never both true.
  // `parent_id_` alone doesn't tell which kind of parent it belongs to.
  parent_road_ = road;
  parent_junction_ = nullptr;
  parent_id_ = road_id;
  offset_in_road_ = offset;
}

void Lane::SetParentJunctionWhenInit(Junction* junction, int32_t junction_id) {
  parent_junction_ = junction;
  parent_road_ = nullptr;
  parent_id_ = junction_id;
}

void Lane::AddAoiWhenInit(Aoi* aoi, int32_t aoi_id) {
  std::lock_guard guard(aois_mutex_);
  // Inserting at the lower bound keeps the list sorted by id whatever order the threads arrive in;
  // adding the same id again replaces its pointer.
  auto it = std::lower_bound(aois_.begin(), aois_.end(), aoi_id,
                             [](const auto& entry, int32_t id) { return entry.first < id; });
  if (it != aois_.end() && it->first == aoi_id) {
    it->second = aoi;
  } else {
    aois_.insert(it, {aoi_id, aoi});
  }
}

// ---------------------------------------------------------------------------
// Buffered changes.

void Lane::AddVehicle(IPerson* person, double s, double v, double length, bool need_count) {
  if (type_ != city::map::v2::LANE_TYPE_DRIVING)
    LaneLogger().Panic("add vehicle on {}, not a driving lane", String());
  vehicles_.Add(person, s, v, length);
  step_->pending.store(true, std::memory_order_relaxed);
  // The counter is a plain field, so that `Publish` can copy the whole runtime record; only
  // increments from concurrent writers need the atomic view. The count shows in the snapshot after
  // the next prepare and then starts again from zero.
  if (need_count)
    std::atomic_ref(step_->runtime.InVehicleCnt).fetch_add(1, std::memory_order_relaxed);
}

void Lane::RemoveVehicle(IPerson* person, double s, bool need_count) {
  vehicles_.Remove(person, s);
  step_->pending.store(true, std::memory_order_relaxed);
  if (need_count)
    std::atomic_ref(step_->runtime.OutVehicleCnt).fetch_add(1, std::memory_order_relaxed);
}

void Lane::CancelVehicle(IPerson* person, bool need_count) {
  // `pending` needs no setting here, since the `AddVehicle` being cancelled has already set it.
  // With `need_count` the visit still counts as a departure, to balance the entry counted by the
  // add.
  vehicles_.CancelPending(person);
  if (need_count)
    std::atomic_ref(step_->runtime.OutVehicleCnt).fetch_add(1, std::memory_order_relaxed);
}

void Lane::AddPedestrian(PedestrianNode* node) {
  if (type_ != city::map::v2::LANE_TYPE_WALKING)
    LaneLogger().Panic("add pedestrian on {}, not a walking lane", String());
  pedestrians_.Add(node);
  step_->pending.store(true, std::memory_order_relaxed);
}

void Lane::RemovePedestrian(PedestrianNode* node) {
  pedestrians_.Remove(node);
  step_->pending.store(true, std::memory_order_relaxed);
}

void Lane::AddBlockingPedestrian(Obstacle obstacle) {
  std::lock_guard guard(blocking_mutex_);
  blocking_buffer_.push_back(obstacle);
  step_->pending.store(true, std::memory_order_relaxed);
}

void Lane::AddParkingVehicle(IPerson* person) {
  std::lock_guard guard(parking_add_mutex_);
  parking_add_buffer_.push_back(person);
  step_->pending.store(true, std::memory_order_relaxed);
}

void Lane::RemoveParkingVehicle(IPerson* person) {
  std::lock_guard guard(parking_remove_mutex_);
  parking_remove_buffer_.push_back(person);
  step_->pending.store(true, std::memory_order_relaxed);
}

void Lane::SetMaxV(double v) {
  // There is one slot and no queue, so of several calls in a step the last one stored wins, and
  // drivers see it only after the next prepare.
  std::atomic_ref(max_v_buffer_).store(v, std::memory_order_relaxed);
  step_->pending.store(true, std::memory_order_relaxed);
}

void Lane::SetRestriction(bool restriction) {
  std::atomic_ref(restriction_buffer_).store(restriction, std::memory_order_relaxed);
  step_->pending.store(true, std::memory_order_relaxed);
}

void Lane::SetLight(city::map::v2::LightState state, double remaining_time) {
  // Such a lane keeps the values it was built with: green, with an infinite remaining time.
  if (in_no_signal_ranges_) return;
  // The light is written straight to the fields drivers read, without a buffer, so this must not
  // overlap with the phase in which they read it.
  light_state_ = state;
  light_remaining_time_ = remaining_time;
}

// ---------------------------------------------------------------------------
// Per-step work.

void Lane::Prepare() {
  if (step_->NeedsPrepare()) PrepareWork();
  // Publishing runs for idle lanes too, otherwise their entry and exit counts would never be
  // reset. The snapshot therefore holds the average speed and count from the previous `Update`,
  // with the entries and exits recorded since the last publish.
  step_->Publish();
}

void Lane::PrepareWork() {
  // One flag covers all the buffers, so when it is set each of them is applied, including those
  // that nobody wrote to.
  if (step_->pending.load(std::memory_order_relaxed)) {
    step_->restriction = restriction_buffer_;
    step_->max_v = max_v_buffer_;
    restriction_ = step_->restriction;
    max_v_ = step_->max_v;
    if (!parking_remove_buffer_.empty() || !parking_add_buffer_.empty()) ApplyParkingBuffers();
    ApplyBlockingBuffer();
    // This step's obstacles must still be dropped at the next prepare.
    step_->pending.store(!blocking_pedestrians_.empty(), std::memory_order_relaxed);
  }
  // Persons move every step, so a list of two or more is re-sorted even
  // without buffered changes. Each lane type has only its own list.
  if (type_ == city::map::v2::LANE_TYPE_DRIVING) {
    vehicles_.Prepare();
    // This count steers later work: `NeedsPrepare` tests it in the next step and `Update` divides
    // by it, so it has to be refreshed whenever the list changes.
    step_->listed = vehicles_.Len();
  } else if (type_ == city::map::v2::LANE_TYPE_WALKING) {
    pedestrians_.Prepare();
    step_->listed = pedestrians_.list().Len();
  }
}

void Lane::ApplyParkingBuffers() {
  auto by_id = [](const IPerson* p, int32_t id) { return p->ID() < id; };
  // Removals go first, so a person who leaves and parks again within one step ends up parked. The
  // other way round, the add would be dropped as a duplicate and the removal would then take the
  // person off the list.
  for (IPerson* person : parking_remove_buffer_) {
    auto it =
        std::lower_bound(parking_vehicles_.begin(), parking_vehicles_.end(), person->ID(), by_id);
    // The search is by id but the match is by pointer, so an entry is erased only if it is this
    // very person. A mismatch is logged and skipped, and the rest of the buffer is still applied.
    if (it == parking_vehicles_.end() || *it != person) {
      LaneLogger().Error("remove parking vehicle: person {} is not parked on lane {}", person->ID(),
                         id_);
      continue;
    }
    parking_vehicles_.erase(it);
  }
  for (IPerson* person : parking_add_buffer_) {
    auto it =
        std::lower_bound(parking_vehicles_.begin(), parking_vehicles_.end(), person->ID(), by_id);
    if (it != parking_vehicles_.end() && *it == person) {
      LaneLogger().Warn("add parking vehicle: person {} is already parked on lane {}", person->ID(),
                        id_);
      continue;
    }
    parking_vehicles_.insert(it, person);
  }
  parking_remove_buffer_.clear();
  parking_add_buffer_.clear();
}

void Lane::ApplyBlockingBuffer() {
  // The swap replaces the previous step's obstacles instead of adding to them, and both vectors
  // keep their capacity. When nothing new was reported an empty buffer is swapped in, which is how
  // old obstacles disappear.
  blocking_pedestrians_.swap(blocking_buffer_);
  blocking_buffer_.clear();
  std::sort(blocking_pedestrians_.begin(), blocking_pedestrians_.end(),
            [](const Obstacle& a, const Obstacle& b) { return a.S < b.S; });
}

Lane::Beside Lane::VehiclesBeside(int side, double s) const {
  const Lane* side_lane = NeighborLane(side);
  if (side_lane == nullptr) return {};
  const std::span<const VehicleSlot> all = side_lane->vehicles_.All();
  // Positions are matched by share of length: at 50 m on a 100 m lane, the search on an 80 m
  // neighbour starts from 40 m. The result is the index of the first vehicle at or beyond that
  // point, or the list size if there is none.
  const int ahead = side_lane->vehicles_.FirstAtFraction(Fraction(s, length_), side_lane->length_);
  Beside beside;
  // With five vehicles and `ahead` at 2, slots 1 and 2 are returned; at 0 there is nothing behind,
  // and at 5 nothing ahead. The pointers lead into the neighbour's own array, so they must not be
  // kept past its next prepare.
  if (ahead > 0) beside.behind = &all[ahead - 1];
  if (ahead < static_cast<int>(all.size())) beside.ahead = &all[ahead];
  return beside;
}

void Lane::Update(double k) {
  const int32_t listed = step_->listed;
  // The early return also keeps the mean below from dividing by zero.
  if (listed == 0) {
    step_->UpdateEmpty(k);
    return;
  }
  step_->runtime.Cnt = listed;
  // With k = 0.9, an average of 10 and a mean of 5 among the listed vehicles, the new average is
  // 0.9 * 10 + 0.1 * 5 = 9.5.
  step_->Smooth(k, vehicles_.VSum() / listed);
}

// ---------------------------------------------------------------------------
// Topology.

std::string Lane::String() const { return fmt::format("Lane {}", id_); }

int Lane::OffsetInRoad() const {
  if (parent_road_ == nullptr) LaneLogger().Panic("Lane {}: Not in road", id_);
  return offset_in_road_;
}

Result<Lane*> Lane::UniquePredecessor() const {
  if (type_ != city::map::v2::LANE_TYPE_DRIVING || !InJunction()) {
    // Callers must tell two outcomes apart: an error means the question doesn't apply to this
    // lane, while a null pointer is a valid answer meaning there is not exactly one neighbour.
    return Error{fmt::format("Lane {}: Not in junction or not driving", id_)};
  }
  return unique_predecessor_;
}

Result<Lane*> Lane::UniqueSuccessor() const {
  if (type_ != city::map::v2::LANE_TYPE_DRIVING || !InJunction()) {
    return Error{fmt::format("Lane {}: Not in junction or not driving", id_)};
  }
  return unique_successor_;
}

void Lane::PanicBadSide(int side) const {
  LaneLogger().Panic("{}: bad side {}", String(), side);
}

int Lane::GetRelativePosition(const Lane* other) const {
  if (other == this) return 0;
  for (int side : {LEFT, RIGHT}) {
    const std::vector<Lane*>& lanes = side_lanes_[side];
    auto it = std::find(lanes.begin(), lanes.end(), other);
    if (it != lanes.end()) {
      // The side lists hold the nearest lane first, so index 0 is one lane away: the third lane to
      // the left has index 2 and gives -3.
      const int k = static_cast<int>(it - lanes.begin()) + 1;
      return side == LEFT ? -k : k;
    }
  }
  LaneLogger().Panic("compared lanes should be in same road");
}

Lane* Lane::GetClosestLane(const std::vector<Lane*>& candidates) const {
  Lane* closest = nullptr;
  int closest_distance = 0;
  for (Lane* candidate : candidates) {
    const int distance = std::abs(GetRelativePosition(candidate));
    // The strict comparison keeps the earlier candidate on ties, so between the lanes at -1 and +1
    // the order of `candidates` decides. An empty list returns null.
    if (closest == nullptr || distance < closest_distance) {
      closest = candidate;
      closest_distance = distance;
    }
  }
  return closest;
}

bool Lane::IsNoEntry() const {
  // Every state other than green closes the lane, not just red.
  return InJunction() && light_state_ != city::map::v2::LIGHT_STATE_GREEN;
}

int Lane::VehicleCount() const {
  int count = 0;
  for (const VehicleSlot& slot : vehicles_.All()) {
    // A vehicle changing lanes can be listed here only as a shadow; skipping it keeps it from
    // being counted on this lane as well.
    if (slot.Value->ShadowLane() != this) ++count;
  }
  return count;
}

double Lane::Density(const Lane* lane,
                     const std::vector<std::pair<int32_t, Connection>>& neighbors) {
  // A lane of exactly 10 m still counts as short. For example, 2 vehicles on 6 m plus a neighbour
  // with 3 vehicles on 14 m give 5 / 20 = 0.25 vehicles per metre.
  if (lane->length_ > kShortLaneLength) return lane->vehicles_.Len() / lane->length_;
  double count = lane->vehicles_.Len();
  double length = lane->length_;
  for (const auto& [id, connection] : neighbors) {
    count += connection.lane->vehicles_.Len();
    length += connection.lane->length_;
  }
  return length > 0 ? count / length : 0;
}

double Lane::GetPressure() const {
  if (type_ == city::map::v2::LANE_TYPE_UNSPECIFIED)
    LaneLogger().Panic("Lane {}: Lane type not specified", id_);
  // This return must come before the uniqueness check, because walking lanes and right turns are
  // allowed to have several neighbours or none, and would otherwise stop the process.
  if (type_ == city::map::v2::LANE_TYPE_WALKING || turn_ == city::map::v2::LANE_TURN_RIGHT)
    return 0;
  if (unique_predecessor_ == nullptr || unique_successor_ == nullptr) {
    LaneLogger().Panic("Lane {}: Either successor or predecessor is not unique", id_);
  }
  const Lane* approach = unique_predecessor_;
  const Lane* exit = unique_successor_;
  // The approach feeds this lane and the exit is fed by it, so neither list
  // can be empty on a consistent map; a zero share would be a division by 0.
  if (approach->successors_.empty() || exit->predecessors_.empty()) {
    LaneLogger().Panic("Lane {}: neighbours {} and {} do not link back to it", id_, approach->id_,
                       exit->id_);
  }
  // Each density is split evenly among the lanes that share it. An approach at 0.3 with two
  // successors gives 0.15, an exit at 0.1 with one predecessor gives 0.1, so the pressure is 0.05.
  // It turns negative when the exit is the fuller side.
  return Density(approach, approach->predecessors_) / approach->successors_.size() -
         Density(exit, exit->successors_) / exit->predecessors_.size();
}

// ---------------------------------------------------------------------------
// Geometry.

size_t Lane::PointIndexAtS(double& s, const char* what) const {
  const double first = line_lengths_.front();
  const double last = line_lengths_.back();
  if (s < first || s > last) {
    LaneLogger().Debug("get {} with s {} out of range{{{},{}}}", what, s, first, last);
    // `s` is a reference, so the caller goes on with the clamped value and its interpolation stays
    // within the line.
    s = std::clamp(s, first, last);
  }
  // With lengths 0, 10 and 25, an `s` of 12 gives index 2, 10 gives 1 and 0 gives 0. Index i
  // therefore means the segment from point i-1 to point i, and callers must handle 0 separately.
  return static_cast<size_t>(std::lower_bound(line_lengths_.begin(), line_lengths_.end(), s) -
                             line_lengths_.begin());
}

geometry::Point Lane::GetPositionByS(double s) const {
  const size_t i = PointIndexAtS(s, "position");
  if (i == 0) return line_[0];
  const double segment = line_lengths_[i] - line_lengths_[i - 1];
  // A segment of no length has its end point everywhere.
  if (segment <= 0) return line_[i];
  // For lengths 0, 10 and 25 and an `s` of 12, the blend is (12 - 10) / 15, about 0.13 of the way
  // from the second point to the third.
  return geometry::Blend(line_[i - 1], line_[i], (s - line_lengths_[i - 1]) / segment);
}

geometry::PolylineDirection Lane::GetDirectionByS(double s) const {
  const size_t i = PointIndexAtS(s, "direction");
  // At an inner point shared by two segments this is the direction of the one ending there; the
  // very start takes the first segment's.
  return line_directions_[i == 0 ? 0 : i - 1];
}

geometry::Point Lane::GetOffsetPositionByS(double s, double offset) const {
  geometry::Point position = GetPositionByS(s);
  // Turning the heading by minus a quarter circle points to the right, so a negative offset moves
  // to the left.
  position.MoveDirection2D(GetDirectionByS(s).Direction - std::numbers::pi / 2, offset);
  return position;
}

double Lane::ProjectToLane(const geometry::Point& point) const {
  return std::clamp(geometry::GetClosestPolylineSToPoint2D(line_, line_lengths_, point), 0.0,
                    length_);
}

double Lane::ProjectFromLane(const Lane* other, double other_s) const {
  if (other->parent_road_ != parent_road_)
    LaneLogger().Panic("project from lane in different road");
  // At 30 m on a 60 m lane the fraction is 0.5, which becomes 40 m on an 80 m lane. The clamp
  // keeps an `other_s` outside the other lane from leaving this one.
  return std::clamp(Fraction(other_s, other->length_) * length_, 0.0, length_);
}

// ---------------------------------------------------------------------------
// Records and outputs.

city::map::v2::LaneState Lane::ToStatePb(bool exclude_person) const {
  city::map::v2::LaneState state;
  state.set_id(id_);
  // The average comes from the snapshot, so the record matches what the last prepare published
  // even if `Update` has run since.
  state.set_avg_v(step_->snapshot.AvgV);
  state.set_restriction(step_->restriction);
  state.set_light_state(light_state_);
  if (!exclude_person) {
    if (type_ == city::map::v2::LANE_TYPE_DRIVING) {
      for (const VehicleSlot& slot : vehicles_.All()) {
        *state.add_persons() = slot.Value->ToMotionPb();
      }
    } else if (type_ == city::map::v2::LANE_TYPE_WALKING) {
      for (const PedestrianNode* n = pedestrians_.list().First(); n != nullptr; n = n->Next()) {
        *state.add_persons() = n->Value->ToMotionPb();
      }
    }
  }
  return state;
}

city::person::v2::ObservedLane Lane::ToObservedLanePb() const {
  const int state = static_cast<int>(light_state_);
  // The light state is carried over to another package's enum by its number alone, so a value
  // outside 0 to 3 stops the process instead of being passed on.
  if (state < 0 || state > 3) LaneLogger().Panic("bad light state {}", state);
  city::person::v2::ObservedLane observed;
  observed.set_id(id_);
  observed.set_restriction(step_->restriction);
  observed.set_light_state(static_cast<city::person::v2::LightState>(state));
  observed.set_light_remaining_time(light_remaining_time_);
  return observed;
}

nlohmann::json Lane::ToGeoJSON() const {
  nlohmann::json coordinates = nlohmann::json::array();
  const core::Projector& projector = ctx_->projector();
  for (const geometry::Point& p : line_) {
    auto [lng, lat] = projector.XY2LngLat(p.X, p.Y);
    // GeoJSON puts longitude before latitude.
    coordinates.push_back({lng, lat});
  }
  return {
      {"type", "Feature"},
      {"id", id_},
      {"geometry", {{"type", "LineString"}, {"coordinates", std::move(coordinates)}}},
      {"properties", {{"id", id_}}},
  };
}

TrafficLightRow Lane::ToTrafficLightOutput() const {
  if (!InJunction()) LaneLogger().Panic("generate tl output on road lane {}", id_);
  return {id_, static_cast<int32_t>(light_state_), center_lng_lat_.X, center_lng_lat_.Y};
}

}  // namespace veloria::map
