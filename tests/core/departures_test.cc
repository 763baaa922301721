#include "core/departures.h"

#include <vector>

#include <gtest/gtest.h>

namespace veloria::core {
namespace {

using city::person::v2::Person;
using city::trip::v2::Schedule;
using city::trip::v2::Trip;

// A trip to AOI `aoi`, leaving at `departure` when given.
Trip TripTo(int aoi, std::optional<double> departure) {
  Trip trip;
  trip.mutable_end()->mutable_aoi_position()->set_aoi_id(aoi);
  if (departure) trip.set_departure_time(*departure);
  return trip;
}

Person PersonAtHome(int home_aoi, std::vector<Schedule> schedules) {
  Person person;
  person.mutable_home()->mutable_aoi_position()->set_aoi_id(home_aoi);
  for (auto& s : schedules) *person.add_schedules() = std::move(s);
  return person;
}

PersonList List(std::vector<Person> persons) {
  PersonList list;
  for (auto& p : persons) *list.Add() = std::move(p);
  return list;
}

Schedule ScheduleOf(std::vector<Trip> trips, std::optional<double> departure = std::nullopt) {
  Schedule schedule;
  for (auto& t : trips) *schedule.add_trips() = std::move(t);
  if (departure) schedule.set_departure_time(*departure);
  return schedule;
}

TEST(DeparturesTest, DropsLeadingOverdueTripsAndMovesHome) {
  PersonList persons = List({
      // Trips at 100 and 200, day starts at 150: the first goes.
      PersonAtHome(1, {ScheduleOf({TripTo(11, 100), TripTo(12, 200)})}),
      // A schedule that left early loses all its trips, then itself.
      PersonAtHome(2, {ScheduleOf({TripTo(21, std::nullopt), TripTo(22, 900)}, 120),
                       ScheduleOf({TripTo(23, std::nullopt)})}),
      // Nothing overdue: unchanged.
      PersonAtHome(3, {ScheduleOf({TripTo(31, 150)})}),
      // Everything overdue: no schedules left, home at the last end.
      PersonAtHome(4, {ScheduleOf({TripTo(41, 10)}), ScheduleOf({TripTo(42, 20)})}),
  });
  DropOverdueTrips(persons, 150);

  ASSERT_EQ(persons[0].schedules_size(), 1);
  ASSERT_EQ(persons[0].schedules(0).trips_size(), 1);
  EXPECT_EQ(persons[0].schedules(0).trips(0).departure_time(), 200);
  EXPECT_EQ(persons[0].home().aoi_position().aoi_id(), 11);

  ASSERT_EQ(persons[1].schedules_size(), 1);
  EXPECT_EQ(persons[1].schedules(0).trips(0).end().aoi_position().aoi_id(), 23);
  EXPECT_EQ(persons[1].home().aoi_position().aoi_id(), 22);

  ASSERT_EQ(persons[2].schedules_size(), 1);
  EXPECT_EQ(persons[2].home().aoi_position().aoi_id(), 3);

  EXPECT_EQ(persons[3].schedules_size(), 0);
  EXPECT_EQ(persons[3].home().aoi_position().aoi_id(), 42);
}

TEST(DeparturesTest, APersonWithoutAHomeGainsOnlyTheEndOfADroppedTrip) {
  Person nothing_overdue;
  *nothing_overdue.add_schedules() = ScheduleOf({TripTo(51, 300)});
  Person no_plans;
  Person trip_overdue;
  *trip_overdue.add_schedules() = ScheduleOf({TripTo(61, 10), TripTo(62, 300)});
  PersonList persons = List({nothing_overdue, no_plans, trip_overdue});
  DropOverdueTrips(persons, 150);

  EXPECT_FALSE(persons[0].has_home());
  EXPECT_EQ(persons[0].schedules(0).trips_size(), 1);
  EXPECT_FALSE(persons[1].has_home());
  ASSERT_TRUE(persons[2].has_home());
  EXPECT_EQ(persons[2].home().aoi_position().aoi_id(), 61);
}

TEST(DeparturesTest, EarliestDepartureLooksAtEachFirstScheduleAndItsFirstTrip) {
  PersonList persons = List({
      PersonAtHome(1, {ScheduleOf({TripTo(11, 30000)}, 28800)}),
      PersonAtHome(2, {ScheduleOf({TripTo(21, 29000)})}),
      // Later schedules and later trips do not count.
      PersonAtHome(3, {ScheduleOf({TripTo(31, std::nullopt), TripTo(32, 5)}),
                       ScheduleOf({TripTo(33, 1)}, 1)}),
      PersonAtHome(4, {}),
  });
  EXPECT_EQ(EarliestDeparture(persons), 28800);
  persons.DeleteSubrange(0, 2);
  EXPECT_EQ(EarliestDeparture(persons), std::nullopt);
}

}  // namespace
}  // namespace veloria::core
