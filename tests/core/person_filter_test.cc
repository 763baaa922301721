#include "core/person_filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input_test_data.h"

namespace veloria::core {
namespace {

std::vector<int> Ids(const city::person::v2::Persons& persons) {
  std::vector<int> ids;
  for (const auto& person : persons.persons()) ids.push_back(person.id());
  return ids;
}

city::person::v2::Persons WithIds(const std::vector<int>& ids) {
  city::person::v2::Persons persons;
  for (int id : ids) *persons.add_persons() = testing::GoodPerson(id);
  return persons;
}

TEST(PersonFilterTest, PersonIdsMustBeExactUnsignedNumbers) {
  EXPECT_THAT(*ParsePersonIds("5,7"), ::testing::ElementsAre(5u, 7u));
  EXPECT_THAT(*ParsePersonIds("0,4294967295"), ::testing::ElementsAre(0u, 4294967295u));
  for (const char* bad : {"5, 7", "5,", ",5", "-1", "+5", "4294967296", "5x", "0x10"}) {
    EXPECT_FALSE(ParsePersonIds(bad).ok()) << bad;
  }
  EXPECT_EQ(ParsePersonIds("5, 7").error(), "invalid person id in input.person_ids  7");
}

TEST(PersonFilterTest, IdsThenLimitThenSchedules) {
  InputOptions options;
  city::person::v2::Persons persons = WithIds({9, 7, 5, 3});
  options.person_ids = "5,7,8";
  ASSERT_TRUE(FilterPersons(options, &persons).ok());
  EXPECT_THAT(Ids(persons), ::testing::ElementsAre(7, 5)) << "the persons' own order is kept";

  for (int64_t limit : {0, -1, 10}) {
    persons = WithIds({1, 2, 3, 4});
    options = {};
    options.person_limit = limit;
    ASSERT_TRUE(FilterPersons(options, &persons).ok());
    EXPECT_EQ(persons.persons_size(), 4) << limit;
  }
  options.person_limit = 2;
  ASSERT_TRUE(FilterPersons(options, &persons).ok());
  EXPECT_THAT(Ids(persons), ::testing::ElementsAre(1, 2));

  options = {};
  options.schedule_limit = 1;
  city::person::v2::Persons planned = WithIds({1});
  *planned.mutable_persons(0)->add_schedules() = planned.persons(0).schedules(0);
  planned.mutable_persons(0)->mutable_schedules(1)->set_loop_count(5);
  ASSERT_TRUE(FilterPersons(options, &planned).ok());
  ASSERT_EQ(planned.persons(0).schedules_size(), 1);
  EXPECT_EQ(planned.persons(0).schedules(0).loop_count(), 1);
}

TEST(PersonFilterTest, DuplicateIdsAmongTheKeptPersonsStop) {
  InputOptions options;
  city::person::v2::Persons persons = WithIds({1, 2, 1});
  Result<void> result = FilterPersons(options, &persons);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "persons have duplicated ids 1, please check data");

  // Beyond the limit the duplicate is not kept, so it does not count.
  persons = WithIds({1, 2, 1});
  options.person_limit = 2;
  EXPECT_TRUE(FilterPersons(options, &persons).ok());
}

TEST(PersonFilterTest, AnEmptyResultIsLoggedNotRefused) {
  InputOptions options;
  options.person_ids = "42";
  city::person::v2::Persons persons = WithIds({1, 2});
  ::testing::internal::CaptureStderr();
  Result<void> result = FilterPersons(options, &persons);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(persons.persons_size(), 0);
  EXPECT_THAT(
      log, ::testing::HasSubstr("no valid persons to simulate, may be class=agent rather than class=person"));
}

}  // namespace
}  // namespace veloria::core
