// Whole runs of the simulator on a grid city with the per-step outputs and
// statistics files on: the tables it leaves in a real PostgreSQL (columns and
// types from the catalogue, one batch per whole external step, the run
// description rows), the same run written as CSV files read back with
// Python's csv reader, the statistics files decoded with their schema, and
// the runs the outputs must stop.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../app/process.h"
#include "../person/car_attribute.h"
#include "city/map/v2/map.pb.h"
#include "city/person/v2/person.pb.h"
#include "lanestatistics/v1/lanestatistics.pb.h"
#include "microstatistics/v1/microstatistics.pb.h"
#include "pg_cluster.h"
#include "roadstatistics/v1/roadstatistics.pb.h"
#include "tools/citygen/grid_city.h"

namespace veloria::output {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::PgCluster;
using veloria::testing::Ending;

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : text) {
    if (c == separator) {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  parts.push_back(part);
  return parts;
}

// The rows of a CSV file as Python's csv module reads them, fields joined by
// "|".
std::vector<std::string> ReadCsv(const fs::path& path) {
  const std::string command = fmt::format(
      "/usr/bin/python3 -c 'import csv,sys\nfor r in csv.reader(open(sys.argv[1], "
      "newline=\"\")): print(\"|\".join(r))' '{}'",
      path.string());
  std::vector<std::string> rows;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return rows;
  char line[4096];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    rows.push_back(text);
  }
  pclose(pipe);
  return rows;
}

// Equal field by field, numbers by value ("12.5" and "1.25e+01" agree).
void ExpectSameRows(const std::vector<std::string>& got, const std::vector<std::string>& want,
                    const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t r = 0; r < got.size(); ++r) {
    const std::vector<std::string> a = Split(got[r], '|');
    const std::vector<std::string> b = Split(want[r], '|');
    ASSERT_EQ(a.size(), b.size()) << what << " row " << r;
    for (size_t c = 0; c < a.size(); ++c) {
      char* end_a = nullptr;
      char* end_b = nullptr;
      const double x = std::strtod(a[c].c_str(), &end_a);
      const double y = std::strtod(b[c].c_str(), &end_b);
      if (!a[c].empty() && *end_a == '\0' && !b[c].empty() && *end_b == '\0') {
        EXPECT_EQ(x, y) << what << " row " << r << " column " << c;
      } else {
        EXPECT_EQ(a[c], b[c]) << what << " row " << r << " column " << c;
      }
    }
  }
}

class OutputRunTest : public veloria::testing::RunFixture {
 protected:
  OutputRunTest() {
    map_ = citygen::MakeGridCity({.rows = 3, .cols = 3});
    veloria::testing::WriteFile(dir_ / "city.map", map_.SerializeAsString());
  }

  // Six external steps of two internal steps each: whole external steps 1
  // to 5 are processed.
  std::string Config(const std::string& output) {
    return "input:\n  map: {file: city.map, db: maps, col: grid3}\n"
           "control:\n"
           "  step: {start: 0, total: 6, interval: 1, subloop: 2}\n"
           "  microscopic_range: {min_longitude: -1000, min_latitude: -1000, max_longitude: "
           "10000, max_latitude: 10000}\n"
           "  lane_statistics: {begin_time: 0, end_time: 1000}\n"
           "  road_statistics: {begin_time: 0, end_time: 1000, interval_time: 2}\n"
           "output:\n" +
           output;
  }

  Ending Run(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-config", "run.yaml"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto veloria = StartVeloria(args);
    auto stepper = StartStepper({"-config", "run.yaml"});
    const Ending ran = veloria->Wait(std::chrono::seconds(60));
    stepper->Wait(std::chrono::seconds(10));
    stdout_ = veloria->Stdout();
    return ran;
  }

  int JunctionLanes() const {
    int n = 0;
    for (const auto& junction : map_.junctions()) n += junction.lane_ids_size();
    return n;
  }

  city::map::v2::Map map_;
  std::string stdout_;
};

constexpr char kSimple[] = "  simple: {road_status_v_min: 0, road_status_interval: 2}\n";

