/*
 * Covers how a parsed or hand-built Config becomes a RuntimeConfig, or is refused with a single
 * message. The large table changes a valid configuration one case at a time; where a case breaks
 * several rules at once, the expected message fixes which check runs first. The remaining tests
 * query accepted configurations: range membership at the borders, time windows, and the step
 * multiples on which road statistics fall due.
 */
#include "core/runtime_config.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace veloria::core {
namespace {

using geometry::Point;

// A configuration that passes every check; cases change one thing.
Config Valid() {
  Config c;
  // The third value is the interval and the fourth the subloop. An unset subloop counts as 1, so
  // one internal step lasts the full 0.1 s.
  c.control.step = {0, 100, 0.1, std::nullopt};
  return c;
}

Result<RuntimeConfig> Build(const Config& config) {
  // The projection string is not empty, which keeps the empty-projector warning out of the log.
  return NewRuntimeConfig(Projector::New("+proj=tmerc"), config);
}

TEST(NewRuntimeConfig, NoControlSectionGivesDefaults) {
  const Result<Config> parsed = ParseConfig("input:\n  uri: mongodb://h\n");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const Result<RuntimeConfig> rc = Build(*parsed);
  ASSERT_TRUE(rc.ok()) << rc.error();
  // Both the C member and All.control are read, so defaults that reach only one of them fail here.
  for (const ControlConfig* c : {&rc->C, &rc->All.control}) {
    EXPECT_EQ(c->day, 1);
    EXPECT_EQ(c->step, (StepConfig{0, 0, 0.0, std::nullopt}));
    EXPECT_EQ(c->step.Subloop(), 1);
    EXPECT_EQ(c->lane_change_model, "mobil");
  }
  EXPECT_FALSE(rc->MicroscopicRange.has_value());
  EXPECT_TRUE(rc->NoSignalRanges.empty());
}

TEST(NewRuntimeConfig, ChecksInOrderWithTheirMessages) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    const char* message;  // empty: accepted
  };
  // The day count is captured by value, so the returned function can be stored as a case's change
  // or called at once inside another case, as days(2)(c).
  const auto days = [](int d) { return [d](Config& c) { c.control.day = d; }; };
  const Case cases[] = {
      {"platoon at 0.5 s per internal step",
       [](Config& c) {
         // 1 s over 2 internal steps is exactly 0.5 s, and the limit is strict.
         c.control.enable_platoon = true;
         c.control.step.interval = 1;
         c.control.step.subloop = 2;
       },
       "platoon only support loop interval < 0.5s"},
      {"platoon below 0.5 s per internal step",
       [](Config& c) {
         // 1 s over 3 internal steps is about 0.33 s, below the limit.
         c.control.enable_platoon = true;
         c.control.step.interval = 1;
         c.control.step.subloop = 3;
       },
       ""},
      {"platoon without subloop",
       [](Config& c) {
         // Without a subloop the interval itself is the step, so 0.5 s is refused as well.
         c.control.enable_platoon = true;
         c.control.step.interval = 0.5;
       },
       "platoon only support loop interval < 0.5s"},
      {"dump on two days",
       [&](Config& c) {
         days(2)(c);
         c.control.dump = DumpConfig{10};
       },
       "dump is not supported in multi-day simulation"},
      {"dump on two days with an invalid interval",
       [&](Config& c) {
         // Two rules are broken here: the day count is reported, so it is checked before the dump
         // interval.
         days(2)(c);
         c.control.dump = DumpConfig{0};
       },
       "dump is not supported in multi-day simulation"},
      {"dump interval 0", [](Config& c) { c.control.dump = DumpConfig{0}; },
       "dump interval must >= 1"},
      {"dump interval negative", [](Config& c) { c.control.dump = DumpConfig{-1}; },
       "dump interval must >= 1"},
      {"platoon before dump",
       [&](Config& c) {
         // Dumping on two days is also refused, but the 1 s platoon step is reported first.
         days(2)(c);
         c.control.dump = DumpConfig{1};
         c.control.enable_platoon = true;
         c.control.step.interval = 1;
       },
       "platoon only support loop interval < 0.5s"},
      {"micro statistics on two days",
       [&](Config& c) {
         // The window 5 to 1 is reversed too, so the message shows that the day count is checked
         // before the window.
         days(2)(c);
         c.control.vehicle_micro_statistics = TimeWindow{5, 1};
       },
       "vehicle micro statistics is not supported in multi-day simulation"},
      {"micro statistics window reversed",
       [](Config& c) {
         c.control.vehicle_micro_statistics = TimeWindow{5, 1};
       },
       "micro statistics begin time must <= end time"},
      {"lane statistics on two days",
       [&](Config& c) {
         days(2)(c);
         c.control.lane_statistics = TimeWindow{0, 1};
       },
       "lane statistics is not supported in multi-day simulation"},
      {"lane statistics window reversed",
       [](Config& c) {
         c.control.lane_statistics = TimeWindow{2, 1};
       },
       "lane statistics begin time must <= end time"},
      {"micro statistics before lane statistics",
       [](Config& c) {
         // Both windows are reversed; the micro statistics one must be named.
         c.control.vehicle_micro_statistics = TimeWindow{2, 1};
         c.control.lane_statistics = TimeWindow{2, 1};
       },
       "micro statistics begin time must <= end time"},
      {"road statistics on two days",
       [&](Config& c) {
         days(2)(c);
         c.control.road_statistics = RoadStatisticsConfig{0, 1, 1};
       },
       "road statistics is not supported in multi-day simulation"},
      {"road statistics window reversed",
       [](Config& c) {
         // The interval of 0 is invalid as well, which puts the window check ahead of the interval
         // check.
         c.control.road_statistics = RoadStatisticsConfig{2, 1, 0};
       },
       "road statistics begin time must <= end time"},
      {"road statistics interval 0",
       [](Config& c) {
         c.control.road_statistics = RoadStatisticsConfig{0, 1, 0};
       },
       "road statistics interval must > 0"},
      {"lane change model Mobil", [](Config& c) { c.control.lane_change_model = "Mobil"; },
       "lane_change_model must be mobil or earliest"},
      {"lane change model earliest", [](Config& c) { c.control.lane_change_model = "earliest"; },
       ""},
      {"lane change model empty text", [](Config& c) { c.control.lane_change_model = ""; },
       "lane_change_model must be mobil or earliest"},
      {"common output without range", [](Config& c) { c.output.enable_common = true; },
       "microscopic range is required when output is enabled"},
      {"simple output without range",
       [](Config& c) {
         c.output.simple = SimpleOutputConfig{0, 1, false};
       },
       "microscopic range is required when output is enabled"},
      {"range check before target check",
       [](Config& c) {
         // Both targets are set and the range is absent; the absent range wins.
         c.output.enable_common = true;
         c.output.target = {"postgres://pg/db", "out/"};
       },
       "microscopic range is required when output is enabled"},
      {"both targets",
       [](Config& c) {
         c.output.target = {"postgres://pg/db", "out/"};
       },
       "output target (sql/csv) can only choose one"},
      {"common output on two days",
       [&](Config& c) {
         days(2)(c);
         // The range gets the case past the earlier range check. Common and simple output are then
         // both wrong on two days, and common is reported first.
         c.control.microscopic_range = LngLatRange{0, 0, 1, 1};
         c.output.enable_common = true;
         c.output.simple = SimpleOutputConfig{0, 1, false};
       },
       "common output is not supported in multi-day simulation"},
      {"simple output on two days",
       [&](Config& c) {
         days(2)(c);
         c.control.microscopic_range = LngLatRange{0, 0, 1, 1};
         c.output.simple = SimpleOutputConfig{0, 1, false};
       },
       "simple output is not supported in multi-day simulation"},
      {"outputs on one day",
       [](Config& c) {
         c.control.microscopic_range = LngLatRange{0, 0, 1, 1};
         c.output.enable_common = true;
         c.output.simple = SimpleOutputConfig{0, 1, false};
       },
       ""},
      {"zero days accepted", days(0), ""},
      // Limits the step loop relies on, checked after the ones above.
      {"subloop 0", [](Config& c) { c.control.step.subloop = 0; },
       "control.step.subloop must be >= 1"},
      {"subloop negative after multi-day check",
       [&](Config& c) {
         days(2)(c);
         c.output.enable_common = true;
         // A range whose values are all zero still counts as given. Without it the range check
         // would answer, and the case could not show that the subloop of -1 is looked at only
         // after the day check.
         c.control.microscopic_range = LngLatRange{};
         c.control.step.subloop = -1;
       },
       "common output is not supported in multi-day simulation"},
      {"road statistics interval shorter than a step",
       [](Config& c) {
         c.control.step = {0, 100, 1, 4};  // 0.25 s per internal step
         // 0.2 is positive and so passes the earlier check, but it is shorter than the 0.25 s
         // step.
         c.control.road_statistics = RoadStatisticsConfig{0, 1, 0.2};
       },
       "road statistics interval must be at least one step (interval / subloop)"},
      {"road statistics interval of exactly one step",
       [](Config& c) {
         c.control.step = {0, 100, 1, 4};
         // 0.25 and 1 / 4 are both exact in binary, so this tests equality itself and not a
         // rounding accident.
         c.control.road_statistics = RoadStatisticsConfig{0, 1, 0.25};
       },
       ""},
      {"simple road status interval 0",
       [](Config& c) {
         c.control.microscopic_range = LngLatRange{0, 0, 1, 1};
         c.output.simple = SimpleOutputConfig{0, 0, false};
       },
       "output.simple.road_status_interval must be >= 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh configuration, so no change leaks into the next one.
    Config config = Valid();
    c.change(config);
    const Result<RuntimeConfig> rc = Build(config);
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(rc.ok()) << rc.error();
    } else {
      // The error is read only after a refusal is confirmed. A case accepted by mistake ends the
      // whole test here, leaving the later cases unrun.
      ASSERT_FALSE(rc.ok());
      EXPECT_EQ(rc.error(), c.message);
    }
  }
}

