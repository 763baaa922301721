#ifndef VELORIA_TESTS_MAP_LANE_FIXTURE_H_
#define VELORIA_TESTS_MAP_LANE_FIXTURE_H_

// A small world of lanes for the lane tests: a map written in the test, the
// lane manager built from it, and persons who stay put.

#include <deque>

#include "city/map/v2/map.pb.h"
#include "map/lane.h"
#include "map/lane_manager.h"
#include "map_builder.h"
#include "test_context.h"
#include "test_person.h"

namespace veloria::map::testing {

inline constexpr auto kDriving = city::map::v2::LANE_TYPE_DRIVING;
inline constexpr auto kWalking = city::map::v2::LANE_TYPE_WALKING;

struct LaneWorld {
  TestContext ctx;
  city::map::v2::Map map;
  LaneManager lanes{&ctx};
  std::deque<TestPerson> persons;

  void Init() { lanes.Init(map.lanes()); }
  Lane& operator[](int32_t id) const { return *lanes.Get(id); }

  TestPerson& NewPerson(int32_t id, double v = 0) {
    TestPerson& person = persons.emplace_back(id);
    person.Publish(v, person.Length(), nullptr);
    return person;
  }
  // Buffers a vehicle at `s` on the lane, as a person entering it would.
  TestPerson& AddVehicle(Lane& lane, int32_t id, double s, double v = 0) {
    TestPerson& person = NewPerson(id, v);
    lane.AddVehicle(&person, s, v, person.Length(), false);
    return person;
  }
  // A one-step run of the lanes: prepare, then update.
  void Step() {
    lanes.Prepare();
    lanes.Update();
  }
};

// The id of a listed vehicle, -1 for none.
inline int32_t IdOf(const VehicleSlot* slot) { return slot == nullptr ? -1 : slot->Value->ID(); }

inline std::vector<int32_t> VehicleIds(const Lane& lane) {
  std::vector<int32_t> ids;
  for (const IPerson* p : lane.Vehicles().Values()) ids.push_back(p->ID());
  return ids;
}

// Distinct addresses for parents the lane only compares and stores.
inline Road* FakeRoad(int i) {
  static char storage[8];
  return reinterpret_cast<Road*>(&storage[i]);
}
inline Junction* FakeJunction(int i) {
  static char storage[8];
  return reinterpret_cast<Junction*>(&storage[i]);
}

}  // namespace veloria::map::testing

#endif  // VELORIA_TESTS_MAP_LANE_FIXTURE_H_
