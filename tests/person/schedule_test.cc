// Trip lists: which trips survive installation, when a person may leave, and
// how the cursor moves through trips, repetitions and schedules.

#include "person/schedule.h"

#include <cmath>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../map/aoi_fixture.h"

namespace veloria::person {
namespace {

using city::trip::v2::Trip;
using city::trip::v2::TripMode;
using map::testing::GatedAoiWorld;
using ::testing::HasSubstr;

// The gated AOI world (AOI 7 reached from driving lane 1 and walking lane 2)
// plus AOI 8, reached only on foot.
struct World : GatedAoiWorld {
  // AOI 8 and its walking position go into the map before Init runs, so that Init sees them along
  // with the fixture's own AOI.
  World() {
    city::map::v2::Aoi* walk_only = map::testing::AddSquareAoi(map, 8, 70, 10, 10, true);
    map::testing::AddWalkingPosition(walk_only, kWalkingLane, 75);
    Init();
  }
};

// At most one field is set per case. With both left at -1 the trip gets no end at all, which is
// itself a case to check.
struct End {
  int32_t aoi = -1;   // an AOI position when set
  int32_t lane = -1;  // else a lane position when set
};

// Calling mutable_end() is what creates the end message, so it is called only for an id of 0 or
// more; an End of {} leaves the trip without an end.
Trip MakeTrip(TripMode mode, End end) {
  Trip trip;
  trip.set_mode(mode);
  if (end.aoi >= 0) trip.mutable_end()->mutable_aoi_position()->set_aoi_id(end.aoi);
  if (end.lane >= 0) trip.mutable_end()->mutable_lane_position()->set_lane_id(end.lane);
  return trip;
}

TEST(ScheduleTest, TripEndsAreCheckedByMode) {
  World world;
  struct Case {
    TripMode mode;
    End end;
    std::string error;  // empty: the trip is kept
  };
  // AOI 8 separates the modes: a taxi trip there is refused for want of driving lanes, while a
  // walk or bus trip is kept. Bus trips mix both checks: an unknown AOI is reported as a missing
  // driving gate, yet a lane end must be a walking lane.
  const std::vector<Case> cases = {
      {city::trip::v2::TRIP_MODE_DRIVE_ONLY, {.aoi = 7}, ""},
      {city::trip::v2::TRIP_MODE_TAXI, {.aoi = 8}, "such aoi 8 has no driving lanes, skip it"},
      {city::trip::v2::TRIP_MODE_DRIVE_ONLY, {.aoi = 99}, "no such aoi 99 driving gate, skip it"},
      {city::trip::v2::TRIP_MODE_DRIVE_ONLY, {.lane = 1}, ""},
      {city::trip::v2::TRIP_MODE_DRIVE_ONLY, {.lane = 2}, "lane 2 is not driving lane, skip it"},
      {city::trip::v2::TRIP_MODE_DRIVE_ONLY, {.lane = 55}, "no such lane 55, skip it"},
      {city::trip::v2::TRIP_MODE_DRIVE_ONLY, {}, "no end position, skip it"},
      {city::trip::v2::TRIP_MODE_WALK_ONLY, {.aoi = 8}, ""},
      {city::trip::v2::TRIP_MODE_BIKE_WALK, {.aoi = 99}, "no such aoi 99 walking gate, skip it"},
      {city::trip::v2::TRIP_MODE_WALK_ONLY, {.lane = 1}, "lane 1 is not walking lane, skip it"},
      {city::trip::v2::TRIP_MODE_BUS_WALK, {.aoi = 8}, ""},
      {city::trip::v2::TRIP_MODE_BUS_WALK, {.aoi = 99}, "no such aoi 99 driving gate, skip it"},
      {city::trip::v2::TRIP_MODE_BUS_WALK, {.lane = 1}, "lane 1 is not walking lane, skip it"},
      // Modes without a check keep even an unusable end.
      {city::trip::v2::TRIP_MODE_SUBWAY_WALK, {.aoi = 99}, ""},
      {city::trip::v2::TRIP_MODE_BUS_SUBWAY_WALK, {}, ""},
  };
  for (const Case& c : cases) {
    const Trip trip = MakeTrip(c.mode, c.end);
    // CheckTrip is static and takes the managers directly, so each case is judged without
    // installing a schedule.
    Result<void> check = Schedule::CheckTrip(trip, world.aois, world.lanes);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not read
      // from a successful result.
      EXPECT_TRUE(check.ok()) << trip.ShortDebugString() << ": " << check.error();
    } else {
      // ASSERT stops the test here, since the next line reads an error that a successful result
      // would not have.
      ASSERT_FALSE(check.ok()) << trip.ShortDebugString();
      EXPECT_EQ(check.error(), c.error);
    }
  }
}

TEST(ScheduleTest, InstallingDropsUnreachableTripsAndEmptySchedules) {
  World world;
  city::trip::v2::Schedule stuck;
  *stuck.add_trips() = MakeTrip(city::trip::v2::TRIP_MODE_DRIVE_ONLY, {.lane = 2});
  city::trip::v2::Schedule mixed;
  *mixed.add_trips() = MakeTrip(city::trip::v2::TRIP_MODE_WALK_ONLY, {.lane = 1});
  *mixed.add_trips() = MakeTrip(city::trip::v2::TRIP_MODE_WALK_ONLY, {.aoi = 8});

  // The schedule is given pointers into world, so world is declared first and destroyed last.
  Schedule schedule(&world.aois, &world.lanes);
  ::testing::internal::CaptureStderr();
  schedule.Set({stuck}, 100);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("[WARNING] invalid trip mode: TRIP_MODE_DRIVE_ONLY end { lane_position { "
                        "lane_id: 2 } }, lane 2 is not driving lane, skip it"));
  // With its only trip dropped, the schedule goes too. The empty list then answers with a null
  // trip, an infinite departure time and a false NextTrip, so callers can ask without testing
  // Empty() first.
  EXPECT_TRUE(schedule.Empty());
  EXPECT_EQ(schedule.GetTrip(), nullptr);
  EXPECT_TRUE(std::isinf(schedule.GetDepartureTime()));
  EXPECT_FALSE(schedule.NextTrip(200));

