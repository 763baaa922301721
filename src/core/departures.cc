#include "core/departures.h"

#include <algorithm>

namespace veloria::core {

std::optional<double> EarliestDeparture(const PersonList& persons) {
  std::optional<double> earliest;
  auto consider = [&](double t) { earliest = earliest ? std::min(*earliest, t) : t; };
  for (const auto& person : persons) {
    if (person.schedules_size() == 0) continue;
    const auto& schedule = person.schedules(0);
    if (schedule.has_departure_time()) consider(schedule.departure_time());
    if (schedule.trips_size() > 0 && schedule.trips(0).has_departure_time()) {
      consider(schedule.trips(0).departure_time());
    }
  }
  return earliest;
}

void DropOverdueTrips(PersonList& persons, double t0) {
  for (auto& person : persons) {
    // Only a dropped trip moves the home: a person without one keeps none.
    std::optional<city::geo::v2::Position> last_end;
    auto* schedules = person.mutable_schedules();
    while (!schedules->empty()) {
      auto* schedule = schedules->Mutable(0);
      const bool schedule_overdue =
          schedule->has_departure_time() && schedule->departure_time() < t0;
      auto* trips = schedule->mutable_trips();
      while (!trips->empty()) {
        const auto& trip = trips->Get(0);
        const bool trip_overdue = trip.has_departure_time() && trip.departure_time() < t0;
        if (!trip_overdue && !schedule_overdue) break;
        last_end = trip.end();
        trips->erase(trips->begin());
      }
      if (!trips->empty()) break;
      schedules->erase(schedules->begin());
    }
    if (last_end) *person.mutable_home() = std::move(*last_end);
  }
}

}  // namespace veloria::core
