// The trip log "trip.csv" and the carbon files: text and order of the CSV
// lines, writers on many threads, a run of several days, the Avro
// containers read back by Python's avro reader (an independent
// implementation), failures to open, and a whole run of the simulator.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../app/process.h"
#include "output/cell_text.h"
#include "output/log_file_group.h"

namespace veloria::output {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using veloria::testing::Lines;
using veloria::testing::ReadFile;
using veloria::testing::RunCommand;

constexpr char kTripHeader[] =
    "id,start_time,end_time,distance,mode,uacc,uroll,uaero,low_cd_distance";

person::TripLifetime Trip(int32_t id, double distance, std::string mode = "drive") {
  return person::TripLifetime{.id = id,
                              .start_time = 28800,
                              .end_time = 29100.5,
                              .distance = distance,
                              .mode = std::move(mode)};
}

class LogFileTest : public ::testing::Test {
 protected:
  LogFileTest() {
    std::string pattern = (fs::temp_directory_path() / "veloria-logfile-XXXXXX").string();
    run_dir_ = mkdtemp(pattern.data());
  }
  ~LogFileTest() override { fs::remove_all(run_dir_); }

  std::unique_ptr<LogFileGroup> Group(core::StatConfig stat, double t = 0,
                                      LogOpenMode mode = LogOpenMode::kTruncate) {
    Result<std::unique_ptr<LogFileGroup>> group =
        LogFileGroup::New(stat, run_dir_.string(), t, mode);
    EXPECT_TRUE(group.ok()) << group.error();
    return group.ok() ? std::move(group).value() : nullptr;
  }

  fs::path LogDir() const { return run_dir_ / "logfile"; }
  std::string TripText() const { return ReadFile(LogDir() / "trip.csv"); }

  // One line per record of a carbon file as Python's avro reader sees it
  // (the values in field order: "t id auto lane s x y ..."), after a first line
  // with the schema's name, its fields and types, and the codec.
  std::vector<std::string> ReadCarbon(const std::string& name) const {
    const std::string script =
        "import sys\n"
        "from avro.datafile import DataFileReader\n"
        "from avro.io import DatumReader\n"
        "from avro.schema import parse\n"
        "r = DataFileReader(open(sys.argv[1], 'rb'), DatumReader())\n"
        "s = parse(r.get_meta('avro.schema').decode())\n"
        "codec = r.get_meta('avro.codec')\n"
        "print(s.name, ' '.join(f.name + ':' + f.type.type for f in s.fields),\n"
        "      codec.decode() if codec else 'none')\n"
        "for x in r:\n"
        "  print(' '.join(repr(x[f.name]) for f in s.fields))\n";
    const veloria::testing::CommandResult read = RunCommand(
        fmt::format("/usr/bin/python3 -c \"{}\" '{}'", script, (LogDir() / name).string()));
    EXPECT_EQ(read.exit_code, 0) << name;
    return Lines(read.out);
  }

  // Blocks of a container: its sync marker ends the header and every block,
  // and 16 random bytes do not turn up by chance in a few records.
  size_t SyncMarkers(const std::string& name) const {
    const std::string bytes = ReadFile(LogDir() / name);
    if (bytes.size() < 16) return 0;
    const std::string sync = bytes.substr(bytes.size() - 16);
    size_t n = 0;
    for (size_t at = bytes.find(sync); at != std::string::npos; at = bytes.find(sync, at + 1)) ++n;
    return n;
  }