  // The same object accepts a new list after an empty one. stuck vanishes whole and mixed keeps
  // one of its two trips, so mixed moves up to index 0.
  schedule.Set({stuck, mixed}, 100);
  ASSERT_EQ(schedule.Base().size(), 1u);
  ASSERT_EQ(schedule.Base()[0].trips_size(), 1);
  EXPECT_EQ(schedule.GetTrip()->end().aoi_position().aoi_id(), 8);
}

TEST(ScheduleTest, DepartureTimesOfAnInstalledList) {
  World world;
  struct Case {
    std::optional<double> schedule_departure, schedule_wait, trip_departure, trip_wait;
    double departure;
  };
  // The schedule's start is settled first, then the trip's own time is applied to it. In the last
  // row the start is 400 and the trip's wait of 20 gives 420; in the fourth, the trip's 300
  // replaces the 150 that the schedule's wait would give.
  const std::vector<Case> cases = {
      {{}, 50, {}, {}, 150},   // wait counted from the installation
      {400, 50, {}, {}, 400},  // the schedule's departure time wins
      {{}, {}, {}, {}, 100},
      {{}, 50, 300, {}, 300},  // the trip's own departure time
      {400, {}, {}, 20, 420},  // the trip's wait after the schedule's start
  };
  for (const Case& c : cases) {
    city::trip::v2::Schedule record;
    // Unset options leave the field absent, which differs from a time of 0.
    if (c.schedule_departure) record.set_departure_time(*c.schedule_departure);
    if (c.schedule_wait) record.set_wait_time(*c.schedule_wait);
    Trip* trip = record.add_trips();
    *trip = MakeTrip(city::trip::v2::TRIP_MODE_WALK_ONLY, {.aoi = 7});
    if (c.trip_departure) trip->set_departure_time(*c.trip_departure);
    if (c.trip_wait) trip->set_wait_time(*c.trip_wait);
    Schedule schedule(&world.aois, &world.lanes);
    schedule.Set({record}, 100);
    EXPECT_EQ(schedule.GetDepartureTime(), c.departure) << record.ShortDebugString();
  }
}

