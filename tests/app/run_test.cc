// Whole runs of a city without managers: the simulator and a driver of its
// step barrier (the stepper, or a client of the barrier in the test itself).

#include <future>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "city/clock/v1/clock.pb.h"
#include "city/economy/v2/org_service.pb.h"
#include "city/map/v2/map.pb.h"
#include "city/person/v2/person.pb.h"
#include "city/sync/v2/sync.pb.h"
#include "../person/car_attribute.h"
#include "process.h"
#include "rpc/grpc_client.h"
#include "tools/citygen/grid_city.h"

namespace veloria::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::regex kLogLine(
    R"(\[[^\]]+\] \[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{4}\] \[(TRACE|DEBUG|INFO|WARNING|ERROR)\] .*)");

// Index of the first line holding `text`, or -1.
int LineWith(const std::vector<std::string>& lines, const std::string& text) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class RunTest : public RunFixture {};

TEST_F(RunTest, TenStepDayWithTheStepper) {
  const std::string yaml =
      EmptyCityInput() + "control:\n  step: {start: 0, total: 10, interval: 1}\n";
  WriteConfig(yaml);
  auto veloria = StartVeloria(
      {"-config", "run.yaml", "-log.level", "debug", "-log.heartbeat_interval", "5"});
  auto stepper = StartStepper({"-config", "run.yaml"});

  const Ending stepped = stepper->Wait();
  EXPECT_TRUE(stepped.exited);
  EXPECT_EQ(stepped.status, 0) << stepper->Stderr();
  // Not a terminal: no progress bar, just the summary.
  EXPECT_TRUE(std::regex_match(stepper->Stdout(),
                               std::regex(R"(veloria-step: 10 steps in \d+\.\d{3} s \(\d+ steps/s\), )"
                                          R"(simulated up to Day 0: 00:00:09\n)")))
      << stepper->Stdout();
  const Ending ran = veloria->Wait();
  EXPECT_TRUE(ran.exited);
  EXPECT_EQ(ran.status, 0) << veloria->Stderr();

  // Standard output: the banner, then exactly the lines of the log file.
  const auto run_dir = RunDir();
  ASSERT_FALSE(run_dir.empty());
  const std::string log = ReadFile(run_dir / "logrus.log");
  const std::string out = veloria->Stdout();
  const size_t banner_end = out.find("====================================\n[") + 37;
  EXPECT_EQ(out.substr(banner_end), log);
  const auto lines = Lines(log);
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, kLogLine)) << line;

  EXPECT_THAT(log, HasSubstr("] [INFO] {input: {uri: \"\", map: {"));

  // Internal steps 1 to 9, each once and in order; close at the last one.
  int last = -1;
  for (int step = 1; step <= 9; ++step) {
    const int at = LineWith(lines, "] [DEBUG] step " + std::to_string(step) + " complete, +1 ok");
    EXPECT_GT(at, last) << step;
    last = at;
  }
  EXPECT_EQ(LineWith(lines, "step 10 complete, +1 ok"), -1);
  EXPECT_EQ(Count(log, "city exits sync, true"), 1);
  EXPECT_EQ(Count(log, "city exits sync, false"), 9);
  EXPECT_GT(LineWith(lines, "city exits sync, true"), LineWith(lines, "step 9: update complete"));
  EXPECT_GT(LineWith(lines, "[veloria/task] ["), 0);
  EXPECT_GT(LineWith(lines, "] [INFO] engine complete for day 0"),
            LineWith(lines, "city exits sync, true"));
  // The heartbeat every 5 steps, with measured CPU and memory.
  EXPECT_EQ(Count(log, "] [INFO] DAY 0 STEP: "), 1);
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(\[veloria/task\] \[[^\]]+\] \[INFO\] DAY 0 STEP: 5\(0:0:5\.00\) #persons: \(0\|0\) avg v: 0\.00 )"
                      R"(CPU: \d+\.\d\d MEM: \d+\.\d\dMB\n)")));

  EXPECT_EQ(ReadFile(run_dir / "config.yaml"), yaml);
  EXPECT_EQ(ReadFile(run_dir / "cmdline.txt"),
            (BinDir() / "veloria").string() + " -syncer " + syncer_ + " -listen " + listen_ +
                " -output " + (dir_ / "log").string() +
                " -config run.yaml -log.level debug -log.heartbeat_interval 5");
  EXPECT_EQ(ReadFile(run_dir / "finished.flag"), "ok");
  // Named after the start time and the job.
  EXPECT_TRUE(std::regex_match(run_dir.filename().string(),
                               std::regex(R"(\d{8}-\d{6}-job0)")));
}

// A client of the barrier in the test's own hands, to look at the clock
// between the barrier's phases.
class BarrierDriver {
 public:
  explicit BarrierDriver(const std::string& syncer) : client_(syncer) {}

