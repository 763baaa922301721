// The simulator's command line, its usage and exit statuses, and the
// start-up failures that come before the run directory holds the
// configuration.

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "process.h"

namespace veloria::testing {
namespace {

using ::testing::HasSubstr;

class CommandLineTest : public RunFixture {};

TEST_F(CommandLineTest, HelpListsEveryOptionAndExitsZero) {
  Process help("veloria", {"-h"}, dir_, "help");
  const Ending ending = help.Wait();
  ASSERT_TRUE(ending.exited);
  EXPECT_EQ(ending.status, 0);
  const std::string usage = help.Stdout();
  // The projection banner comes first, before the options are read.
  EXPECT_EQ(usage.rfind("====================================\nWARNING: NO-PROJ Version\n", 0), 0u);

  const std::regex entry(R"(  -\S+ (string|int|uint64|float|bool)\n        .* \(default .*\)\n)");
  EXPECT_EQ(std::distance(std::sregex_iterator(usage.begin(), usage.end(), entry),
                          std::sregex_iterator()),
            41);

  for (const char* expected : {
           "  -job string\n        the name of the whole simulation task (default \"job0\")\n",
           "  -listen string\n        gRPC listening address (default \":51102\")\n",
           "  -syncer string\n        syncer address (empty means standalone mode), e.g. "
           "http://localhost:53001 (default \"\")\n",
           "  -log.level string\n        日志级别（可选项：trace debug info warn error critical "
           "off） (default \"info\")\n",
           "  -log.heartbeat_interval int\n        心跳日志间隔步数 (default 100)\n",
           "  -rand.seed_offset uint64\n        seed offset (default 0)\n",
           "  -orca.2ped_radius float\n        2行人共同出行时的碰撞半径（米） (default 0.5)\n",
           "  -passenger.waiting_subway_z_axis_offset float\n        "
           "等待地铁的person在Aoi内z轴的offset (default -10)\n",
           "  -passenger.at_station_position_randomize bool\n        "
           "默认为true, 开启则乘客随机在车站内一点等车，否则在车站中心点等车 (default true)\n",
           "  -no-parallel bool\n        disable parallel computing (default false)\n",
       }) {
    EXPECT_THAT(usage, HasSubstr(expected));
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "log"));
}

TEST_F(CommandLineTest, BadCommandLinesPrintTheUsageAndExitTwo) {
  const struct {
    std::vector<std::string> args;
    const char* error;
  } kCases[] = {
      {{"-nosuch"}, "option provided but not defined: -nosuch"},
      {{"-log.heartbeat_interval", "often"}, "invalid value \"often\" for int option"},
      {{"-run.min_step_time=fast"}, "invalid value \"fast\" for float option"},
      {{"-no-parallel=maybe"}, "invalid value \"maybe\" for bool option"},
      {{"-rand.seed_offset=-1"}, "invalid value \"-1\" for uint64 option"},
      {{"-job"}, "option needs an argument: -job"},
      {{"-no-parallel", "false"}, "unexpected argument \"false\""},
  };
  for (const auto& c : kCases) {
    Process bad("veloria", c.args, dir_, "bad");
    const Ending ending = bad.Wait();
    EXPECT_TRUE(ending.exited) << c.args[0];
    EXPECT_EQ(ending.status, 2) << c.args[0];
    EXPECT_THAT(bad.Stderr(), HasSubstr(c.error));
    EXPECT_THAT(bad.Stderr(), HasSubstr("Usage of veloria:\n  -bus.is_lane_correction"));
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "log"));
}

// The panic-rank lines of start-up failures: one whole line in the process
// log format, then an abort.
TEST_F(CommandLineTest, StartUpFailuresBeforeTheConfigurationIsRead) {
  // An unknown log level stops before any file exists, naming all seven.
  {
    Process verbose("veloria", {"-log.level", "verbose", "-config", "none.yaml"}, dir_, "verbose");
    const Ending ending = verbose.Wait();
    EXPECT_FALSE(ending.exited);
    EXPECT_EQ(ending.status, SIGABRT);
    EXPECT_TRUE(std::regex_match(
        verbose.Stderr(),
        std::regex(R"(\[veloria\] \[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{4}\] \[PANIC\] )"
                   R"(log\.level must be one of \[trace:TRACE debug:DEBUG info:INFO )"
                   R"(warn:WARNING error:ERROR critical:FATAL off:PANIC\]\n)")))
        << verbose.Stderr();
    EXPECT_FALSE(std::filesystem::exists(dir_ / "log"));
  }
  // Neither a file nor data: the run directory has its log, but no copies.
  // With the rank "off" the panic-rank line still comes out.
  {
    auto none = StartVeloria({"-log.level", "off"});
    EXPECT_EQ(none->Wait().status, SIGABRT);
    EXPECT_THAT(none->Stdout(),
                HasSubstr("[PANIC] config file or config data must be specified\n"));
    const auto run_dir = RunDir();
    ASSERT_FALSE(run_dir.empty());
    EXPECT_EQ(ReadFile(run_dir / "logrus.log"),
              none->Stdout().substr(none->Stdout().find("[veloria]")));
    EXPECT_FALSE(std::filesystem::exists(run_dir / "config.yaml"));
    EXPECT_FALSE(std::filesystem::exists(run_dir / "cmdline.txt"));
    std::filesystem::remove_all(dir_ / "log");
  }
  const struct {
    std::vector<std::string> args;
    const char* message;
  } kCases[] = {
      {{"-config", "missing.yaml"},
       "[PANIC] config file load err: open missing.yaml: no such file or directory\n"},
      {{"-config-data", "Y29udHJvbDo"}, "[PANIC] config data load err: illegal base64 data at input byte 11\n"},
  };
  for (const auto& c : kCases) {
    auto failed = StartVeloria(c.args);
    EXPECT_EQ(failed->Wait().status, SIGABRT);
    EXPECT_THAT(failed->Stdout(), HasSubstr(c.message));
  }
}

// No partner can reach a barrier without a port: start-up waits for it five
// times, three seconds apart, and gives up.
TEST_F(CommandLineTest, EmptySyncerAddressGivesUpAfterFiveTries) {
  WriteConfig("control:\n  step: {total: 1, interval: 1}\n");
  Process lone("veloria", {"-config", "run.yaml", "-output", "", "-listen", listen_}, dir_, "lone");
  const Ending ending = lone.Wait(std::chrono::seconds(40));
  EXPECT_EQ(ending.status, SIGABRT);
  EXPECT_THAT(lone.Stderr(), HasSubstr("[veloria/task] ["));
  EXPECT_THAT(lone.Stderr(),
              HasSubstr("[PANIC] Syncer server retry error: server `` did not become ready "
                        "after 5 retries\n"));
}

}  // namespace
}  // namespace veloria::testing