TEST_F(OutputRunTest, DatabaseRunLeavesEveryTableWithOneBatchPerExternalStep) {
  PgCluster pg;
  ASSERT_TRUE(pg.ok());
  WriteConfig(Config(
      fmt::format("  target: {{sql: \"{}\"}}\n  enable_common: true\n{}", pg.uri(), kSimple)));
  const Ending ran = Run();
  ASSERT_TRUE(ran.exited);
  ASSERT_EQ(ran.status, 0) << stdout_;
  EXPECT_EQ(veloria::testing::ReadFile(RunDir() / "finished.flag"), "ok");
  EXPECT_THAT(stdout_, HasSubstr("enable postgresql output to job0_cars with 4 workers"));

  EXPECT_THAT(pg.ColumnTypes("job0_people"),
              ElementsAre("step:integer:NO", "id:integer:NO", "parent_id:integer:NO",
                          "direction:double precision:NO", "lng:double precision:NO",
                          "lat:double precision:NO", "activity:text:YES"));
  EXPECT_THAT(pg.ColumnTypes("job0_cars"),
              ElementsAre("step:integer:NO", "id:integer:NO", "parent_id:integer:NO",
                          "direction:double precision:NO", "lng:double precision:NO",
                          "lat:double precision:NO", "activity:text:YES", "is_stuck:boolean:NO"));
  EXPECT_EQ(pg.ColumnTypes("job0_special_cars").back(), "type:text:NO");
  EXPECT_THAT(pg.ColumnTypes("job0_road_state"),
              ElementsAre("step:integer:NO", "id:integer:NO", "level:integer:NO",
                          "num_vehicles:integer:NO", "num_pedestrians:integer:NO"));
  EXPECT_THAT(pg.ColumnTypes("job0_restricted_roads"),
              ElementsAre("step:integer:NO", "road_ids:_int4:YES"));
  EXPECT_THAT(pg.ColumnTypes("job0_traffic_light"),
              ElementsAre("step:integer:NO", "id:integer:NO", "state:integer:NO"));
  EXPECT_THAT(pg.ColumnTypes("job0_bad_traffic_lights"),
              ElementsAre("step:integer:NO", "junction_ids:_int4:YES"));
  EXPECT_THAT(pg.ColumnTypes("job0_aoi"),
              ElementsAre("step:integer:NO", "id:integer:NO", "num_agent:integer:NO",
                          "density:double precision:NO"));
  const std::vector<std::string> stat = pg.ColumnTypes("job0_traffic_stat");
  ASSERT_EQ(stat.size(), 21u);
  EXPECT_EQ(stat[6], "level_cnts:_int4:YES");
  EXPECT_EQ(stat[7], "overload_road_names:_text:YES");
  EXPECT_EQ(stat[14], "num_bad_traffic_light:integer:NO");
  EXPECT_THAT(pg.ColumnTypes("job0_s_people"),
              ElementsAre("step:integer:NO", "id:integer:NO", "parent_id:integer:NO",
                          "direction:double precision:NO", "lng:double precision:NO",
                          "lat:double precision:NO", "z:double precision:NO",
                          "v:double precision:NO", "model:text:NO"));
  EXPECT_THAT(pg.ColumnTypes("job0_s_cars"),
              ElementsAre("step:integer:NO", "id:integer:NO", "parent_id:integer:NO",
                          "direction:double precision:NO", "lng:double precision:NO",
                          "lat:double precision:NO", "model:text:NO", "z:double precision:NO",
                          "pitch:double precision:NO", "v:double precision:NO",
                          "num_passengers:integer:NO"));
  EXPECT_THAT(pg.ColumnTypes("job0_s_traffic_light"),
              ElementsAre("step:integer:NO", "id:integer:NO", "state:integer:NO",
                          "lng:double precision:NO", "lat:double precision:NO"));
  EXPECT_THAT(
      pg.ColumnTypes("job0_s_road"),
      ElementsAre("step:integer:NO", "id:integer:NO", "level:integer:NO", "v:double precision:NO",
                  "in_vehicle_cnt:integer:NO", "out_vehicle_cnt:integer:NO", "cnt:integer:NO"));
  EXPECT_THAT(pg.ColumnTypes("job0_s_aoi"),
              ElementsAre("step:integer:NO", "id:integer:NO", "cnt:integer:NO"));

  // One batch per whole external step: every step 1..5, each complete.
  const std::string roads = std::to_string(map_.roads_size());
  const std::string aois = std::to_string(map_.aois_size());
  const std::string lights = std::to_string(JunctionLanes());
  EXPECT_THAT(pg.Query("SELECT step, count(*) FROM job0_road_state GROUP BY step ORDER BY step"),
              ElementsAre("1|" + roads, "2|" + roads, "3|" + roads, "4|" + roads, "5|" + roads));
  EXPECT_THAT(
      pg.Query("SELECT step, count(*) FROM job0_traffic_light GROUP BY step ORDER BY step"),
      ElementsAre("1|" + lights, "2|" + lights, "3|" + lights, "4|" + lights, "5|" + lights));
  EXPECT_THAT(pg.Query("SELECT step, count(*) FROM job0_aoi GROUP BY step ORDER BY step"),
              ElementsAre("1|" + aois, "2|" + aois, "3|" + aois, "4|" + aois, "5|" + aois));
  for (const char* table : {"job0_restricted_roads", "job0_bad_traffic_lights"}) {
    EXPECT_THAT(pg.Query(fmt::format("SELECT step FROM {} ORDER BY step", table)),
                ElementsAre("1", "2", "3", "4", "5"))
        << table;
  }
  // No vehicle moves: every road is clear, and the row says so.
  EXPECT_THAT(pg.Query("SELECT step, num_vehicle, level_cnts, mean_level, overload_road_names, "
                       "num_bad_traffic_light FROM job0_traffic_stat ORDER BY step"),
              ElementsAre("1|0|{" + roads + ",0,0,0,0,0}|1|NULL|0",
                          "2|0|{" + roads + ",0,0,0,0,0}|1|NULL|0",
                          "3|0|{" + roads + ",0,0,0,0,0}|1|NULL|0",
                          "4|0|{" + roads + ",0,0,0,0,0}|1|NULL|0",
                          "5|0|{" + roads + ",0,0,0,0,0}|1|NULL|0"));
  EXPECT_THAT(pg.Query("SELECT count(*) FROM job0_people"), ElementsAre("0"));
  EXPECT_THAT(pg.Query("SELECT count(*) FROM job0_s_cars"), ElementsAre("0"));
  EXPECT_THAT(pg.Query("SELECT DISTINCT step FROM job0_s_road ORDER BY step"),
              ElementsAre("2", "4"));
  EXPECT_THAT(pg.Query("SELECT count(DISTINCT step), count(*) FROM job0_s_traffic_light"),
              ElementsAre("5|" + std::to_string(5 * JunctionLanes())));

  EXPECT_THAT(pg.Query("SELECT name, start, steps, time, total_agents FROM metadata"),
              ElementsAre("job0|0|6|1|0"));
  EXPECT_THAT(pg.Query("SELECT name, start, steps, time, total_agents, map, min_lng, min_lat, "
                       "max_lng, max_lat, road_status_v_min, road_status_interval, version FROM "
                       "meta_simple"),
              ElementsAre("job0|0|6|1|0|maps.grid3|-1000|-1000|10000|10000|0|2|2"));

  // The statistics files: one entry per lane or road, at their steps.
  std::set<std::string> lane_files, road_files;
  for (const auto& e : fs::directory_iterator(RunDir() / "lane_statistics")) {
    lane_files.insert(e.path().filename().string());
    lanestatistics::v1::LaneStatistics stats;
    ASSERT_TRUE(stats.ParseFromString(veloria::testing::ReadFile(e.path())));
    ASSERT_EQ(stats.lanes_size(), map_.lanes_size());
    EXPECT_EQ(stats.lanes(0).id(), map_.lanes(0).id());
  }
  for (const auto& e : fs::directory_iterator(RunDir() / "road_statistics")) {
    road_files.insert(e.path().filename().string());
    roadstatistics::v1::RoadStatistics stats;
    ASSERT_TRUE(stats.ParseFromString(veloria::testing::ReadFile(e.path())));
    ASSERT_EQ(stats.roads_size(), map_.roads_size());
    EXPECT_EQ(stats.roads(0).id(), map_.roads(0).id());
    EXPECT_GT(stats.roads(0).statistic().avg_v(), 0);
  }
  EXPECT_EQ(lane_files,
            (std::set<std::string>{"1.00.pb", "2.00.pb", "3.00.pb", "4.00.pb", "5.00.pb"}));
  EXPECT_EQ(road_files, (std::set<std::string>{"2.00.pb", "4.00.pb"}));

  // The same run into CSV files: the five files hold what the tables hold.
  const fs::path csv = dir_ / "csv";
  WriteConfig(Config(fmt::format("  target: {{csv: \"{}\"}}\n{}", csv.string(), kSimple)));
  fs::remove_all(dir_ / "log");
  const Ending csv_ran = Run();
  ASSERT_TRUE(csv_ran.exited);
  ASSERT_EQ(csv_ran.status, 0) << stdout_;
  const std::map<std::string, std::string> files = {{"person.csv", "job0_s_people"},
                                                    {"vehicle.csv", "job0_s_cars"},
                                                    {"tl.csv", "job0_s_traffic_light"},
                                                    {"road.csv", "job0_s_road"},
                                                    {"aoi.csv", "job0_s_aoi"}};
  for (const auto& [file, table] : files) {
    SCOPED_TRACE(file);
    std::vector<std::string> rows = ReadCsv(csv / "job0" / file);
    ASSERT_FALSE(rows.empty());
    const std::vector<std::string> header = Split(rows.front(), '|');
    rows.erase(rows.begin());
    std::vector<std::string> names =
        pg.Query("SELECT column_name FROM information_schema.columns WHERE table_name = '" + table +
                 "' ORDER BY ordinal_position");
    EXPECT_EQ(header, names);
    std::sort(rows.begin(), rows.end());
    std::vector<std::string> db = pg.Query(fmt::format("SELECT * FROM {}", table));
    std::sort(db.begin(), db.end());
    ExpectSameRows(rows, db, file);
  }
}

