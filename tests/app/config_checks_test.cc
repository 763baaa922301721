// Configurations the simulator refuses at start, each with the message that
// names what is wrong.

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "process.h"

namespace veloria::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string Escaped(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

class ConfigChecksTest : public RunFixture {
 protected:
  // Starts the simulator with `yaml` and expects it to stop with the
  // panic-rank line `message` of the logger `module`; returns its output.
  std::string ExpectRefused(const std::string& yaml, const std::string& module,
                     const std::string& message, std::vector<std::string> args = {}) {
    SCOPED_TRACE(yaml);
    std::filesystem::remove_all(dir_ / "log");
    WriteConfig(yaml);
    args.insert(args.begin(), {"-config", "run.yaml"});
    auto veloria = StartVeloria(args);
    const Ending ending = veloria->Wait();
    EXPECT_FALSE(ending.exited);
    EXPECT_EQ(ending.status, SIGABRT);
    // Without a run directory the lines go to standard error.
    const std::string output = veloria->Stdout() + veloria->Stderr();
    const std::regex line("\\[" + Escaped(module) +
                          R"(\] \[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{4}\] \[PANIC\] )" +
                          Escaped(message) + "\n");
    EXPECT_TRUE(std::regex_search(output, line)) << output;
    return output;
  }
};

TEST_F(ConfigChecksTest, StrictParsingNamesTheKeyAndLine) {
  const struct {
    const char* yaml;
    const char* message;
  } kCases[] = {
      {"control:\n  steps: {total: 1}\n",
       "config file load err: control.steps: unknown key (line 2, column 3)"},
      {"control:\n  day: 1\n  day: 2\n",
       "config file load err: control.day: duplicate key (line 3, column 3)"},
      {"control:\n  day: abc\n",
       "config file load err: control.day: expected a 32-bit integer, found \"abc\" "
       "(line 2, column 8)"},
      {"control: [\n",
       "config file load err: flow sequence without a closing bracket (line 2, column 1)"},
  };
  for (const auto& c : kCases) {
    ExpectRefused(c.yaml, "veloria", c.message);
    // The copies are written before the bytes are parsed.
    const auto run_dir = RunDir();
    ASSERT_FALSE(run_dir.empty());
    EXPECT_EQ(ReadFile(run_dir / "config.yaml"), c.yaml);
    EXPECT_TRUE(std::filesystem::exists(run_dir / "cmdline.txt"));
    EXPECT_FALSE(std::filesystem::exists(run_dir / "finished.flag"));
  }
}

TEST_F(ConfigChecksTest, RuntimeChecksInTheirOrder) {
  const std::string kStep = "  step: {start: 0, total: 10, interval: 1}\n";
  const std::string kRange =
      "  microscopic_range: {min_longitude: 0, min_latitude: 0, max_longitude: 1, "
      "max_latitude: 1}\n";
  const struct {
    std::string yaml;
    const char* message;
  } kCases[] = {
      {"control:\n  enable_platoon: true\n  step: {total: 10, interval: 1, subloop: 2}\n",
       "platoon only support loop interval < 0.5s"},
      {"control:\n  day: 2\n  dump: {interval: 1}\n" + kStep,
       "dump is not supported in multi-day simulation"},
      {"control:\n  dump: {interval: -1}\n" + kStep, "dump interval must >= 1"},
      {"control:\n  dump: {interval: 0}\n" + kStep, "control.dump.interval cannot be 0"},
      {"control:\n  day: 2\n  vehicle_micro_statistics: {begin_time: 0, end_time: 10}\n" + kStep,
       "vehicle micro statistics is not supported in multi-day simulation"},
      {"control:\n  vehicle_micro_statistics: {begin_time: 10, end_time: 5}\n" + kStep,
       "control.micro_statistics.end_time cannot be earlier than begin_time"},
      {"control:\n  day: 2\n  lane_statistics: {begin_time: 0, end_time: 10}\n" + kStep,
       "lane statistics is not supported in multi-day simulation"},
      {"control:\n  lane_statistics: {begin_time: 10, end_time: 5}\n" + kStep,
       "control.lane_statistics.end_time cannot be earlier than begin_time"},
      {"control:\n  day: 2\n  road_statistics: {begin_time: 0, end_time: 10, interval_time: 5}\n" +
           kStep,
       "road statistics is not supported in multi-day simulation"},
      {"control:\n  road_statistics: {begin_time: 10, end_time: 5, interval_time: 5}\n" + kStep,
       "control.road_statistics.end_time cannot be earlier than begin_time"},
      {"control:\n  road_statistics: {begin_time: 0, end_time: 10, interval_time: 0}\n" + kStep,
       "road statistics interval must > 0"},
      {"control:\n  lane_change_model: Mobil\n" + kStep,
       "lane_change_model must be mobil or earliest"},
      {"control:\n" + kStep + "output:\n  enable_common: true\n",
       "microscopic range is required when output is enabled"},
      {"control:\n" + kStep + kRange + "output:\n  target: {sql: \"postgres://db\", csv: out}\n",
       "output target (sql/csv) can only choose one"},
      {"control:\n  day: 2\n" + kStep + kRange + "output:\n  enable_common: true\n",
       "common output is not supported in multi-day simulation"},
      {"control:\n  day: 2\n" + kStep + kRange + "output:\n  simple: {road_status_interval: 1}\n",
       "simple output is not supported in multi-day simulation"},
      // Limits the step loop relies on.
      {"control:\n  step: {total: 10, interval: 1, subloop: 0}\n",
       "control.step.subloop must be >= 1"},
      {"control:\n  road_statistics: {begin_time: 0, end_time: 10, interval_time: 0.5}\n" + kStep,
       "road statistics interval must be at least one step (interval / subloop)"},
      {"control:\n" + kStep + kRange + "output:\n  simple: {road_status_interval: 0}\n",
       "output.simple.road_status_interval must be >= 1"},
  };
  for (const auto& c : kCases) ExpectRefused(EmptyCityInput() + c.yaml, "config", c.message);
}

// Checked before the input is loaded: this input cannot be, and would be
// reported instead.
TEST_F(ConfigChecksTest, OptionLimitsComeBeforeTheInput) {
  const std::string yaml =
      "input:\n  map: {db: city, col: beijing_map}\ncontrol:\n  step: {total: 10, interval: 1}\n";
  const struct {
    std::vector<std::string> args;
    const char* message;
  } kCases[] = {
      {{"-log.heartbeat_interval", "0"}, "log.heartbeat_interval must be at least 1, got 0"},
      {{"-log.heartbeat_interval", "-5"}, "log.heartbeat_interval must be at least 1, got -5"},
      {{"-run.min_step_time", "inf"},
       "run.min_step_time must be at most 86400000 (one day in milliseconds), got inf"},
      {{"-run.min_step_time", "nan"},
       "run.min_step_time must be at most 86400000 (one day in milliseconds), got nan"},
      {{"-run.min_step_time", "1e300"},
       "run.min_step_time must be at most 86400000 (one day in milliseconds), got 1e+300"},
  };
  for (const auto& c : kCases) {
    const std::string output = ExpectRefused(yaml, "config", c.message, c.args);
    EXPECT_THAT(output, Not(HasSubstr("[input]"))) << c.args[1];
  }
}

// A tls section means TLS: files that cannot be used stop the run, naming
// the setting, rather than leave it serving plain HTTP.
TEST_F(ConfigChecksTest, TlsFilesMustBeReadableAndNotEmpty) {
  WriteFile(dir_ / "cert.pem", "-----BEGIN CERTIFICATE-----\n");
  WriteFile(dir_ / "key.pem", "-----BEGIN PRIVATE KEY-----\n");
  WriteFile(dir_ / "empty.pem", "");
  std::filesystem::create_directories(dir_ / "folder.pem");
  const std::string kStep = "control:\n  step: {total: 10, interval: 1}\n";
  const struct {
    std::string tls;
    std::string message;
  } kCases[] = {
      {"{}", "tls.cert is empty: it must name a file"},
      {"{cert: cert.pem}", "tls.key is empty: it must name a file"},
      {"{cert: missing.pem, key: key.pem}",
       "tls.cert: open missing.pem: no such file or directory"},
      {"{cert: cert.pem, key: folder.pem}", "tls.key: read folder.pem: is a directory"},
      {"{cert: empty.pem, key: key.pem}", "tls.cert: the file empty.pem is empty"},
  };
  for (const auto& c : kCases) {
    ExpectRefused(EmptyCityInput() + kStep + "tls: " + c.tls + "\n", "config", c.message);
  }
}

TEST_F(ConfigChecksTest, MissingRunDirectory) {
  ExpectRefused("control:\n  dump: {interval: 1}\n  step: {total: 10, interval: 1}\n", "config",
                "config.FSLogDir is empty, please set -log option in cmd", {"-output", ""});
}

TEST_F(ConfigChecksTest, InputThatCannotBeLoadedStopsTheRun) {
  const std::string kStep = "control:\n  step: {total: 10, interval: 1}\n";
  ExpectRefused("input:\n  map: {db: city, col: beijing_map}\n" + kStep, "input",
                "failed to load city.beijing_map: it must be downloaded, but neither a file, a "
                "usable cache nor a database uri (input.uri) was given");

  // Placeholders of the line template in the address are no escapes the
  // database driver accepts. The password stays masked everywhere.
  const std::string uri = "mongodb://user:secret@db:27017/city?note=%lvl%-%time%-100%";
  const std::string masked = "mongodb://user:xxxxx@db:27017/city?note=%lvl%-%time%-100%";
  WriteConfig("input:\n  uri: \"" + uri + "\"\n  map: {file: " + WriteEmptyMap() + "}\n" +
              kStep);
  auto veloria = StartVeloria({"-config", "run.yaml"});
  EXPECT_EQ(veloria->Wait().status, SIGABRT);
  const std::string output = veloria->Stdout();
  EXPECT_THAT(output, HasSubstr("] [INFO] {input: {uri: \"" + masked + "\""));
  EXPECT_THAT(output, HasSubstr("] [PANIC] invalid mongodb uri " + masked + ": "));
  EXPECT_THAT(output + veloria->Stderr(), Not(HasSubstr("secret")));
}

}  // namespace
}  // namespace veloria::testing
