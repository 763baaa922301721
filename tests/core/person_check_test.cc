#include "core/person_check.h"

#include <bson/bson.h>
#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "city/person/v1/person.pb.h"
#include "core/bson_decoder.h"
#include "core/bson_encoder.h"
#include "input_test_data.h"

namespace veloria::core {
namespace {

using city::person::v2::Person;
using google::protobuf::util::MessageDifferencer;
using testing::ParseText;

// The stored form of a record: its fields as a BSON document.
std::string Stored(const google::protobuf::Message& record) {
  bson_t document;
  bson_init(&document);
  EncodeBson(record, &document);
  std::string bytes(reinterpret_cast<const char*>(bson_get_data(&document)), document.len);
  bson_destroy(&document);
  return bytes;
}

std::span<const uint8_t> Bytes(const std::string& stored) {
  return {reinterpret_cast<const uint8_t*>(stored.data()), stored.size()};
}

// Decodes the stored document as the current record and runs the check, as
// a download does.
Result<void> CheckStored(PersonCheck& check, const std::string& stored, Person* person) {
  Result<void> decoded = DecodeBson(Bytes(stored), person);
  if (!decoded.ok()) return decoded;
  return check.Check(Bytes(stored), person);
}

TEST(PersonCheckTest, PositionValidityDependsOnWhatItHoldsAndTheTripMode) {
  PersonCheck check(testing::SmallMap());
  struct Case {
    std::string position;
    city::trip::v2::TripMode mode;
    bool valid;
  };
  using namespace city::trip::v2;
  const std::vector<Case> cases = {
      {"aoi_position { aoi_id: 10 } lane_position { lane_id: 3 }", TRIP_MODE_WALK_ONLY, false},
      {"xy_position { x: 1 }", TRIP_MODE_WALK_ONLY, false},
      {"aoi_position { aoi_id: 10 }", TRIP_MODE_DRIVE_ONLY, true},
      {"aoi_position { aoi_id: 11 }", TRIP_MODE_SUBWAY_WALK, true},
      {"aoi_position { aoi_id: 12 }", TRIP_MODE_WALK_ONLY, false},
      {"lane_position { lane_id: 3 }", TRIP_MODE_WALK_ONLY, true},
      {"lane_position { lane_id: 4 }", TRIP_MODE_BUS_WALK, true},
      {"lane_position { lane_id: 3 }", TRIP_MODE_BIKE_WALK, true},
      {"lane_position { lane_id: 1 }", TRIP_MODE_WALK_ONLY, false},
      {"lane_position { lane_id: 5 }", TRIP_MODE_BIKE_WALK, false},
      {"lane_position { lane_id: 1 }", TRIP_MODE_DRIVE_ONLY, true},
      {"lane_position { lane_id: 2 }", TRIP_MODE_TAXI, true},
      {"lane_position { lane_id: 3 }", TRIP_MODE_DRIVE_ONLY, false},
      {"lane_position { lane_id: 99 }", TRIP_MODE_TAXI, false},
      // No lane type can be asked of other modes.
      {"lane_position { lane_id: 5 }", TRIP_MODE_SUBWAY_WALK, true},
      {"lane_position { lane_id: 99 }", TRIP_MODE_UNSPECIFIED, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check.IsValidFor(ParseText<city::geo::v2::Position>(c.position), c.mode), c.valid)
        << c.position << " for " << TripMode_Name(c.mode);
  }
}

TEST(PersonCheckTest, HomeIsCheckedForTheFirstTripAndEveryTripEnd) {
  PersonCheck check(testing::SmallMap());
  EXPECT_TRUE(check.CheckPositions(testing::GoodPerson(1)).ok());
  EXPECT_TRUE(check.CheckPositions(ParseText<Person>("id: 2 home {}")).ok()) << "no trip, nothing to check";

  // Walking from a home on a driving lane.
  Person walker = testing::GoodPerson(5);
  walker.mutable_home()->Clear();
  walker.mutable_home()->mutable_lane_position()->set_lane_id(1);
  walker.mutable_schedules(0)->mutable_trips(0)->set_mode(city::trip::v2::TRIP_MODE_WALK_ONLY);
  Result<void> result = check.CheckPositions(walker);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "ignore person 5 due to bad (position: lane_position { lane_id: 1 }, trip 0-0: " +
                                walker.schedules(0).trips(0).ShortDebugString() + ")");

