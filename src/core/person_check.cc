/*
 * Decides whether a loaded person fits the map of this run, repairing the vehicle data of earlier
 * records on the way. The constructor reduces the map to three sorted id lists, which are only
 * read afterwards; together with the atomic counter this is what lets several threads share one
 * checker. `Check` migrates where needed and then hands over to `CheckPositions`, which puts each
 * place through `IsValidFor` and stops at the first bad one.
 */
#include "core/person_check.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/bson_decoder.h"
#include "core/person_migration.h"

namespace veloria::core {

namespace {

using city::trip::v2::TripMode;

// Only the first migrated persons of a run are named in the log.
constexpr int64_t kMigrationWarnings = 10;

std::vector<int32_t> Sorted(std::vector<int32_t> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Binary search gives wrong answers on an unsorted list, so each list has to pass through `Sorted`
// before it is stored.
bool Contains(const std::vector<int32_t>& sorted, int32_t id) {
  return std::binary_search(sorted.begin(), sorted.end(), id);
}

}  // namespace

PersonCheck::PersonCheck(const city::map::v2::Map& map) {
  std::vector<int32_t> aois, driving, walking;
  aois.reserve(map.aois_size());
  for (const auto& aoi : map.aois()) aois.push_back(aoi.id());
  // Lanes of any other type enter neither list, so a walking or driving trip that ends on one is
  // refused just like one with an unknown lane id.
  for (const auto& lane : map.lanes()) {
    if (lane.type() == city::map::v2::LANE_TYPE_DRIVING) driving.push_back(lane.id());
    if (lane.type() == city::map::v2::LANE_TYPE_WALKING) walking.push_back(lane.id());
  }
  aoi_ids_ = Sorted(std::move(aois));
  driving_lane_ids_ = Sorted(std::move(driving));
  walking_lane_ids_ = Sorted(std::move(walking));
}

Result<void> PersonCheck::Check(std::span<const uint8_t> data, city::person::v2::Person* person) {
  if (IsEarlierPersonRecord(*person)) {
    // `fetch_add` returns the count before the increment, so the values 0 to 9 log and the
    // eleventh person is the first silent one. Each thread gets a different value, which keeps the
    // total of warnings exact.
    if (migrated_.fetch_add(1) < kMigrationWarnings) {
      log_.Warn("person {} is not person.v2, try to migrate from person.v1, the same warning will be hidden",
                person->id());
    }
    city::person::v1::Person earlier;
    // The earlier dimensions and limits have to come from the stored bytes, read under the old
    // schema. If that fails, the person is returned with its vehicle attribute untouched.
    Result<void> decoded = DecodeBson(data, &earlier);
    if (!decoded.ok()) return Error{fmt::format("person {} as person.v1: {}", person->id(), decoded.error())};
    *person->mutable_vehicle_attribute() = MigrateVehicleAttribute(earlier);
  }
  return CheckPositions(*person);
}

Result<void> PersonCheck::CheckPositions(const city::person::v2::Person& person) const {
  auto bad = [&](const city::geo::v2::Position& position, int schedule, int trip_index,
                 const city::trip::v2::Trip& trip) {
    return Error{fmt::format("ignore person {} due to bad (position: {}, trip {}-{}: {})", person.id(),
                             position.ShortDebugString(), schedule, trip_index, trip.ShortDebugString())};
  };
  for (int s = 0; s < person.schedules_size(); ++s) {
    const auto& schedule = person.schedules(s);
    for (int t = 0; t < schedule.trips_size(); ++t) {
      const auto& trip = schedule.trips(t);
      // The home is tested against the mode of the very first trip only. A home on a walking lane
      // followed by a `TRIP_MODE_DRIVE_ONLY` trip is reported as trip 0-0; a person without
      // schedules passes untested.
      if (s == 0 && t == 0 && !IsValidFor(person.home(), trip.mode())) return bad(person.home(), s, t, trip);
      if (!IsValidFor(trip.end(), trip.mode())) return bad(trip.end(), s, t, trip);
    }
  }
  return {};
}

bool PersonCheck::IsValidFor(const city::geo::v2::Position& position, TripMode mode) const {
  bool aoi = position.has_aoi_position();
  bool lane = position.has_lane_position();
  // Equal flags mean both places are set or neither is, and both cases are ambiguous.
  if (aoi == lane) return false;
  // An AOI is accepted for every mode, so the mode matters only for lanes.
  if (aoi) return Contains(aoi_ids_, position.aoi_position().aoi_id());
  int32_t lane_id = position.lane_position().lane_id();
  switch (mode) {
    case city::trip::v2::TRIP_MODE_WALK_ONLY:
    case city::trip::v2::TRIP_MODE_BUS_WALK:
    case city::trip::v2::TRIP_MODE_BIKE_WALK:
      return Contains(walking_lane_ids_, lane_id);
    case city::trip::v2::TRIP_MODE_DRIVE_ONLY:
    case city::trip::v2::TRIP_MODE_TAXI:
      return Contains(driving_lane_ids_, lane_id);
    default: {
      // Numbers outside the enum have no name.
      std::string name = city::trip::v2::TripMode_Name(mode);
      log_.Warn("unknown trip mode {}", name.empty() ? std::to_string(mode) : name);
    }
      return true;
  }
}

}  // namespace veloria::core