TEST_F(OutputRunTest, UnreachableDatabaseStopsTheRunNamingTheMaskedAddress) {
  const int port = veloria::testing::FreePort();
  WriteConfig(Config(fmt::format(
      "  target: {{sql: \"postgresql://writer:s3cret@127.0.0.1:{}/db\"}}\n  enable_common: true\n",
      port)));
  const Ending ran = Run();
  EXPECT_TRUE(ran.exited);
  EXPECT_EQ(ran.status, 1);
  EXPECT_THAT(stdout_, HasSubstr(fmt::format("failed to connect to postgresql: cannot connect to "
                                             "postgresql://writer:xxxxx@127.0.0.1:{}/db",
                                             port)));
  EXPECT_THAT(stdout_, Not(HasSubstr("s3cret")));
  EXPECT_THAT(stdout_, Not(HasSubstr("step 1 complete")));
  EXPECT_FALSE(fs::exists(RunDir() / "finished.flag"));
}

TEST_F(OutputRunTest, JobNameThatCannotNameATableStopsBeforeAnyTableIsTouched) {
  PgCluster pg;
  ASSERT_TRUE(pg.ok());
  WriteConfig(Config(
      fmt::format("  target: {{sql: \"{}\"}}\n  enable_common: true\n{}", pg.uri(), kSimple)));
  const Ending ran = Run({"-job", "job-1"});
  EXPECT_TRUE(ran.exited);
  EXPECT_EQ(ran.status, 1);
  EXPECT_THAT(stdout_, HasSubstr("job name job-1 cannot name output tables or files"));
  EXPECT_THAT(pg.Query("SELECT table_name FROM information_schema.tables WHERE table_schema = "
                       "'public'"),
              IsEmpty());
}

