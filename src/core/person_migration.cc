/*
 * Recognises person records of the earlier schema and rebuilds their vehicle attribute from two
 * old sub-records.
 */
#include "core/person_migration.h"

namespace veloria::core {

bool IsEarlierPersonRecord(const city::person::v2::Person& person) {
  // An unset speed reads as exactly zero, so the exact comparison is enough; a current record that
  // stores zero is treated as an earlier one too.
  return !person.has_vehicle_attribute() || person.vehicle_attribute().max_speed() == 0;
}

city::person::v2::VehicleAttribute MigrateVehicleAttribute(const city::person::v1::Person& earlier) {
  // For a missing sub-record the accessor returns a default instance, never null.
  const auto& attribute = earlier.attribute();
  const auto& behaviour = earlier.vehicle_attribute();
  city::person::v2::VehicleAttribute vehicle;
  vehicle.set_length(attribute.length());
  vehicle.set_width(attribute.width());
  vehicle.set_max_speed(attribute.max_speed());
  vehicle.set_max_acceleration(attribute.max_acceleration());
  vehicle.set_max_braking_acceleration(attribute.max_braking_acceleration());
  vehicle.set_usual_acceleration(attribute.usual_acceleration());
  vehicle.set_usual_braking_acceleration(attribute.usual_braking_acceleration());
  vehicle.set_lane_change_length(behaviour.lane_change_length());
  vehicle.set_min_gap(behaviour.min_gap());
  // Copied only when present, so that an absent model stays absent.
  if (behaviour.has_model()) vehicle.set_model(behaviour.model());
  vehicle.set_headway(1.5);
  vehicle.set_lane_max_speed_recognition_deviation(1);
  return vehicle;
}

}  // namespace veloria::core
