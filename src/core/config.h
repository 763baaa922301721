#ifndef VELORIA_CORE_CONFIG_H_
#define VELORIA_CORE_CONFIG_H_

// `Config` is the configuration document of a run exactly as written: one
// member per key, named like the key. A key left out keeps the zero value
// below; sections and values that may be absent are std::optional and are
// filled or checked later by `NewRuntimeConfig`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace veloria::core {

// Where one input collection comes from: a local file, a cache file, or a
// database collection.
struct InputPath {
  std::string db;
  std::string col;
  std::optional<std::string> cache;
  bool only_cache = false;
  std::optional<std::string> file;

  const std::string& GetDb() const { return db; }
  const std::string& GetColl() const { return col; }
  // `cache` when given, otherwise "<db>.<col>.pb".
  std::string GetCachePath() const;

  bool operator==(const InputPath&) const = default;
};

struct InputConfig {
  std::string uri;
  InputPath map;
  std::optional<InputPath> person;
  std::optional<InputPath> route_status;

  bool operator==(const InputConfig&) const = default;
};

// A longitude/latitude box.
struct LngLatRange {
  double min_longitude = 0;
  double min_latitude = 0;
  double max_longitude = 0;
  double max_latitude = 0;

  bool operator==(const LngLatRange&) const = default;
};

struct StepConfig {
  int32_t start = 0;
  int32_t total = 0;
  double interval = 0;
  std::optional<int32_t> subloop;

  int32_t Subloop() const { return subloop.value_or(1); }

  bool operator==(const StepConfig&) const = default;
};

struct EmissionConfig {
  int32_t cum_interval = 0;
  bool operator==(const EmissionConfig&) const = default;
};

struct DumpConfig {
  int32_t interval = 0;
  bool operator==(const DumpConfig&) const = default;
};

// Seconds of the day, both ends included.
struct TimeWindow {
  double begin_time = 0;
  double end_time = 0;
  bool operator==(const TimeWindow&) const = default;
};

struct RoadStatisticsConfig {
  double begin_time = 0;
  double end_time = 0;
  double interval_time = 0;
  bool operator==(const RoadStatisticsConfig&) const = default;
};

struct StatConfig {
  bool enable_trip_life_time = false;
  bool enable_carbon_footprint = false;
  bool operator==(const StatConfig&) const = default;
};

struct IndoorStrollConfig {
  double prob = 0;
  bool operator==(const IndoorStrollConfig&) const = default;
};

struct ControlConfig {
  std::optional<int32_t> day;
  StepConfig step;
  std::optional<LngLatRange> microscopic_range;
  std::vector<LngLatRange> no_signal_ranges;
  bool skip_overtime_trip_when_init = false;
  bool enable_platoon = false;
  bool enable_indoor = false;
  std::optional<EmissionConfig> emission;
  std::optional<DumpConfig> dump;
  std::optional<TimeWindow> vehicle_micro_statistics;
  std::optional<TimeWindow> lane_statistics;
  std::optional<RoadStatisticsConfig> road_statistics;
  std::optional<StatConfig> stat;
  std::optional<IndoorStrollConfig> indoor_stroll;
  std::vector<int32_t> disable_indoor_aoi_ids;
  bool prefer_fixed_light = false;
  bool enable_collision_avoidance = false;
  bool enable_go_astray = false;
  std::optional<std::string> lane_change_model;

  bool operator==(const ControlConfig&) const = default;
};

struct OutputTarget {
  std::string sql;
  std::string csv;
  bool operator==(const OutputTarget&) const = default;
};

struct SimpleOutputConfig {
  double road_status_v_min = 0;
  int32_t road_status_interval = 0;
  bool disable_tl = false;
  bool operator==(const SimpleOutputConfig&) const = default;
};

struct OutputConfig {
  OutputTarget target;
  bool enable_common = false;
  std::optional<SimpleOutputConfig> simple;
  bool operator==(const OutputConfig&) const = default;
};

struct TlsConfig {
  std::string cert;
  std::string key;
  bool operator==(const TlsConfig&) const = default;
};

struct Config {
  InputConfig input;
  ControlConfig control;
  OutputConfig output;
  std::optional<TlsConfig> tls;

  bool operator==(const Config&) const = default;
};

// Parses one YAML document strictly: a syntax error, a key the record does
// not know, a key given twice or a value of the wrong type fails with a
// message naming the key path (e.g. "control.step.total") and the line.
Result<Config> ParseConfig(std::string_view yaml_text);

// One line with every field and its name, for the start-up log. Passwords in
// the database URIs are masked.
std::string FormatConfig(const Config& config);

// Replaces the password of a URI such as "scheme://user:password@host/db"
// (and the value of a "password=" parameter) with "xxxxx".
std::string MaskUriPassword(std::string_view uri);

}  // namespace veloria::core

#endif  // VELORIA_CORE_CONFIG_H_