TEST_F(OutputRunTest, RunDescriptionThatCannotBeWrittenStopsTheRunAndKeepsTheOldRow) {
  PgCluster pg;
  ASSERT_TRUE(pg.ok());
  // A "metadata" table of another shape, holding this job's row.
  pg.Exec("CREATE TABLE metadata(name TEXT PRIMARY KEY NOT NULL, note TEXT)");
  pg.Exec("INSERT INTO metadata VALUES ('job0', 'earlier run')");
  WriteConfig(Config(fmt::format("  target: {{sql: \"{}\"}}\n  enable_common: true\n", pg.uri())));
  const Ending ran = Run();
  EXPECT_FALSE(ran.exited && ran.status == 0);
  EXPECT_THAT(stdout_, HasSubstr("[output/common]"));
  EXPECT_THAT(stdout_, HasSubstr("column \"start\" of relation \"metadata\" does not exist"));
  EXPECT_THAT(pg.Query("SELECT name, note FROM metadata"), ElementsAre("job0|earlier run"));
  EXPECT_THAT(pg.Query("SELECT count(*) FROM information_schema.tables WHERE table_name LIKE "
                       "'job0%'"),
              ElementsAre("0"));
}


// Drivers leaving at once from three AOIs for AOIs across the town.
city::person::v2::Persons Drivers(const city::map::v2::Map& map) {
  city::person::v2::Persons persons;
  const int n = map.aois_size();
  for (int i = 0; i < 3; ++i) {
    city::person::v2::Person* p = persons.add_persons();
    p->set_id(i + 1);
    p->mutable_home()->mutable_aoi_position()->set_aoi_id(map.aois(i).id());
    *p->mutable_vehicle_attribute() = person::testing::TestCarAttribute();
    city::trip::v2::Schedule* schedule = p->add_schedules();
    schedule->set_loop_count(1);
    city::trip::v2::Trip* trip = schedule->add_trips();
    trip->set_mode(city::trip::v2::TRIP_MODE_DRIVE_ONLY);
    trip->set_departure_time(0);
    trip->mutable_end()->mutable_aoi_position()->set_aoi_id(map.aois(n - 1 - i).id());
  }
  return persons;
}

