/*
 * Filters, installs and steps through a person's trips. Installing a list runs the end check on
 * each trip, freezes what is left into a shared constant vector and puts the cursor (schedule,
 * trip, repetition) at its start. The current trip and its departure are computed on demand from
 * that cursor and from the time of the last trip's end, so advancing is the only step that moves
 * through the list. It is to be called once per ended trip, with the time of that end. Dropping
 * the vector marks the list as done.
 */
#include "person/schedule.h"

#include <limits>
#include <utility>

#include "base/log.h"
#include "map/aoi.h"
#include "map/aoi_manager.h"
#include "map/lane.h"
#include "map/lane_manager.h"

namespace veloria::person {
namespace {

using city::trip::v2::Trip;

const Logger& ScheduleLog() {
  static const Logger* logger = new Logger("schedule");
  return *logger;
}

enum class EndCheck { kNone, kDriving, kWalking, kBus };

EndCheck CheckFor(city::trip::v2::TripMode mode) {
  switch (mode) {
    case city::trip::v2::TRIP_MODE_WALK_ONLY:
    case city::trip::v2::TRIP_MODE_BIKE_WALK:
      return EndCheck::kWalking;
    case city::trip::v2::TRIP_MODE_DRIVE_ONLY:
    case city::trip::v2::TRIP_MODE_TAXI:
      return EndCheck::kDriving;
    case city::trip::v2::TRIP_MODE_BUS_WALK:
      return EndCheck::kBus;
    // Modes without a rule are accepted by CheckTrip unseen, even when the trip has no end
    // position at all.
    default:
      return EndCheck::kNone;
  }
}

// The end lane must exist and be of `type`.
Result<void> CheckEndLane(const Trip& trip, const map::LaneManager& lanes,
                          city::map::v2::LaneType type, const char* type_name) {
  if (!trip.end().has_lane_position()) return Error{"no end position, skip it"};
  const int32_t id = trip.end().lane_position().lane_id();
  Result<map::Lane*> lane = lanes.GetOrError(id);
  if (!lane.ok()) return Error{fmt::format("no such lane {}, skip it", id)};
  if (lane.value()->Type() != type) {
    return Error{fmt::format("lane {} is not {} lane, skip it", id, type_name)};
  }
  return {};
}

}  // namespace

Result<void> Schedule::CheckTrip(const Trip& trip, const map::AoiManager& aois,
                                 const map::LaneManager& lanes) {
  // The end is tried as an AOI first and only then as a lane; a trip with neither fails in
  // CheckEndLane.
  const EndCheck check = CheckFor(trip.mode());
  if (check == EndCheck::kNone) return {};
  if (trip.end().has_aoi_position()) {
    const int32_t id = trip.end().aoi_position().aoi_id();
    Result<map::Aoi*> aoi = aois.GetOrError(id);
    switch (check) {
      case EndCheck::kDriving:
        if (!aoi.ok()) return Error{fmt::format("no such aoi {} driving gate, skip it", id)};
        if (aoi.value()->DrivingLanes().empty()) {
          return Error{fmt::format("such aoi {} has no driving lanes, skip it", id)};
        }
        return {};
      case EndCheck::kWalking:
        if (!aoi.ok()) return Error{fmt::format("no such aoi {} walking gate, skip it", id)};
        if (aoi.value()->WalkingLanes().empty()) {
          return Error{fmt::format("such aoi {} has no walking lanes, skip it", id)};
        }
        return {};
      default:  // bus: any existing AOI; its stations are found by the router
        if (!aoi.ok()) return Error{fmt::format("no such aoi {} driving gate, skip it", id)};
        return {};
    }
  }
  if (check == EndCheck::kDriving) {
    return CheckEndLane(trip, lanes, city::map::v2::LANE_TYPE_DRIVING, "driving");
  }
  // Bus trips share this branch with walking ones: their last leg is on foot, so a lane end has to
  // be a walking lane.
  return CheckEndLane(trip, lanes, city::map::v2::LANE_TYPE_WALKING, "walking");
}

const std::vector<city::trip::v2::Schedule> Schedule::kNone;

Schedule::Schedule(const map::AoiManager* aois, const map::LaneManager* lanes)
    : aois_(aois), lanes_(lanes) {}

void Schedule::Set(std::vector<city::trip::v2::Schedule> records, double now) {
  std::vector<city::trip::v2::Schedule> kept;
  kept.reserve(records.size());
  for (city::trip::v2::Schedule& record : records) {
    google::protobuf::RepeatedPtrField<Trip> trips;
    // Swapping empties the record's trip list while its times and loop count stay, so the accepted
    // trips can be added back in their old order.
    trips.Swap(record.mutable_trips());
    for (Trip& trip : trips) {
      if (Result<void> check = CheckTrip(trip, *aois_, *lanes_); !check.ok()) {
        ScheduleLog().Warn("invalid trip {}, {}, skip it", trip.ShortDebugString(),
                           check.error());
        continue;
      }
      *record.add_trips() = std::move(trip);
    }
    if (record.trips_size() > 0) kept.push_back(std::move(record));
  }
  // The old vector is released, not changed, so holders of a Shared() copy keep a valid list.
  base_.reset();
  if (!kept.empty()) {
    base_ = std::make_shared<const std::vector<city::trip::v2::Schedule>>(std::move(kept));
  }
  // Counts up even when nothing was kept, so a reader comparing versions also notices an emptied
  // list.
  ++version_;
  schedule_index_ = trip_index_ = loop_count_ = 0;
  last_trip_end_time_ = now;
  if (base_ != nullptr) {
    const city::trip::v2::Schedule& first = base_->front();
    if (first.has_departure_time()) {
      last_trip_end_time_ = first.departure_time();
    } else if (first.has_wait_time()) {
      last_trip_end_time_ = now + first.wait_time();
    }
  }
}

const Trip* Schedule::GetTrip() const {
  if (base_ == nullptr || schedule_index_ >= static_cast<int32_t>(base_->size())) return nullptr;
  const city::trip::v2::Schedule& schedule = (*base_)[schedule_index_];
  if (trip_index_ >= schedule.trips_size()) return nullptr;
  return &schedule.trips(trip_index_);
}

double Schedule::GetDepartureTime() const {
  const Trip* trip = GetTrip();
  if (trip == nullptr) return std::numeric_limits<double>::infinity();
  // An absolute time wins over a wait and stays the same in each repetition, hence the warning. A
  // wait counts from the last end: ended at 100 with a wait of 30 gives 130.
  if (trip->has_departure_time()) {
    if (loop_count_ > 0) ScheduleLog().Warn("departure time used in loop");
    return trip->departure_time();
  }
  if (trip->has_wait_time()) return last_trip_end_time_ + trip->wait_time();
  return last_trip_end_time_;
}

bool Schedule::NextTrip(double now) {
  if (base_ == nullptr) return false;
  last_trip_end_time_ = now;
  const city::trip::v2::Schedule& schedule = (*base_)[schedule_index_];
  // With 3 trips and a loop count of 2, five calls stay in this schedule and the sixth leaves it.
  if (++trip_index_ < schedule.trips_size()) return true;
  trip_index_ = 0;
  ++loop_count_;
  // A loop count of zero or less repeats the schedule without end, so later schedules are not
  // reached.
  if (schedule.loop_count() <= 0 || loop_count_ < schedule.loop_count()) return true;
  loop_count_ = 0;
  if (++schedule_index_ >= static_cast<int32_t>(base_->size())) {
    // `schedule` refers into this vector and must not be used after the reset. The other two
    // cursor fields are already 0 here.
    base_.reset();
    ++version_;
    schedule_index_ = 0;
    return false;
  }
  const city::trip::v2::Schedule& next = (*base_)[schedule_index_];
  // Schedule-level times apply on entering a schedule, not on repeating it. They add to the trip's
  // own wait: now 500, schedule wait 60 and trip wait 30 give a departure at 590.
  if (next.has_wait_time()) {
    last_trip_end_time_ = now + next.wait_time();
  } else if (next.has_departure_time()) {
    last_trip_end_time_ = next.departure_time();
  }
  return true;
}

}  // namespace veloria::person
