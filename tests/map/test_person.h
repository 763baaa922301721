#ifndef VELORIA_TESTS_MAP_TEST_PERSON_H_
#define VELORIA_TESTS_MAP_TEST_PERSON_H_

// A minimal person for the map tests: it owns a pedestrian node and
// publishes its speed, length and shadow lane the way a real person does in
// its prepare.

#include "map/entity.h"

namespace veloria::map::testing {

class TestPerson final : public IPerson {
 public:
  explicit TestPerson(int32_t id, double length = 5) : IPerson(id) { Publish(0, length, nullptr); }

  // As a person publishes itself: to the map and on its list node.
  void Publish(double v, double length, const Lane* shadow_lane) {
    PublishLaneView(v, length, shadow_lane);
    pedestrian.PublishOccupant(0, v);
  }

  city::person::v2::PersonMotion ToMotionPb() const override {
    city::person::v2::PersonMotion motion;
    motion.set_id(ID());
    motion.set_v(V());
    motion.set_l(Length());
    return motion;
  }
  CrowdSnapshot GetCrowdSnapshot() const override { return crowd; }

  PedestrianNode pedestrian{0, this};
  CrowdSnapshot crowd;
};

}  // namespace veloria::map::testing

#endif  // VELORIA_TESTS_MAP_TEST_PERSON_H_