TEST_F(OutputRunTest, DriversAppearInTheVehicleRowsAndTheMicroStatistics) {
  veloria::testing::WriteFile(dir_ / "persons.pb", Drivers(map_).SerializeAsString());
  const fs::path csv = dir_ / "csv";
  std::string config = Config(fmt::format("  target: {{csv: \"{}\"}}\n{}", csv.string(), kSimple));
  const std::string input = "input:\n  map: {file: city.map, db: maps, col: grid3}\n";
  config.replace(config.find(input), input.size(),
                 input + "  person: {file: persons.pb, db: persons, col: grid3}\n");
  config.replace(config.find("control:\n"), 9,
                 "control:\n  vehicle_micro_statistics: {begin_time: 0, end_time: 1000}\n");
  WriteConfig(config);
  const Ending ran = Run();
  ASSERT_TRUE(ran.exited);
  ASSERT_EQ(ran.status, 0) << stdout_;

  // Every driver is on a driving lane of the map from the step after its
  // route came in, with a position and a speed.
  std::set<int32_t> lanes;
  for (const auto& lane : map_.lanes()) lanes.insert(lane.id());
  std::vector<std::string> rows = ReadCsv(csv / "job0" / "vehicle.csv");
  ASSERT_FALSE(rows.empty());
  const std::vector<std::string> header = Split(rows.front(), '|');
  auto column = [&](const std::string& name) {
    return std::find(header.begin(), header.end(), name) - header.begin();
  };
  const size_t id = column("id"), parent = column("parent_id"), step = column("step"),
               v = column("v");
  ASSERT_LT(std::max({id, parent, step, v}), header.size());
  std::map<std::string, std::set<std::string>> ids_by_step;
  double fastest = 0;
  for (size_t r = 1; r < rows.size(); ++r) {
    const std::vector<std::string> row = Split(rows[r], '|');
    ids_by_step[row[step]].insert(row[id]);
    EXPECT_TRUE(lanes.contains(std::stoi(row[parent]))) << rows[r];
    fastest = std::max(fastest, std::stod(row[v]));
  }
  EXPECT_EQ(ids_by_step["5"], (std::set<std::string>{"1", "2", "3"}));
  EXPECT_GT(fastest, 0);

  // The micro statistics hold an entry per ordinary person, the drivers' with
  // their speed.
  microstatistics::v1::VehicleMicroStatistics last;
  ASSERT_TRUE(last.ParseFromString(
      veloria::testing::ReadFile(RunDir() / "micro_statistics" / "5.00.pb")));
  ASSERT_EQ(last.vehicles_size(), 3);
  for (const auto& vehicle : last.vehicles()) EXPECT_GE(vehicle.statistic().v(), 0);
  EXPECT_TRUE(std::any_of(last.vehicles().begin(), last.vehicles().end(),
                          [](const auto& vehicle) { return vehicle.statistic().v() > 0; }));
}

}  // namespace
}  // namespace veloria::output
