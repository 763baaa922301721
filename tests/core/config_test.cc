#include "core/config.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace veloria::core {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kFullConfig = R"(input:
  uri: mongodb://sim:s3cret@db.local:27017/
  map:
    db: srt
    col: map_beijing
    cache: /data/map.pb
    only_cache: true
  person:
    db: srt
    col: persons
    file: persons.pb
  route_status:
    db: srt
    col: road_status
control:
  day: 1
  step:
    start: 28800
    total: 3600
    interval: 1.0
    subloop: 5
  microscopic_range:
    min_longitude: 116.2
    min_latitude: 39.8
    max_longitude: 116.5
    max_latitude: 40.0
  no_signal_ranges:
    - {min_longitude: 1, min_latitude: 2, max_longitude: 3, max_latitude: 4}
    - {min_longitude: -5.5, min_latitude: 0, max_longitude: 0, max_latitude: 1e3}
  skip_overtime_trip_when_init: true
  enable_platoon: false
  enable_indoor: true
  emission:
    cum_interval: 60
  dump:
    interval: 300
  vehicle_micro_statistics: {begin_time: 100, end_time: 200}
  lane_statistics: {begin_time: 0, end_time: 86400}
  road_statistics: {begin_time: 3600, end_time: 7200, interval_time: 300}
  stat:
    enable_trip_life_time: true
    enable_carbon_footprint: false
  indoor_stroll:
    prob: 0.25
  disable_indoor_aoi_ids: [500000001, -3, 0x10]
  prefer_fixed_light: true
  enable_collision_avoidance: true
  enable_go_astray: true
  lane_change_model: earliest
output:
  target:
    sql: postgres://writer:pa@ss@pg:5432/sim
    csv: ""
  enable_common: true
  simple:
    road_status_v_min: 8.33
    road_status_interval: 30
    disable_tl: true
tls:
  cert: server.crt
  key: server.key
)";

TEST(ParseConfig, ReadsEveryKeyOfAFullDocument) {
  const Result<Config> parsed = ParseConfig(kFullConfig);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const Config& c = *parsed;

  EXPECT_EQ(c.input.uri, "mongodb://sim:s3cret@db.local:27017/");
  EXPECT_EQ(c.input.map, (InputPath{"srt", "map_beijing", "/data/map.pb", true, std::nullopt}));
  EXPECT_EQ(c.input.person, (InputPath{"srt", "persons", std::nullopt, false, "persons.pb"}));
  ASSERT_TRUE(c.input.route_status.has_value());
  EXPECT_EQ(c.input.route_status->GetCachePath(), "srt.road_status.pb");
  EXPECT_EQ(c.input.map.GetCachePath(), "/data/map.pb");
  EXPECT_EQ(c.input.map.GetDb(), "srt");
  EXPECT_EQ(c.input.map.GetColl(), "map_beijing");

  const ControlConfig& k = c.control;
  EXPECT_EQ(k.day, 1);
  EXPECT_EQ(k.step, (StepConfig{28800, 3600, 1.0, 5}));
  EXPECT_EQ(k.microscopic_range, (LngLatRange{116.2, 39.8, 116.5, 40.0}));
  EXPECT_EQ(k.no_signal_ranges, (std::vector<LngLatRange>{{1, 2, 3, 4}, {-5.5, 0, 0, 1000}}));
  EXPECT_TRUE(k.skip_overtime_trip_when_init);
  EXPECT_FALSE(k.enable_platoon);
  EXPECT_TRUE(k.enable_indoor);
  EXPECT_EQ(k.emission, EmissionConfig{60});
  EXPECT_EQ(k.dump, DumpConfig{300});
  EXPECT_EQ(k.vehicle_micro_statistics, (TimeWindow{100, 200}));
  EXPECT_EQ(k.lane_statistics, (TimeWindow{0, 86400}));
  EXPECT_EQ(k.road_statistics, (RoadStatisticsConfig{3600, 7200, 300}));
  EXPECT_EQ(k.stat, (StatConfig{true, false}));
  EXPECT_EQ(k.indoor_stroll, IndoorStrollConfig{0.25});
  EXPECT_EQ(k.disable_indoor_aoi_ids, (std::vector<int32_t>{500000001, -3, 16}));
  EXPECT_TRUE(k.prefer_fixed_light);
  EXPECT_TRUE(k.enable_collision_avoidance);
  EXPECT_TRUE(k.enable_go_astray);
  EXPECT_EQ(k.lane_change_model, "earliest");

  EXPECT_EQ(c.output.target, (OutputTarget{"postgres://writer:pa@ss@pg:5432/sim", ""}));
  EXPECT_TRUE(c.output.enable_common);
  EXPECT_EQ(c.output.simple, (SimpleOutputConfig{8.33, 30, true}));
  EXPECT_EQ(c.tls, (TlsConfig{"server.crt", "server.key"}));
}