TEST(NewRuntimeConfig, CommonOutputNeedsRangeEvenWithoutTargets) {
  // No target is configured, yet enabling common output alone is enough to require a range.
  const Result<Config> parsed = ParseConfig("output:\n  enable_common: true\n");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const Result<RuntimeConfig> rc = Build(*parsed);
  ASSERT_FALSE(rc.ok());
  EXPECT_EQ(rc.error(), "microscopic range is required when output is enabled");
}

TEST(RuntimeConfig, RangeBorders) {
  Config config = Valid();
  config.control.microscopic_range = LngLatRange{0, 0, 10, 10};
  // The first no-signal range is the same square as the microscopic range, so one border point
  // shows both rules: the border is outside the microscopic range but inside a no-signal range.
  config.control.no_signal_ranges = {{0, 0, 10, 10}, {20, 20, 30, 30}};
  // The conversion returns its input, so the range's degrees can be compared directly with the XY
  // points below.
  const Result<RuntimeConfig> rc = NewRuntimeConfig(Projector::New(""), config);
  ASSERT_TRUE(rc.ok()) << rc.error();
  ASSERT_EQ(rc->NoSignalRanges.size(), 2u);
  EXPECT_EQ(rc->NoSignalRanges[1][0].X, 20);
  EXPECT_EQ(rc->NoSignalRanges[1][1].Y, 30);

  struct Case {
    Point p;
    bool micro;
    bool no_signal;
  };
  const Case cases[] = {
      {{5, 5, 99}, true, true},    // z is ignored
      {{0, 5, 0}, false, true},    // on the min-x border
      {{10, 5, 0}, false, true},   // on the max-x border
      {{5, 10, 0}, false, true},   // on the max-y border
      {{10, 10, 0}, false, true},  // corner
      {{10.001, 5, 0}, false, false},
      {{25, 30, 0}, false, true},  // border of the second no-signal range
      {{15, 15, 0}, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rc->InMicroscopicRange(c.p), c.micro) << c.p.X << "," << c.p.Y;
    EXPECT_EQ(rc->InNoSignalRanges(c.p), c.no_signal) << c.p.X << "," << c.p.Y;
  }

  // With no ranges configured, every point tested is outside, even the origin.
  const Result<RuntimeConfig> bare = Build(Valid());
  ASSERT_TRUE(bare.ok()) << bare.error();
  EXPECT_FALSE(bare->InMicroscopicRange({5, 5, 0}));
  EXPECT_FALSE(bare->InNoSignalRanges({0, 0, 0}));
}

