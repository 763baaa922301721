#ifndef VELORIA_CORE_DEPARTURES_H_
#define VELORIA_CORE_DEPARTURES_H_

// What the persons' plans say about the start of a day: the earliest
// departure (to hint that empty steps could be skipped) and the trips that
// are already overdue when the day starts.

#include <optional>

#include <google/protobuf/repeated_ptr_field.h>

#include "city/person/v2/person.pb.h"

namespace veloria::core {

// The earliest of, over the persons with at least one schedule, the first
// schedule's departure time and that schedule's first trip's departure time
// (each when set); nothing when no person has either.
using PersonList = google::protobuf::RepeatedPtrField<city::person::v2::Person>;

std::optional<double> EarliestDeparture(const PersonList& persons);

// Removes, person by person, the leading trips that should have left before
// `t0`: a trip goes when its own departure time, or its schedule's, is
// earlier than `t0`; a schedule left without trips goes with it. The person's
// home becomes the end of the last removed trip; without a removed trip it
// stays as it was, also when the person has none.
void DropOverdueTrips(PersonList& persons, double t0);

}  // namespace veloria::core

#endif  // VELORIA_CORE_DEPARTURES_H_
