#ifndef VELORIA_TESTS_PERSON_CAR_ATTRIBUTE_H_
#define VELORIA_TESTS_PERSON_CAR_ATTRIBUTE_H_

// The car of the tests' persons, as a record: the driving, service, output
// and black-box tests share it (it needs the records only).

#include "city/person/v2/person.pb.h"

namespace veloria::person::testing {

// Vehicle parameters of the test cars; a car draws nothing that changes
// them except its desired speed and hardest braking (read back from the
// controller when a test needs them).
inline city::person::v2::VehicleAttribute TestCarAttribute() {
  city::person::v2::VehicleAttribute attr;
  attr.set_length(5);
  attr.set_width(2);
  attr.set_max_speed(30);
  attr.set_max_acceleration(3);
  attr.set_max_braking_acceleration(-10);
  attr.set_usual_acceleration(2);
  attr.set_usual_braking_acceleration(-4.5);
  attr.set_min_gap(2);
  attr.set_headway(1.5);
  attr.set_lane_max_speed_recognition_deviation(1);
  return attr;
}

// The test car slower (15 m/s), closer (1 m) and with the speed-limit
// recognition left to the car's own draw.
inline city::person::v2::VehicleAttribute TestCityCarAttribute() {
  city::person::v2::VehicleAttribute attr = TestCarAttribute();
  attr.set_max_speed(15);
  attr.set_min_gap(1);
  attr.clear_lane_max_speed_recognition_deviation();
  return attr;
}

}  // namespace veloria::person::testing

#endif  // VELORIA_TESTS_PERSON_CAR_ATTRIBUTE_H_
