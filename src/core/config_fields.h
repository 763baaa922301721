#ifndef VELORIA_CORE_CONFIG_FIELDS_H_
#define VELORIA_CORE_CONFIG_FIELDS_H_

// The one list of the configuration's keys: `VisitFields(record, visit)`
// calls visit(key, member) for every member of a record, in document order.
// The strict parser and the text dump both walk it, so a key added here is
// read and printed alike.

#include "core/config.h"

namespace veloria::core {

template <typename V>
void VisitFields(InputPath& p, V&& visit) {
  visit("db", p.db);
  visit("col", p.col);
  visit("cache", p.cache);
  visit("only_cache", p.only_cache);
  visit("file", p.file);
}

template <typename V>
void VisitFields(InputConfig& c, V&& visit) {
  visit("uri", c.uri);
  visit("map", c.map);
  visit("person", c.person);
  visit("route_status", c.route_status);
}

template <typename V>
void VisitFields(LngLatRange& r, V&& visit) {
  visit("min_longitude", r.min_longitude);
  visit("min_latitude", r.min_latitude);
  visit("max_longitude", r.max_longitude);
  visit("max_latitude", r.max_latitude);
}

template <typename V>
void VisitFields(StepConfig& s, V&& visit) {
  visit("start", s.start);
  visit("total", s.total);
  visit("interval", s.interval);
  visit("subloop", s.subloop);
}

template <typename V>
void VisitFields(EmissionConfig& e, V&& visit) {
  visit("cum_interval", e.cum_interval);
}

template <typename V>
void VisitFields(DumpConfig& d, V&& visit) {
  visit("interval", d.interval);
}

template <typename V>
void VisitFields(TimeWindow& w, V&& visit) {
  visit("begin_time", w.begin_time);
  visit("end_time", w.end_time);
}

template <typename V>
void VisitFields(RoadStatisticsConfig& r, V&& visit) {
  visit("begin_time", r.begin_time);
  visit("end_time", r.end_time);
  visit("interval_time", r.interval_time);
}

template <typename V>
void VisitFields(StatConfig& s, V&& visit) {
  visit("enable_trip_life_time", s.enable_trip_life_time);
  visit("enable_carbon_footprint", s.enable_carbon_footprint);
}

template <typename V>
void VisitFields(IndoorStrollConfig& s, V&& visit) {
  visit("prob", s.prob);
}

template <typename V>
void VisitFields(ControlConfig& c, V&& visit) {
  visit("day", c.day);
  visit("step", c.step);
  visit("microscopic_range", c.microscopic_range);
  visit("no_signal_ranges", c.no_signal_ranges);
  visit("skip_overtime_trip_when_init", c.skip_overtime_trip_when_init);
  visit("enable_platoon", c.enable_platoon);
  visit("enable_indoor", c.enable_indoor);
  visit("emission", c.emission);
  visit("dump", c.dump);
  visit("vehicle_micro_statistics", c.vehicle_micro_statistics);
  visit("lane_statistics", c.lane_statistics);
  visit("road_statistics", c.road_statistics);
  visit("stat", c.stat);
  visit("indoor_stroll", c.indoor_stroll);
  visit("disable_indoor_aoi_ids", c.disable_indoor_aoi_ids);
  visit("prefer_fixed_light", c.prefer_fixed_light);
  visit("enable_collision_avoidance", c.enable_collision_avoidance);
  visit("enable_go_astray", c.enable_go_astray);
  visit("lane_change_model", c.lane_change_model);
}

template <typename V>
void VisitFields(OutputTarget& t, V&& visit) {
  visit("sql", t.sql);
  visit("csv", t.csv);
}

template <typename V>
void VisitFields(SimpleOutputConfig& s, V&& visit) {
  visit("road_status_v_min", s.road_status_v_min);
  visit("road_status_interval", s.road_status_interval);
  visit("disable_tl", s.disable_tl);
}

template <typename V>
void VisitFields(OutputConfig& o, V&& visit) {
  visit("target", o.target);
  visit("enable_common", o.enable_common);
  visit("simple", o.simple);
}

template <typename V>
void VisitFields(TlsConfig& t, V&& visit) {
  visit("cert", t.cert);
  visit("key", t.key);
}

template <typename V>
void VisitFields(Config& c, V&& visit) {
  visit("input", c.input);
  visit("control", c.control);
  visit("output", c.output);
  visit("tls", c.tls);
}

// True for the records above (as opposed to scalars, optionals and lists).
template <typename T>
concept ConfigRecord = requires(T& t) { VisitFields(t, [](const char*, auto&) {}); };

}  // namespace veloria::core

#endif  // VELORIA_CORE_CONFIG_FIELDS_H_