  fs::path run_dir_;
};

TEST(PlainDoubleTest, ShortestDecimalThatReadsBackWithoutExponent) {
  const std::pair<double, const char*> cases[] = {
      {1500, "1500"},
      {0.1, "0.1"},
      {1234567.5, "1234567.5"},
      {0.000125, "0.000125"},
      {1e21, "1000000000000000000000"},
      {-2.5e-7, "-0.00000025"},
      {1.0 / 3, "0.3333333333333333"},
      {0, "0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& [value, text] : cases) {
    std::string out;
    AppendPlainDouble(out, value);
    EXPECT_EQ(out, text) << value;
  }
  // Any finite double, down to the smallest subnormal and up to the largest.
  std::mt19937_64 random(7);
  std::vector<double> values = {std::numeric_limits<double>::denorm_min(),
                                -std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::min()};
  while (values.size() < 3000) {
    const double v = std::bit_cast<double>(random());
    if (std::isfinite(v)) values.push_back(v);
  }
  for (double v : values) {
    std::string out;
    AppendPlainDouble(out, v);
    ASSERT_EQ(out.find_first_of("eE"), std::string::npos) << out;
    EXPECT_EQ(std::strtod(out.c_str(), nullptr), v) << out;
  }
}

TEST_F(LogFileTest, TripLogWritesTheHeaderThenOneQuotedLinePerTrip) {
  auto group = Group({.enable_trip_life_time = true});
  ASSERT_NE(group->trip_log(), nullptr);
  EXPECT_EQ(group->carbon_log(), nullptr);
  person::TripLifetime first = Trip(7, 1500);
  first.uacc = 0.1;
  first.uroll = 1234567.5;
  first.uaero = 0.000125;
  first.low_cd_distance = 1e21;
  group->trip_log()->Write(first);
  group->trip_log()->Write(Trip(-3, 0.5, "bus, then \"walk\""));
  group->Close();
  EXPECT_EQ(TripText(), fmt::format("{}\n"
                                    "7,28800,29100.5,1500,drive,0.1,1234567.5,0.000125,"
                                    "1000000000000000000000\n"
                                    "-3,28800,29100.5,0.5,\"bus, then \"\"walk\"\"\",0,0,0,0\n",
                                    kTripHeader));
  // No carbon file without its setting.
  EXPECT_EQ(std::distance(fs::directory_iterator(LogDir()), fs::directory_iterator()), 1);
}

TEST_F(LogFileTest, DayWithoutTripsLeavesAnEmptyFileAndNoSettingsLeaveNoFiles) {
  fs::create_directories(LogDir());
  veloria::testing::WriteFile(LogDir() / "trip.csv", "left by an earlier run\n");
  auto group = Group({.enable_trip_life_time = true});
  group->Close();
  EXPECT_TRUE(fs::exists(LogDir() / "trip.csv"));
  EXPECT_EQ(fs::file_size(LogDir() / "trip.csv"), 0u);
  group->Close();  // closing twice is harmless

  fs::remove_all(LogDir());
  EXPECT_EQ(
      LogFileGroup::MustNewAndStart(std::nullopt, run_dir_.string(), 0, LogOpenMode::kTruncate),
      nullptr);
  EXPECT_FALSE(fs::exists(LogDir()));
}

TEST_F(LogFileTest, TripsFromManyThreadsAllLandInEachWritersOrder) {
  auto group = Group({.enable_trip_life_time = true});
  constexpr int kThreads = 8;
  constexpr int kTrips = 500;
  std::vector<std::thread> writers;
  for (int w = 0; w < kThreads; ++w) {
    writers.emplace_back([&, w] {
      for (int k = 0; k < kTrips; ++k) group->trip_log()->Write(Trip(w * kTrips + k, k));
    });
  }
  for (std::thread& t : writers) t.join();
  group->Close();

  const std::vector<std::string> lines = Lines(TripText());
  ASSERT_EQ(lines.size(), 1u + kThreads * kTrips);
  EXPECT_EQ(lines[0], kTripHeader);
  std::vector<int> next(kThreads, 0);  // next trip expected from each writer
  for (size_t i = 1; i < lines.size(); ++i) {
    const int id = std::atoi(lines[i].c_str());
    ASSERT_GE(id, 0);
    ASSERT_LT(id, kThreads * kTrips);
    const int w = id / kTrips;
    ASSERT_EQ(id % kTrips, next[w]) << lines[i];
    EXPECT_EQ(lines[i], fmt::format("{},28800,29100.5,{},drive,0,0,0,0", id, next[w]));
    ++next[w];
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kTrips));
}

// A run of several days keeps every day's trips in one file with one header,
// whichever day writes the first trip.
TEST_F(LogFileTest, LaterDaysOfARunAppendToTheTripLog) {
  const std::vector<int> cases[] = {{2, 1, 0}, {0, 2}, {0, 0}};  // trips of each day
  for (const std::vector<int>& trips_per_day : cases) {
    SCOPED_TRACE(::testing::PrintToString(trips_per_day));
    fs::create_directories(LogDir());
    veloria::testing::WriteFile(LogDir() / "trip.csv", "left by an earlier run\n");
    int id = 0;
    for (size_t day = 0; day < trips_per_day.size(); ++day) {
      auto group = Group({.enable_trip_life_time = true}, 0,
                         day == 0 ? LogOpenMode::kTruncate : LogOpenMode::kAppend);
      for (int k = 0; k < trips_per_day[day]; ++k) group->trip_log()->Write(Trip(id++, 10));
      group->Close();
    }
    std::vector<std::string> want;
    if (id > 0) want.push_back(kTripHeader);
    for (int k = 0; k < id; ++k)
      want.push_back(fmt::format("{},28800,29100.5,10,drive,0,0,0,0", k));
    EXPECT_EQ(Lines(TripText()), want);
  }
}

TEST_F(LogFileTest, CarbonLogStartsANewContainerEveryStep) {
  auto group = Group({.enable_carbon_footprint = true}, 0);
  ASSERT_NE(group->carbon_log(), nullptr);
  EXPECT_EQ(group->trip_log(), nullptr);
  for (int step = 1; step <= 3; ++step) {
    group->Next(step);
    for (int k = 0; k < step; ++k) {
      group->carbon_log()->Write(CarbonFootprint{.t = float(step),
                                                 .id = k,
                                                 .automatic = k % 2 == 1,
                                                 .lane = 100 + k,
                                                 .s = 1.5,
                                                 .x = -2.25,
                                                 .y = 3,
                                                 .d = 0.5,
                                                 .v = 12.5,
                                                 .a = -0.75,
                                                 .uacc = 0.125,
                                                 .uroll = 0.25,
                                                 .uaero = 0.375,
                                                 .cd = 0.3125});
    }
  }
  group->Close();

  const std::string schema =
      "CarbonFootprint t:float id:int auto:boolean lane:int s:float x:float y:float d:float "
      "v:float a:float uacc:float uroll:float uaero:float cd:float null";
  EXPECT_THAT(ReadCarbon("carbon_0.0.avro"), ElementsAre(schema));
  EXPECT_EQ(SyncMarkers("carbon_0.0.avro"), 1u);
  EXPECT_THAT(
      ReadCarbon("carbon_3.0.avro"),
      ElementsAre(schema, "3.0 0 False 100 1.5 -2.25 3.0 0.5 12.5 -0.75 0.125 0.25 0.375 0.3125",
                  "3.0 1 True 101 1.5 -2.25 3.0 0.5 12.5 -0.75 0.125 0.25 0.375 0.3125",
                  "3.0 2 False 102 1.5 -2.25 3.0 0.5 12.5 -0.75 0.125 0.25 0.375 0.3125"));
  for (int step = 1; step <= 3; ++step) {
    const std::string name = fmt::format("carbon_{}.0.avro", step);
    EXPECT_EQ(ReadCarbon(name).size(), 1u + step) << name;
    EXPECT_EQ(SyncMarkers(name), 1u + step) << name << ": one block per record";
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(LogDir()), fs::directory_iterator()), 4);
}

