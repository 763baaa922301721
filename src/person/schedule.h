#ifndef VELORIA_PERSON_SCHEDULE_H_
#define VELORIA_PERSON_SCHEDULE_H_

// A person's trip list and where it stands in it: which schedule, which trip,
// which repetition, and the time from which relative waits count.
//
// A list is installed with `Set`: trips whose end their mode cannot reach
// (a driving trip to a walking lane, an AOI without driving lanes, ...) are
// logged and dropped, and schedules left without trips go with them. The
// person asks `GetTrip` and `GetDepartureTime` while it rests and calls
// `NextTrip` when a trip ends or is given up. When the list is done the
// schedule is empty and the departure time is +infinity.
//
// Precedence of the schedule-level times differs on purpose: when a list is
// installed, a schedule's departure time wins over its wait time; when the
// cursor moves on to a later schedule, its wait time wins.

#include <cstdint>
#include <memory>
#include <vector>

#include "base/result.h"
#include "city/trip/v2/trip.pb.h"

namespace veloria::map {
class AoiManager;
class LaneManager;
}  // namespace veloria::map

namespace veloria::person {

class Schedule {
 public:
  // `aois` and `lanes` answer the checks of `Set`.
  Schedule(const map::AoiManager* aois, const map::LaneManager* lanes);

  // Installs `records` at time `now` (seconds of the day).
  void Set(std::vector<city::trip::v2::Schedule> records, double now);

  // The current trip; null when the list is empty.
  const city::trip::v2::Trip* GetTrip() const;
  // When the current trip may start; +infinity when the list is empty.
  double GetDepartureTime() const;
  // Moves past the current trip, which ended or was given up at `now`;
  // false when the whole list is done.
  bool NextTrip(double now);

  bool Empty() const { return base_ == nullptr; }
  const std::vector<city::trip::v2::Schedule>& Base() const { return base_ ? *base_ : kNone; }
  // The installed list as a shared, unchanging value: a reader on another
  // thread keeps the list it took alive while the owner moves on.
  std::shared_ptr<const std::vector<city::trip::v2::Schedule>> Shared() const { return base_; }
  // Grows whenever the installed list changes (installed, or done).
  uint32_t version() const { return version_; }

  int32_t schedule_index() const { return schedule_index_; }
  int32_t trip_index() const { return trip_index_; }
  int32_t loop_count() const { return loop_count_; }
  double last_trip_end_time() const { return last_trip_end_time_; }

  // Whether a trip's end can be reached by its mode; the error says why not.
  static Result<void> CheckTrip(const city::trip::v2::Trip& trip, const map::AoiManager& aois,
                                const map::LaneManager& lanes);

 private:
  const map::AoiManager* aois_;
  const map::LaneManager* lanes_;
  static const std::vector<city::trip::v2::Schedule> kNone;
  // Null when nothing is left to do.
  std::shared_ptr<const std::vector<city::trip::v2::Schedule>> base_;
  uint32_t version_ = 0;
  int32_t schedule_index_ = 0;
  int32_t trip_index_ = 0;
  int32_t loop_count_ = 0;
  double last_trip_end_time_ = 0;
};

}  // namespace veloria::person

#endif  // VELORIA_PERSON_SCHEDULE_H_
