// A generated town whose 1,200 residents all drive, leaving within ten
// minutes, many from the same gates at once: the traffic runs through its
// signals, lane changes and queues until every trip has ended, and every
// drive has its trip row. (Cars let out on top of each other at a gate once
// locked each other for ever when they changed lanes past each other.)

#include <gtest/gtest.h>

#include "driving_town.h"
#include "vehicle_fixture.h"

namespace veloria::person {
namespace {

TEST(VehicleTownTest, EveryoneDrivingToWorkArrives) {
  const citygen::City city = testing::DrivingTown(4, 250, 1200, 600);
  std::vector<city::person::v2::Person> records(city.persons.persons().begin(),
                                                city.persons.persons().end());
  // One trip each, so that the count of rows is the count of drives.
  for (city::person::v2::Person& record : records) {
    for (city::trip::v2::Schedule& schedule : *record.mutable_schedules()) {
      schedule.set_loop_count(1);
      if (schedule.trips_size() > 1)
        schedule.mutable_trips()->DeleteSubrange(1, schedule.trips_size() - 1);
    }
    if (record.schedules_size() > 1) {
      record.mutable_schedules()->DeleteSubrange(1, record.schedules_size() - 1);
    }
  }
  testing::DrivingFixture f;
  f.Build(city.map, records);
  int started = 0;
  std::vector<bool> drove(records.size() + 1, false);
  for (int i = 0; i < 1800; ++i) {
    f.Step();
    for (const Person* p : f.persons->persons()) {
      if (p->runtime.Status == city::person::v2::STATUS_DRIVING && p->ID() < (int)drove.size() &&
          !drove[p->ID()]) {
        drove[p->ID()] = true;
        ++started;
      }
    }
  }
  int driving = 0;
  for (const Person* p : f.persons->persons()) {
    driving += p->runtime.Status == city::person::v2::STATUS_DRIVING;
  }
  const size_t rows = f.world.trip_log.rows().size();
  EXPECT_GT(started, static_cast<int>(records.size() / 2));
  EXPECT_EQ(driving, 0) << f.persons->DaySummary();
  EXPECT_EQ(rows, static_cast<size_t>(started));
}

}  // namespace
}  // namespace veloria::person
