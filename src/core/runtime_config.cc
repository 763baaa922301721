/*
 * Turns a parsed configuration into the RuntimeConfig the simulation queries. NewRuntimeConfig
 * works on its own copy: it fills defaults, projects the geographic ranges, runs FirstFailedCheck
 * over the result and only then copies the control section into C. The query methods later read C
 * and the projected boxes. RoadStatisticSteps serves both the check and
 * CheckIsRoadStatisticInterval, so the two count steps the same way.
 */
#include "core/runtime_config.h"

#include <cmath>
#include <string>

namespace veloria::core {
namespace {

// Projects only the two corners. The range tests take corner 0 as the minimum on both axes, so
// they depend on the projection keeping west below east and south below north.
geometry::BBox ToMapBox(const Projector& projector, const LngLatRange& range) {
  const auto [min_x, min_y] = projector.LngLat2XY(range.min_longitude, range.min_latitude);
  const auto [max_x, max_y] = projector.LngLat2XY(range.max_longitude, range.max_latitude);
  return {geometry::Point{min_x, min_y, 0}, geometry::Point{max_x, max_y, 0}};
}

// Whole steps of length `dt` in the road statistics interval, cut toward zero.
// Not finite when dt is 0.
double RoadStatisticSteps(const RoadStatisticsConfig& road, double dt) {
  // An interval of 10 with dt 0.3 gives 33.33, so 33 steps.
  return std::trunc(road.interval_time / dt);
}

// Both ends count, so begin equal to end is a window of one instant, which the checks below
// accept.
bool InWindow(double begin, double end, double t) { return begin <= t && t <= end; }

// The first failing check decides the message, so the order matters.
std::optional<std::string> FirstFailedCheck(const Config& all) {
  const ControlConfig& c = all.control;
  const int32_t days = c.day.value_or(1);
  if (c.enable_platoon && c.step.interval / c.step.Subloop() >= 0.5) {
    return "platoon only support loop interval < 0.5s";
  }
  // Within a section the multi-day test comes first: on a two-day run with a bad interval the
  // message is about the days.
  if (c.dump) {
    if (days > 1) return "dump is not supported in multi-day simulation";
    if (c.dump->interval <= 0) return "dump interval must >= 1";
  }
  if (c.vehicle_micro_statistics) {
    if (days > 1) return "vehicle micro statistics is not supported in multi-day simulation";
    if (c.vehicle_micro_statistics->begin_time > c.vehicle_micro_statistics->end_time) {
      return "micro statistics begin time must <= end time";
    }
  }
  if (c.lane_statistics) {
    if (days > 1) return "lane statistics is not supported in multi-day simulation";
    if (c.lane_statistics->begin_time > c.lane_statistics->end_time) {
      return "lane statistics begin time must <= end time";
    }
  }
  if (c.road_statistics) {
    if (days > 1) return "road statistics is not supported in multi-day simulation";
    if (c.road_statistics->begin_time > c.road_statistics->end_time) {
      return "road statistics begin time must <= end time";
    }
    if (c.road_statistics->interval_time <= 0) return "road statistics interval must > 0";
  }
  // Dereferenced without a test, because NewRuntimeConfig sets the default before it calls this.
  if (*c.lane_change_model != "mobil" && *c.lane_change_model != "earliest") {
    return "lane_change_model must be mobil or earliest";
  }
  const bool simple = all.output.simple.has_value();
  if ((all.output.enable_common || simple) && !c.microscopic_range) {
    return "microscopic range is required when output is enabled";
  }
  if (!all.output.target.sql.empty() && !all.output.target.csv.empty()) {
    return "output target (sql/csv) can only choose one";
  }
  if (days > 1 && all.output.enable_common) {
    return "common output is not supported in multi-day simulation";
  }
  if (days > 1 && simple) return "simple output is not supported in multi-day simulation";

  // Limits the step loop divides or counts by.
  if (c.step.Subloop() < 1) return "control.step.subloop must be >= 1";
  if (c.road_statistics) {
    const double dt = c.step.interval / c.step.Subloop();
    // Written as a negation so that NaN fails too. An interval of 1 with a dt of 2 gives 0.5, cut
    // to 0 steps, and is refused.
    if (!(RoadStatisticSteps(*c.road_statistics, dt) >= 1)) {
      return "road statistics interval must be at least one step (interval / subloop)";
    }
  }
  if (simple && all.output.simple->road_status_interval < 1) {
    return "output.simple.road_status_interval must be >= 1";
  }
  return std::nullopt;
}

}  // namespace

Result<RuntimeConfig> NewRuntimeConfig(const Projector& projector, const Config& config) {
  RuntimeConfig rc;
  rc.All = config;
  // A reference into rc.All, so the defaults set through it land in All and, after the copy below,
  // in C.
  ControlConfig& control = rc.All.control;
  if (!control.day) control.day = 1;
  if (control.microscopic_range) {
    rc.MicroscopicRange = ToMapBox(projector, *control.microscopic_range);
  }
  rc.NoSignalRanges.reserve(control.no_signal_ranges.size());
  for (const LngLatRange& range : control.no_signal_ranges) {
    rc.NoSignalRanges.push_back(ToMapBox(projector, range));
  }
  if (!control.lane_change_model) control.lane_change_model = "mobil";
  if (auto failure = FirstFailedCheck(rc.All)) return Error{std::move(*failure)};
  // Has to follow the defaults: C is a separate copy and would miss later changes to All.
  rc.C = control;
  return rc;
}

bool RuntimeConfig::InMicroscopicRange(const geometry::Point& p) const {
  if (!MicroscopicRange) return false;
  const geometry::BBox& box = *MicroscopicRange;
  return box[0].X < p.X && p.X < box[1].X && box[0].Y < p.Y && p.Y < box[1].Y;
}

bool RuntimeConfig::InNoSignalRanges(const geometry::Point& p) const {
  for (const geometry::BBox& box : NoSignalRanges) {
    if (box[0].X <= p.X && p.X <= box[1].X && box[0].Y <= p.Y && p.Y <= box[1].Y) return true;
  }
  return false;
}

bool RuntimeConfig::CheckInMicroTime(double t) const {
  return C.vehicle_micro_statistics &&
         InWindow(C.vehicle_micro_statistics->begin_time, C.vehicle_micro_statistics->end_time, t);
}

bool RuntimeConfig::CheckInLaneStatisticTime(double t) const {
  return C.lane_statistics &&
         InWindow(C.lane_statistics->begin_time, C.lane_statistics->end_time, t);
}

bool RuntimeConfig::CheckInRoadStatisticTime(double t) const {
  return C.road_statistics &&
         InWindow(C.road_statistics->begin_time, C.road_statistics->end_time, t);
}

// Looks at the step number alone; whether the time lies in the statistics window is answered by
// CheckInRoadStatisticTime.
bool RuntimeConfig::CheckIsRoadStatisticInterval(int32_t step, double dt) const {
  if (!C.road_statistics) return false;
  const double steps = RoadStatisticSteps(*C.road_statistics, dt);
  // Zero steps has no multiples; with dt 0 the count is infinite and only
  // step 0 is a multiple of it.
  if (!(steps >= 1)) return false;
  // With an interval of 60 and dt 0.5 there are 120 steps, so steps 0, 120 and 240 match and 180
  // does not.
  return std::fmod(static_cast<double>(step), steps) == 0;
}

}  // namespace veloria::core