TEST(ScheduleTest, RepetitionsAndTheMoveToTheNextSchedule) {
  World world;
  city::trip::v2::Schedule once;  // two trips, once
  once.set_loop_count(1);
  for (int i = 0; i < 2; ++i) {
    Trip* trip = once.add_trips();
    *trip = MakeTrip(city::trip::v2::TRIP_MODE_WALK_ONLY, {.aoi = 7});
    trip->set_wait_time(10);
  }
  city::trip::v2::Schedule later;  // its wait time wins over its departure time
  later.set_loop_count(1);
  later.set_departure_time(1000);
  later.set_wait_time(60);
  *later.add_trips() = MakeTrip(city::trip::v2::TRIP_MODE_WALK_ONLY, {.aoi = 8});

  Schedule schedule(&world.aois, &world.lanes);
  schedule.Set({once, later}, 0);
  // The first trip waits 10 from the installation at 0. After NextTrip(500) the second waits 10
  // from that moment, giving 510.
  EXPECT_EQ(schedule.GetDepartureTime(), 10);
  EXPECT_TRUE(schedule.NextTrip(500));
  EXPECT_EQ(schedule.GetDepartureTime(), 510);
  // This ends the single repetition, so the cursor moves on to the second schedule instead of back
  // to its first trip.
  EXPECT_TRUE(schedule.NextTrip(900));
  EXPECT_EQ(schedule.schedule_index(), 1);
  // The new schedule's wait is already counted in this value: 900 + 60 = 960, not 900. Its trip
  // has no time of its own, so it leaves at 960 as well. On installation the order is the reverse,
  // and a departure time beats a wait.
  EXPECT_EQ(schedule.last_trip_end_time(), 960);
  EXPECT_EQ(schedule.GetDepartureTime(), 960);
  // No schedule follows the last one, so NextTrip returns false and the list becomes empty.
  EXPECT_FALSE(schedule.NextTrip(2000));
  EXPECT_TRUE(schedule.Empty());
  EXPECT_TRUE(std::isinf(schedule.GetDepartureTime()));
}

TEST(ScheduleTest, EndlessRepetitionWaitsFromTheLastTripAndWarnsOfFixedTimes) {
  World world;
  city::trip::v2::Schedule forever;  // loop count 0: without end
  Trip* go = forever.add_trips();
  *go = MakeTrip(city::trip::v2::TRIP_MODE_WALK_ONLY, {.aoi = 7});
  go->set_wait_time(30);
  Trip* back = forever.add_trips();
  *back = MakeTrip(city::trip::v2::TRIP_MODE_WALK_ONLY, {.aoi = 8});
  back->set_departure_time(50);

  Schedule schedule(&world.aois, &world.lanes);
  schedule.Set({forever}, 0);
  double now = 0;
  for (int round = 0; round < 5; ++round) {
    // Each round starts where the last trip ended: 30 in round 0, then 200 + 30 = 230, then 430.
    EXPECT_EQ(schedule.GetDepartureTime(), now + 30) << round;
    now += 100;
    ASSERT_TRUE(schedule.NextTrip(now));
    ::testing::internal::CaptureStderr();
    // Asking for the time is also what logs the warning, hence the capture around this call. In
    // round 0 the clock is at 100, already past 50, yet nothing is logged; the warning needs a
    // completed repetition.
    EXPECT_EQ(schedule.GetDepartureTime(), 50);  // already past after the first round
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (round == 0) {
      EXPECT_THAT(log, Not(HasSubstr("departure time used in loop")));
    } else {
      EXPECT_THAT(log, HasSubstr("departure time used in loop"));
    }
    now += 100;
    ASSERT_TRUE(schedule.NextTrip(now));
    // The count rises when the cursor wraps from the second trip to the first, and with a loop
    // count of 0 no value of it ends the list.
    EXPECT_EQ(schedule.loop_count(), round + 1);
  }
}

}  // namespace
}  // namespace veloria::person
