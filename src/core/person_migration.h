#ifndef VELORIA_CORE_PERSON_MIGRATION_H_
#define VELORIA_CORE_PERSON_MIGRATION_H_

// Stored persons of the earlier schema (`city.person.v1.Person`) kept their
// vehicle's dimensions and limits in `attribute` and only the driving
// behaviour in `vehicle_attribute`. Read as the current record they come out
// with no vehicle top speed, which is how they are recognised.

#include "city/person/v1/person.pb.h"
#include "city/person/v2/person.pb.h"

namespace veloria::core {

// No vehicle attribute, or one with a zero top speed.
bool IsEarlierPersonRecord(const city::person::v2::Person& person);

// The vehicle attribute of the current schema built from an earlier record;
// missing earlier sub-records count as all zero. `headway` is 1.5, the
// speed-limit recognition factor 1 and there is no emission attribute.
city::person::v2::VehicleAttribute MigrateVehicleAttribute(const city::person::v1::Person& earlier);

}  // namespace veloria::core

#endif  // VELORIA_CORE_PERSON_MIGRATION_H_
