#ifndef VELORIA_CORE_PERSON_CHECK_H_
#define VELORIA_CORE_PERSON_CHECK_H_

// The check every person downloaded from a database goes through before it
// is taken: an earlier-schema record is migrated, then its positions are
// checked against the map, so that a population built for another map is
// caught at load time rather than as a stray person in the middle of a run.
//
// A position is valid for a trip mode when it holds exactly one of an AOI
// position and a lane position and that place exists: the AOI in the map, or
// the lane as a walking lane for walking, bus and bike trips and as a
// driving lane for driving and taxi trips. A lane position for any other
// mode is taken (with a warning), since no lane type can be demanded of it.

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "city/geo/v2/geo.pb.h"
#include "city/map/v2/map.pb.h"
#include "city/person/v2/person.pb.h"
#include "city/trip/v2/trip.pb.h"

namespace veloria::core {

class PersonCheck {
 public:
  explicit PersonCheck(const city::map::v2::Map& map);

  // `data` is the stored BSON document `person` was decoded from; the earlier
  // record is decoded from it again for the migration. Safe to call from
  // several threads at once.
  Result<void> Check(std::span<const uint8_t> data, city::person::v2::Person* person);

  // The home for the first trip of the first schedule, and the end of every
  // trip; the first invalid one is the error.
  Result<void> CheckPositions(const city::person::v2::Person& person) const;
  bool IsValidFor(const city::geo::v2::Position& position, city::trip::v2::TripMode mode) const;

  // Persons migrated so far.
  int64_t migrated() const { return migrated_.load(); }

 private:
  // Sorted ids of the map.
  std::vector<int32_t> aoi_ids_;
  std::vector<int32_t> driving_lane_ids_;
  std::vector<int32_t> walking_lane_ids_;
  std::atomic<int64_t> migrated_{0};
  Logger log_{"input"};
};

}  // namespace veloria::core

#endif  // VELORIA_CORE_PERSON_CHECK_H_