  rpc::Status Enter() {
    city::sync::v2::EnterStepSyncRequest request;
    request.set_name("within-syncer");
    city::sync::v2::EnterStepSyncResponse response;
    return client_.Call("/city.sync.v2.SyncService/EnterStepSync", request, &response, 10s);
  }
  rpc::Status Exit(bool close) {
    city::sync::v2::ExitStepSyncRequest request;
    request.set_name("within-syncer");
    request.set_close(close);
    city::sync::v2::ExitStepSyncResponse response;
    return client_.Call("/city.sync.v2.SyncService/ExitStepSync", request, &response, 10s);
  }
  bool WaitForSimulator() {
    for (int i = 0; i < 200; ++i) {
      city::sync::v2::GetURLRequest request;
      request.set_name("city");
      city::sync::v2::GetURLResponse response;
      if (client_.Call("/city.sync.v2.SyncService/GetURL", request, &response, 1s).ok()) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  rpc::GrpcClient client_;
};

struct Now {
  rpc::Status status;
  double t = -1;
  int day = -2;
};

Now AskNow(rpc::GrpcClient& clock, std::chrono::milliseconds timeout = 5000ms) {
  city::clock::v1::NowResponse response;
  Now now;
  now.status = clock.Call("/city.clock.v1.ClockService/Now", city::clock::v1::NowRequest(),
                          &response, timeout);
  now.t = response.t();
  now.day = response.has_day() ? response.day() : -3;
  return now;
}

TEST_F(RunTest, SubloopStepsAndTheServicesBetweenPhases) {
  // start 100, total 3, subloop 5: internal steps 501..514 of 0.2 s.
  WriteConfig(EmptyCityInput() +
              "control:\n  step: {start: 100, total: 3, interval: 1, subloop: 5}\n");
  auto veloria = StartVeloria({"-config", "run.yaml", "-log.level", "debug"});
  BarrierDriver driver(syncer_);
  ASSERT_TRUE(driver.WaitForSimulator()) << veloria->Stdout() << veloria->Stderr();
  rpc::GrpcClient clock(listen_);

  const int kBarrierSteps = 15;  // the first one, then one after each of 14 steps
  for (int k = 1; k <= kBarrierSteps; ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(driver.Enter().ok());
    if (k == 4) {
      // The simulator now holds the step lock until its prepare is done,
      // which needs our exit first: `Now` waits, then sees the new time.
      std::this_thread::sleep_for(100ms);
      auto pending = std::async(std::launch::async, [&] {
        rpc::GrpcClient own(listen_);
        return AskNow(own);
      });
      EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
      // The economy takes no step lock: it answers meanwhile (an empty
      // store knows no organisation).
      rpc::GrpcClient economy(listen_);
      city::economy::v2::GetOrgRequest get_org;
      get_org.set_org_id(7);
      city::economy::v2::GetOrgResponse org;
      const rpc::Status answered =
          economy.Call("/city.economy.v2.OrgService/GetOrg", get_org, &org, 2000ms);
      EXPECT_EQ(answered.code, rpc::Code::kInternal);
      EXPECT_EQ(answered.message, "failed to get org: organization 7 not found");
      ASSERT_TRUE(driver.Exit(false).ok());
      const Now now = pending.get();
      ASSERT_TRUE(now.status.ok()) << now.status.message;
      EXPECT_DOUBLE_EQ(now.t, 0.2 * 504);
      continue;
    }
    ASSERT_TRUE(driver.Exit(k == kBarrierSteps).ok());
    if (k == kBarrierSteps) break;
    // After prepare the lock is free while the simulator updates and waits
    // for the next barrier step: `Now` answers at once.
    const Now now = AskNow(clock, 2000ms);
    ASSERT_TRUE(now.status.ok()) << now.status.message;
    EXPECT_DOUBLE_EQ(now.t, 0.2 * (500 + k));
    EXPECT_EQ(now.day, 0);
  }
  const Ending ran = veloria->Wait();
  EXPECT_EQ(ran.status, 0) << veloria->Stderr();
  const std::string log = veloria->Stdout();
  EXPECT_THAT(log, HasSubstr("[DEBUG] step 500 complete, +1\n"));
  EXPECT_THAT(log, HasSubstr("[DEBUG] step 514 complete, +1 ok\n"));
  EXPECT_THAT(log, Not(HasSubstr("step 515 complete")));
  EXPECT_EQ(Count(log, "city exits sync, true"), 1);
  EXPECT_EQ(ReadFile(RunDir() / "finished.flag"), "ok");
}

TEST_F(RunTest, SeveralDaysKeepTheBarrierUntilTheLastStep) {
  // Given as base64 text; two days of 2 processed steps each.
  const std::string yaml =
      EmptyCityInput() + "control:\n  day: 2\n  step: {start: 0, total: 3, interval: 1}\n";
  const std::string data =
      "aW5wdXQ6CiAgbWFwOiB7ZmlsZTogZW1wdHkubWFwfQpjb250cm9sOgogIGRheTogMgogIHN0ZXA6IHtzdGFydDog"
      "MCwgdG90YWw6IDMsIGludGVydmFsOiAxfQo=";
  auto veloria = StartVeloria({"-config-data", data, "-log.level", "debug"});
  auto stepper = StartStepper({"-config-data", data});
  EXPECT_EQ(stepper->Wait().status, 0) << stepper->Stderr();
  EXPECT_THAT(stepper->Stdout(),
              HasSubstr("veloria-step: 5 steps in "));
  EXPECT_THAT(stepper->Stdout(), HasSubstr("simulated up to Day 1: 00:00:02\n"));
  const Ending ran = veloria->Wait();
  EXPECT_EQ(ran.status, 0) << veloria->Stderr();

  const std::string log = veloria->Stdout();
  EXPECT_EQ(Count(log, "] [INFO] Lane: 0\n"), 2);
  EXPECT_EQ(Count(log, "] [DEBUG] step 2 complete, +1 ok\n"), 2);
  EXPECT_THAT(log, HasSubstr("] [INFO] engine complete for day 0\n"));
  EXPECT_THAT(log, HasSubstr("] [INFO] engine complete for day 1\n"));
  EXPECT_EQ(Count(log, "city exits sync, true"), 1);
  EXPECT_EQ(Count(log, "city exits sync, false"), 4);
  EXPECT_EQ(ReadFile(RunDir() / "config.yaml"), yaml);
}

TEST_F(RunTest, DayStartReportsTheLoadedInputAndDropsOverdueTrips) {
  const city::map::v2::Map map = citygen::MakeGridCity({.rows = 1, .cols = 2});
  WriteFile(dir_ / "city.map", map.SerializeAsString());
  // The first person's first trip is overdue at the start of the day; once
  // it is gone the earliest departure is 500 s, late enough for the hint.
  city::person::v2::Persons persons;
  city::person::v2::Person* first = persons.add_persons();
  first->set_id(1);
  // Both live in the town's first AOI and own a car.
  for (city::person::v2::Person* p : {first, persons.add_persons()}) {
    p->mutable_home()->mutable_aoi_position()->set_aoi_id(map.aois(0).id());
    *p->mutable_vehicle_attribute() = person::testing::TestCarAttribute();
  }
  city::trip::v2::Schedule* late = first->add_schedules();
  for (double departure : {-5.0, 500.0}) {
    city::trip::v2::Trip* trip = late->add_trips();
    trip->set_departure_time(departure);
    trip->mutable_end()->mutable_aoi_position()->set_aoi_id(map.aois(1).id());
  }
  city::person::v2::Person* second = persons.mutable_persons(1);
  second->set_id(2);
  second->add_schedules()->set_departure_time(800);
  WriteFile(dir_ / "persons.pb", persons.SerializeAsString());
  WriteConfig(
      "input:\n  map: {file: city.map}\n  person: {file: persons.pb}\n"
      "control:\n  skip_overtime_trip_when_init: true\n  step: {total: 2, interval: 1}\n");

  auto veloria = StartVeloria({"-config", "run.yaml"});
  auto stepper = StartStepper({"-steps", "2"});
  EXPECT_EQ(stepper->Wait().status, 0) << stepper->Stderr();
  EXPECT_EQ(veloria->Wait().status, 0) << veloria->Stdout();
  const auto lines = Lines(veloria->Stdout());
  for (const std::string& text : std::vector<std::string>{
           "Lane: " + std::to_string(map.lanes_size()), "Road: 2", "Junction: 2",
           "AOI: " + std::to_string(map.aois_size()), "Person: 2",
           "FAST_SKIP_EMPTY_STEP: you can set start clock to 500.000000"}) {
    const int at = LineWith(lines, "] [INFO] " + text);
    ASSERT_GE(at, 0) << text;
    EXPECT_THAT(lines[at], StartsWith("[veloria/task] ["));
    EXPECT_THAT(lines[at], EndsWith(text));
  }
}

TEST_F(RunTest, WithoutOutputNothingIsWrittenAndTheLogGoesToStandardError) {
  WriteConfig(EmptyCityInput() + "control:\n  step: {total: 2, interval: 1}\n");
  auto veloria = StartVeloria({"-config", "run.yaml", "-output", ""});
  auto stepper = StartStepper({"-steps", "2"});
  EXPECT_EQ(stepper->Wait().status, 0) << stepper->Stderr();
  EXPECT_EQ(veloria->Wait().status, 0) << veloria->Stderr();
  EXPECT_THAT(veloria->Stderr(), HasSubstr("] [INFO] engine complete for day 0\n"));
  EXPECT_THAT(veloria->Stdout(), Not(HasSubstr("[INFO]")));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "log"));
}

}  // namespace
}  // namespace veloria::testing