  // A home good for the first trip is not held to the modes of later ones;
  // a bad end in the second schedule is found with its indexes.
  Person later = testing::GoodPerson(6);
  later.mutable_home()->Clear();
  later.mutable_home()->mutable_lane_position()->set_lane_id(1);
  *later.add_schedules() = later.schedules(0);
  later.mutable_schedules(1)->mutable_trips(1)->mutable_end()->mutable_lane_position()->set_lane_id(2);
  result = check.CheckPositions(later);
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error(),
              ::testing::StartsWith(
                  "ignore person 6 due to bad (position: lane_position { lane_id: 2 s: 20 }, trip 1-1: "));
}

city::person::v1::Person EarlierPerson(int id) {
  auto earlier = ParseText<city::person::v1::Person>(R"(
    attribute { length: 4.5 width: 1.8 max_speed: 33.0 max_acceleration: 3 max_braking_acceleration: -9
                usual_acceleration: 2 usual_braking_acceleration: -4 }
    vehicle_attribute { lane_change_length: 10 min_gap: 2.0 model: "sedan" }
    bus_attribute { subline_id: 7 capacity: 40 model: "bus-12m" type: BUS_TYPE_BUS }
    home { aoi_position { aoi_id: 10 } }
    labels { key: "debug" value: "" }
    profile { age: 40 gender: GENDER_FEMALE }
    output_when_sleep: true
    schedules { trips { mode: TRIP_MODE_DRIVE_ONLY end { aoi_position { aoi_id: 11 } } } }
  )");
  earlier.set_id(id);
  return earlier;
}

TEST(PersonCheckTest, AnEarlierRecordIsMigratedToTheCurrentOne) {
  PersonCheck check(testing::SmallMap());
  Person person;
  ASSERT_TRUE(CheckStored(check, Stored(EarlierPerson(3)), &person).ok());
  auto expected = ParseText<Person>(R"(
    id: 3
    attribute {}
    vehicle_attribute { length: 4.5 width: 1.8 max_speed: 33 max_acceleration: 3 max_braking_acceleration: -9
                        usual_acceleration: 2 usual_braking_acceleration: -4 lane_change_length: 10 min_gap: 2
                        model: "sedan" headway: 1.5 lane_max_speed_recognition_deviation: 1 }
    bus_attribute { subline_id: 7 capacity: 40 type: BUS_TYPE_BUS }
    home { aoi_position { aoi_id: 10 } }
    labels { key: "debug" value: "" }
    profile { age: 40 gender: GENDER_FEMALE }
    output_when_sleep: true
    schedules { trips { mode: TRIP_MODE_DRIVE_ONLY end { aoi_position { aoi_id: 11 } } } }
  )");
  EXPECT_TRUE(MessageDifferencer::Equals(person, expected)) << person.DebugString();

  // Missing earlier sub-records count as zero.
  Person bare;
  ASSERT_TRUE(CheckStored(check, Stored(ParseText<city::person::v1::Person>("id: 4")), &bare).ok());
  EXPECT_TRUE(MessageDifferencer::Equals(
      bare,
      ParseText<Person>("id: 4 vehicle_attribute { headway: 1.5 lane_max_speed_recognition_deviation: 1 }")))
      << bare.DebugString();

  // A current record with a top speed is left alone.
  Person current;
  ASSERT_TRUE(CheckStored(check, Stored(testing::GoodPerson(5)), &current).ok());
  EXPECT_TRUE(MessageDifferencer::Equals(current, testing::GoodPerson(5)));
  EXPECT_EQ(check.migrated(), 2);
}

TEST(PersonCheckTest, OnlyTheFirstTenMigrationsAreLogged) {
  PersonCheck check(testing::SmallMap());
  ::testing::internal::CaptureStderr();
  for (int id = 1; id <= 12; ++id) {
    Person person;
    ASSERT_TRUE(CheckStored(check, Stored(EarlierPerson(id)), &person).ok());
    EXPECT_EQ(person.vehicle_attribute().max_speed(), 33);
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(check.migrated(), 12);
  EXPECT_THAT(
      log, ::testing::HasSubstr(
               "person 10 is not person.v2, try to migrate from person.v1, the same warning will be hidden"));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("person 11 is not person.v2")));
  size_t warnings = 0;
  for (size_t at = log.find("is not person.v2"); at != std::string::npos;
       at = log.find("is not person.v2", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 10u);
}

}  // namespace
}  // namespace veloria::core
