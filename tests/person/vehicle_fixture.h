#ifndef VELORIA_TESTS_PERSON_VEHICLE_FIXTURE_H_
#define VELORIA_TESTS_PERSON_VEHICLE_FIXTURE_H_

// Cars on a small map: persons made from records with one driving trip,
// stepped through the phases the simulation runs (persons' list keys, the
// lanes and lights, the persons' snapshots, the persons' and the network's
// updates).

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "car_attribute.h"
#include "city/person/v2/person.pb.h"
#include "core/options.h"
#include "map/lane.h"
#include "map/lane_manager.h"
#include "map/road_network.h"
#include "person/person.h"
#include "person/person_manager.h"
#include "world_fixture.h"

namespace veloria::person::testing {

// A person living at (lane, s) who drives to (end lane, end s) at `departure`.
inline city::person::v2::Person CarRecord(
    int32_t id, int32_t lane, double s, int32_t end_lane, double end_s, double departure = 0,
    const city::person::v2::VehicleAttribute& attr = TestCarAttribute()) {
  city::person::v2::Person record;
  record.set_id(id);
  record.mutable_home()->mutable_lane_position()->set_lane_id(lane);
  record.mutable_home()->mutable_lane_position()->set_s(s);
  city::trip::v2::Schedule* schedule = record.add_schedules();
  schedule->set_loop_count(1);
  city::trip::v2::Trip* trip = schedule->add_trips();
  trip->set_mode(city::trip::v2::TRIP_MODE_DRIVE_ONLY);
  trip->mutable_end()->mutable_lane_position()->set_lane_id(end_lane);
  trip->mutable_end()->mutable_lane_position()->set_s(end_s);
  trip->set_departure_time(departure);
  *record.mutable_vehicle_attribute() = attr;
  return record;
}

// Noise-free driving (and a chosen stay probability) for the tests that
// compare figures; the options are restored after.
class QuietOptions {
 public:
  explicit QuietOptions(double max_noise_a = 0, double init_stay_prop = 0)
      : saved_(core::GetOptions()) {
    core::Options options = saved_;
    options.veh.max_noise_a = max_noise_a;
    options.veh.init_stay_prop = init_stay_prop;
    core::SetOptions(options);
  }
  ~QuietOptions() { core::SetOptions(saved_); }

 private:
  core::Options saved_;
};

struct DrivingFixture {
  WorldFixture world;
  std::unique_ptr<PersonManager> persons;
  int32_t step = 0;
  // When set, the persons are updated one by one on this thread and the
  // person `controlled_id` is driven by `remote`.
  IRemoteDriver* remote = nullptr;
  int32_t controlled_id = -1;
  // Called between the prepare and the update of each step when set.
  std::function<void()> after_prepare;

  void Build(const city::map::v2::Map& map, const std::vector<city::person::v2::Person>& records) {
    world.ctx.mutable_runtime_config().C.prefer_fixed_light = true;
    world.Build(map);
    persons = std::make_unique<PersonManager>(world.world);
    persons->Init(records);
  }

  // One step of the simulation at internal step `step`.
  void Step() {
    world.SetStep(step);
    persons->PrepareNode();
    world.network->PrepareLanesAndLights();
    world.network->PrepareAois();
    persons->Prepare();
    if (after_prepare) after_prepare();
    const double dt = world.ctx.clock().DT;
    if (remote == nullptr) {
      persons->Update(dt);
    } else {
      for (Person* p : persons->persons()) {
        p->Update(p->ID() == controlled_id ? remote : nullptr, nullptr, dt);
      }
    }
    world.network->Update(dt);
    ++step;
  }

  // Steps until `done` holds (checked after each step) or `max_steps` pass;
  // whether `done` held.
  template <typename Done>
  bool StepUntil(Done done, int max_steps) {
    for (int i = 0; i < max_steps; ++i) {
      Step();
      if (done()) return true;
    }
    return false;
  }

  Person& person(int32_t id) { return *persons->Get(id); }
  map::Lane* lane(int32_t id) { return world.network->lanes().Get(id); }
  bool Driving(int32_t id) { return person(id).runtime.Status == city::person::v2::STATUS_DRIVING; }
};

}  // namespace veloria::person::testing

#endif  // VELORIA_TESTS_PERSON_VEHICLE_FIXTURE_H_