TEST(ParseConfig, LeftOutKeysTakeZeroValuesAndOptionalsStayAbsent) {
  const Result<Config> parsed = ParseConfig(
      "input:\n  map: {db: a, col: b}\ncontrol:\n  step: {total: 10}\n  dump:\noutput: {}\n");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  Config expected;
  expected.input.map = {"a", "b", std::nullopt, false, std::nullopt};
  expected.control.step.total = 10;
  // An empty value is the same as leaving the key out.
  EXPECT_EQ(*parsed, expected);
  EXPECT_EQ(parsed->control.step.Subloop(), 1);

  for (const char* empty : {"", "# nothing but a comment\n", "---\n"}) {
    const Result<Config> none = ParseConfig(empty);
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_EQ(*none, Config{});
  }
}

TEST(ParseConfig, ScalarForms) {
  const Result<Config> parsed = ParseConfig(R"(input:
  uri: 12345
  map: {db: 'yes', col: "007"}
control:
  day: +2
  step: {start: -7, total: 0o17, interval: .5e1, subloop: 2147483647}
  enable_platoon: True
  indoor_stroll: {prob: -.inf}
  lane_change_model: !!str 42
)");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->input.uri, "12345");
  EXPECT_EQ(parsed->input.map.db, "yes");
  EXPECT_EQ(parsed->input.map.col, "007");
  EXPECT_EQ(parsed->control.day, 2);
  EXPECT_EQ(parsed->control.step, (StepConfig{-7, 15, 5.0, 2147483647}));
  EXPECT_TRUE(parsed->control.enable_platoon);
  EXPECT_EQ(parsed->control.indoor_stroll->prob, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(parsed->control.lane_change_model, "42");
}

TEST(ParseConfig, RejectsWithKeyPathAndLine) {
  struct Case {
    const char* name;
    const char* yaml;
    std::vector<std::string> expected;  // every part must be in the message
  };
  const Case cases[] = {
      {"unknown nested key",
       "control:\n  steps:\n    total: 3\n",
       {"control.steps", "unknown key", "line 2"}},
      {"unknown top-level key", "input: {}\n\nextra: 1\n", {"extra", "unknown key", "line 3"}},
      {"unknown key in a list item",
       "control:\n  no_signal_ranges:\n    - {min_longitude: 1}\n    - {max_lat: 2}\n",
       {"control.no_signal_ranges[1].max_lat", "unknown key", "line 4"}},
      {"duplicate key",
       "control:\n  step:\n    total: 1\n    start: 0\n    total: 2\n",
       {"control.step.total", "duplicate key", "line 5"}},
      {"text for an integer",
       "control:\n  step:\n    total: ten\n",
       {"control.step.total", "32-bit integer", "ten", "line 3"}},
      {"real for an integer",
       "control:\n  step:\n    total: 1.5\n",
       {"control.step.total", "32-bit integer", "line 3"}},
      {"quoted number for an integer", "control:\n  day: \"2\"\n", {"control.day", "line 2"}},
      {"integer above the 32-bit range",
       "control:\n  step:\n    start: 2147483648\n",
       {"control.step.start", "out of the 32-bit integer range", "line 3"}},
      {"integer below the 32-bit range",
       "control:\n  day: -2147483649\n",
       {"control.day", "out of the 32-bit integer range", "line 2"}},
      {"list for a mapping",
       "control:\n  step:\n    - 1\n",
       {"control.step", "a mapping", "a list", "line 2"}},
      {"mapping for a list",
       "control:\n  no_signal_ranges: {a: 1}\n",
       {"control.no_signal_ranges", "a list", "line 2"}},
      {"mapping for text", "input:\n  uri: {a: b}\n", {"input.uri", "text", "line 2"}},
      {"text for a real",
       "control:\n  step:\n    interval: fast\n",
       {"control.step.interval", "a number", "line 3"}},
      {"text for a boolean",
       "control:\n  enable_platoon: maybe\n",
       {"control.enable_platoon", "boolean", "line 2"}},
      {"text in an integer list",
       "control:\n  disable_indoor_aoi_ids: [1, x]\n",
       {"control.disable_indoor_aoi_ids[1]", "line 2"}},
      {"whole document not a mapping", "- 1\n- 2\n", {"configuration", "a mapping"}},
      {"syntax error", "control:\n  day: 1\n  step: @x\n", {"cannot start with '@'", "line 3"}},
      // The deeper line continues the value "1", which then reads as a key.
      {"bad indentation", "control:\n  day: 1\n   step: 2\n", {"multiline", "line 2"}},
      {"second document",
       "control: {}\n---\ncontrol: {}\n",
       {"more than one YAML document", "line 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Config> parsed = ParseConfig(c.yaml);
    ASSERT_FALSE(parsed.ok());
    for (const std::string& part : c.expected) EXPECT_THAT(parsed.error(), HasSubstr(part));
  }
}

TEST(MaskUriPassword, HidesOnlyThePassword) {
  struct Case {
    const char* uri;
    const char* masked;
  };
  const Case cases[] = {
      {"mongodb://user:secret@host:27017/db", "mongodb://user:xxxxx@host:27017/db"},
      {"postgres://writer:pa@ss@pg:5432/sim?sslmode=disable",
       "postgres://writer:xxxxx@pg:5432/sim?sslmode=disable"},
      {"mongodb://user:@h1,h2/db", "mongodb://user:xxxxx@h1,h2/db"},
      {"mongodb://user@host:27017/db", "mongodb://user@host:27017/db"},
      {"mongodb://host:27017/db?x=a@b", "mongodb://host:27017/db?x=a@b"},
      {"postgres://pg/sim?user=w&password=secret&sslmode=require",
       "postgres://pg/sim?user=w&password=xxxxx&sslmode=require"},
      {"host=pg user=w PASSWORD='s e c' dbname=sim", "host=pg user=w PASSWORD=xxxxx dbname=sim"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskUriPassword(c.uri), c.masked) << c.uri;
}

TEST(FormatConfig, NamesEveryFieldAndMasksPasswords) {
  const Result<Config> parsed = ParseConfig(kFullConfig);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const std::string text = FormatConfig(*parsed);
  EXPECT_THAT(text, AllOf(HasSubstr("uri: \"mongodb://sim:xxxxx@db.local:27017/\""),
                          HasSubstr("sql: \"postgres://writer:xxxxx@pg:5432/sim\""),
                          Not(HasSubstr("s3cret")), Not(HasSubstr("pa@ss")),
                          HasSubstr("step: {start: 28800, total: 3600, interval: 1, subloop: 5}"),
                          HasSubstr("cache: null"), HasSubstr("tls: {cert: \"server.crt\""),
                          HasSubstr("disable_indoor_aoi_ids: [500000001, -3, 16]"),
                          HasSubstr("lane_change_model: \"earliest\"")));
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_THAT(FormatConfig(Config{}), HasSubstr("person: null"));
}

}  // namespace
}  // namespace veloria::core
