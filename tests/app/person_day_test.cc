// A day of car trips through the real simulator on a generated grid town:
// every trip that has time to arrive does, and the trip log holds one row
// per trip; trips cut by the end of the day are counted with their reason.

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "city/map/v2/map.pb.h"
#include "city/person/v2/person.pb.h"
#include "../person/car_attribute.h"
#include "process.h"
#include "tools/citygen/grid_city.h"

namespace veloria::testing {
namespace {

using ::testing::HasSubstr;

struct TripRow {
  int id = 0;
  double start_time = 0;
  double end_time = 0;
  double distance = 0;
  std::string mode;
};

// The rows of "trip.csv"; its header is checked on the way.
std::vector<TripRow> ReadTripLog(const std::string& text) {
  std::vector<TripRow> rows;
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line)) return rows;
  EXPECT_EQ(line, "id,start_time,end_time,distance,mode,uacc,uroll,uaero,low_cd_distance");
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::istringstream fields(line);
    for (std::string cell; std::getline(fields, cell, ',');) cells.push_back(cell);
    if (cells.size() != 9) {
      ADD_FAILURE() << "bad row: " << line;
      continue;
    }
    rows.push_back({std::stoi(cells[0]), std::stod(cells[1]), std::stod(cells[2]),
                    std::stod(cells[3]), cells[4]});
  }
  return rows;
}

class PersonDayTest : public RunFixture {
 protected:
  // A 3 x 3 town and `count` drivers; driver i leaves its home AOI at
  // 10 i seconds for an AOI across the town.
  void WriteTown(int count, int steps) {
    citygen::GridCityOptions options;
    options.rows = 3;
    options.cols = 3;
    const city::map::v2::Map map = citygen::MakeGridCity(options);
    std::vector<int32_t> aois;
    for (const auto& aoi : map.aois()) aois.push_back(aoi.id());
    ASSERT_GT(aois.size(), 8u);
    city::person::v2::Persons persons;
    for (int i = 0; i < count; ++i) {
      city::person::v2::Person* p = persons.add_persons();
      p->set_id(i + 1);
      p->mutable_home()->mutable_aoi_position()->set_aoi_id(aois[i % aois.size()]);
      *p->mutable_vehicle_attribute() = person::testing::TestCarAttribute();
      city::trip::v2::Schedule* schedule = p->add_schedules();
      schedule->set_loop_count(1);
      city::trip::v2::Trip* trip = schedule->add_trips();
      trip->set_mode(city::trip::v2::TRIP_MODE_DRIVE_ONLY);
      trip->set_departure_time(10.0 * i);
      trip->mutable_end()->mutable_aoi_position()->set_aoi_id(
          aois[(i + aois.size() / 2) % aois.size()]);
    }
    WriteFile(dir_ / "city.map", map.SerializeAsString());
    WriteFile(dir_ / "persons.pb", persons.SerializeAsString());
    WriteConfig(
        "input:\n  map: {file: city.map}\n  person: {file: persons.pb}\n"
        "control:\n  step: {start: 0, total: " +
        std::to_string(steps) +
        ", interval: 1}\n  stat: {enable_trip_life_time: true}\n");
  }

  // Runs the day; the simulator's log.
  std::string RunDay() {
    auto veloria = StartVeloria({"-config", "run.yaml"});
    auto stepper = StartStepper({"-config", "run.yaml"});
    EXPECT_EQ(stepper->Wait().status, 0) << stepper->Stderr();
    const Ending ran = veloria->Wait();
    EXPECT_TRUE(ran.exited && ran.status == 0) << veloria->Stdout();
    return ReadFile(RunDir() / "logrus.log");
  }
};

TEST_F(PersonDayTest, EveryTripArrivesAndLeavesOneRow) {
  constexpr int kDrivers = 40;
  WriteTown(kDrivers, 1500);
  const std::string log = RunDay();
  const std::vector<TripRow> rows = ReadTripLog(ReadFile(RunDir() / "logfile" / "trip.csv"));
  ASSERT_EQ(rows.size(), static_cast<size_t>(kDrivers));
  std::vector<int> ids;
  for (const TripRow& row : rows) {
    ids.push_back(row.id);
    EXPECT_EQ(row.mode, "drive");
    // Left at its departure (a step for the route), arrived before the end.
    EXPECT_GE(row.start_time, 10.0 * (row.id - 1)) << row.id;
    EXPECT_LE(row.start_time, 10.0 * (row.id - 1) + 3) << row.id;
    EXPECT_LT(row.end_time, 1499) << row.id;
    EXPECT_GT(row.distance, 100) << row.id;
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  // Nobody is left on the road.
  EXPECT_THAT(log, HasSubstr("persons at the end of day 0: persons at the end of the day: 40, "
                             "STATUS_SLEEP 40"));
}

TEST_F(PersonDayTest, TripsCutByTheEndOfTheDayAreCountedWithTheirReason) {
  WriteTown(10, 60);
  const std::string log = RunDay();
  // Everybody who left is still driving at the last step.
  const std::regex summary(R"(STATUS_DRIVING (\d+) \(stuck at a closed lane (\d+), standing (\d+), moving (\d+)\))");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(log, match, summary)) << log.substr(log.size() - 2000);
  EXPECT_GT(std::stoi(match[1]), 0);
  EXPECT_EQ(std::stoi(match[1]),
            std::stoi(match[2]) + std::stoi(match[3]) + std::stoi(match[4]));
  EXPECT_GT(std::stoi(match[4]), 0);
  // Their drives end with the day's last step, each with its row, beside
  // the rows of the short trips that arrived before.
  const std::vector<TripRow> rows = ReadTripLog(ReadFile(RunDir() / "logfile" / "trip.csv"));
  const auto cut = std::count_if(rows.begin(), rows.end(),
                                 [](const TripRow& row) { return row.end_time == 59; });
  EXPECT_EQ(cut, std::stoi(match[1]));
  for (const TripRow& row : rows) EXPECT_LE(row.end_time, 59) << row.id;
}

}  // namespace
}  // namespace veloria::testing