// Steps whose times print alike (DT 0.05) and later days of a run write into
// the files already there instead of wiping them.
TEST_F(LogFileTest, CarbonFileOfTheSameNameIsContinued) {
  auto record = [](float t, int id) { return CarbonFootprint{.t = t, .id = id}; };
  auto day1 = Group({.enable_carbon_footprint = true}, 0);
  day1->Next(0.05);
  day1->carbon_log()->Write(record(0.05f, 1));
  day1->Next(0.1);
  EXPECT_EQ(day1->carbon_log()->path(), (LogDir() / "carbon_0.1.avro").string());
  day1->carbon_log()->Write(record(0.1f, 2));
  day1->Close();

  auto day2 = Group({.enable_carbon_footprint = true}, 0, LogOpenMode::kAppend);
  day2->Next(0.1);
  day2->carbon_log()->Write(record(0.1f, 3));
  day2->Next(0.2);
  day2->carbon_log()->Write(record(0.2f, 4));
  day2->Close();

  auto ids = [&](const std::string& name) {
    std::vector<std::string> got;
    for (const std::string& line : ReadCarbon(name))
      got.push_back(line.substr(0, line.find(' ', line.find(' ') + 1)));
    return got;
  };
  EXPECT_THAT(ids("carbon_0.0.avro"), ElementsAre("CarbonFootprint t:float"));
  EXPECT_THAT(ids("carbon_0.1.avro"),
              ElementsAre("CarbonFootprint t:float", "0.05000000074505806 1",
                          "0.10000000149011612 2", "0.10000000149011612 3"));
  EXPECT_THAT(ids("carbon_0.2.avro"),
              ElementsAre("CarbonFootprint t:float", "0.20000000298023224 4"));
  EXPECT_EQ(SyncMarkers("carbon_0.1.avro"), 4u);
}