TEST(RuntimeConfig, StatisticWindowsAndRoadInterval) {
  const Result<RuntimeConfig> bare = Build(Valid());
  ASSERT_TRUE(bare.ok()) << bare.error();
  EXPECT_FALSE(bare->CheckInMicroTime(0));
  EXPECT_FALSE(bare->CheckInLaneStatisticTime(0));
  EXPECT_FALSE(bare->CheckInRoadStatisticTime(0));
  // Step 0 would be a multiple of any count, but without road statistics the answer is still
  // false.
  EXPECT_FALSE(bare->CheckIsRoadStatisticInterval(0, 1));

  Config config = Valid();
  config.control.vehicle_micro_statistics = TimeWindow{100, 100};
  config.control.lane_statistics = TimeWindow{10, 20};
  config.control.road_statistics = RoadStatisticsConfig{30, 40, 1};
  const Result<RuntimeConfig> rc = Build(config);
  ASSERT_TRUE(rc.ok()) << rc.error();

  // A window whose begin equals its end holds exactly that instant.
  EXPECT_TRUE(rc->CheckInMicroTime(100));
  EXPECT_FALSE(rc->CheckInMicroTime(99.999));
  EXPECT_FALSE(rc->CheckInMicroTime(100.001));
  EXPECT_TRUE(rc->CheckInLaneStatisticTime(10));
  EXPECT_TRUE(rc->CheckInLaneStatisticTime(20));
  EXPECT_FALSE(rc->CheckInLaneStatisticTime(20.5));
  EXPECT_TRUE(rc->CheckInRoadStatisticTime(30));
  EXPECT_FALSE(rc->CheckInRoadStatisticTime(29));

  // interval_time 1 s with dt 0.3 s: 3 whole steps (cut toward zero).
  EXPECT_TRUE(rc->CheckIsRoadStatisticInterval(0, 0.3));
  // 1 / 0.3 is 3.33, cut to 3, so 6 is due and 4 is not. Whole steps are counted, not elapsed
  // time: step 6 is at 1.8 s, not on a full second.
  EXPECT_TRUE(rc->CheckIsRoadStatisticInterval(6, 0.3));
  EXPECT_FALSE(rc->CheckIsRoadStatisticInterval(4, 0.3));
  // 1 / 1 gives one step, and every step number is a multiple of 1.
  EXPECT_TRUE(rc->CheckIsRoadStatisticInterval(7, 1));
  // Shorter than one step: no multiples at all.
  EXPECT_FALSE(rc->CheckIsRoadStatisticInterval(4, 2));
}

}  // namespace
}  // namespace veloria::core