TEST_F(LogFileTest, FilesThatCannotBeOpenedAreNamed) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
    core::StatConfig stat;
    std::string run_dir;
    std::string error;
    LogOpenMode mode = LogOpenMode::kTruncate;
  };
  const std::string dir = run_dir_.string();
  const Case cases[] = {
      {"no run directory",
       [] {},
       {.enable_trip_life_time = true},
       "",
       "config.FSLogDir is empty, please set -log option in cmd"},
      {"logfile is a file",
       [&] { veloria::testing::WriteFile(LogDir(), "x"); },
       {.enable_trip_life_time = true},
       dir,
       "cannot create " + LogDir().string()},
      {"trip.csv is a directory",
       [&] { fs::create_directories(LogDir() / "trip.csv"); },
       {.enable_trip_life_time = true},
       dir,
       "open " + (LogDir() / "trip.csv").string() + ": Is a directory"},
      {"carbon file is a directory",
       [&] { fs::create_directories(LogDir() / "carbon_12.5.avro"); },
       {.enable_carbon_footprint = true},
       dir,
       "open " + (LogDir() / "carbon_12.5.avro").string() + ": Is a directory"},
      {"carbon file of an earlier day is no container",
       [&] {
         fs::create_directories(LogDir());
         veloria::testing::WriteFile(LogDir() / "carbon_12.5.avro", "not avro");
       },
       {.enable_carbon_footprint = true},
       dir,
       "Avro: continue " + (LogDir() / "carbon_12.5.avro").string() + " failed",
       LogOpenMode::kAppend},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(LogDir());
    c.prepare();
    Result<std::unique_ptr<LogFileGroup>> group =
        LogFileGroup::New(c.stat, c.run_dir, 12.5, c.mode);
    ASSERT_FALSE(group.ok());
    EXPECT_THAT(group.error(), HasSubstr(c.error));
  }
  EXPECT_DEATH(LogFileGroup::MustNewAndStart(core::StatConfig{}, "", 0, LogOpenMode::kTruncate),
               "\\[logfile\\].*PANIC.*config.FSLogDir is empty, please set -log option in cmd");
}

// A whole run of the simulator with both logs on: the files are there when
// it has finished (no person drives yet, so the trip log stays empty and
// the carbon files hold only their headers), one carbon file per step of
// both days.
class LogFileRunTest : public veloria::testing::RunFixture {};

TEST_F(LogFileRunTest, RunWithStatSettingsLeavesTheTripLogAndACarbonFilePerStep) {
  WriteConfig(EmptyCityInput() +
              "control:\n"
              "  day: 2\n"
              "  step: {start: 0, total: 4, interval: 0.5}\n"
              "  stat: {enable_trip_life_time: true, enable_carbon_footprint: true}\n");
  auto veloria = StartVeloria({"-config", "run.yaml"});
  auto stepper = StartStepper({"-config", "run.yaml"});
  const veloria::testing::Ending ran = veloria->Wait(std::chrono::seconds(60));
  stepper->Wait(std::chrono::seconds(10));
  ASSERT_TRUE(ran.exited) << veloria->Stdout();
  ASSERT_EQ(ran.status, 0) << veloria->Stdout();
  ASSERT_TRUE(fs::exists(RunDir() / "finished.flag"));
  EXPECT_THAT(veloria->Stdout(), HasSubstr("engine complete for day 1"));
  const fs::path logs = RunDir() / "logfile";
  ASSERT_TRUE(fs::exists(logs / "trip.csv"));
  EXPECT_EQ(fs::file_size(logs / "trip.csv"), 0u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(logs)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("carbon_0.0.avro", "carbon_0.5.avro", "carbon_1.0.avro",
                                 "carbon_1.5.avro", "trip.csv"));
  const veloria::testing::CommandResult read = RunCommand(fmt::format(
      "/usr/bin/python3 -c \"import sys\nfrom avro.datafile import DataFileReader\nfrom avro.io "
      "import DatumReader\nprint(len(list(DataFileReader(open(sys.argv[1], 'rb'), "
      "DatumReader()))))\" '{}'",
      (logs / "carbon_1.5.avro").string()));
  EXPECT_EQ(read.exit_code, 0);
  EXPECT_EQ(read.out, "0\n");
}

}  // namespace
}  // namespace veloria::output
