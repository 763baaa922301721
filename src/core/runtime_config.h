#ifndef VELORIA_CORE_RUNTIME_CONFIG_H_
#define VELORIA_CORE_RUNTIME_CONFIG_H_

// `RuntimeConfig` is the checked configuration every part of the simulation
// reads: the document with its defaults filled in and its geographic ranges
// converted to map coordinates. It is built once by `NewRuntimeConfig` and
// never changes afterwards, so any thread may read it.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/result.h"
#include "core/config.h"
#include "core/projector.h"
#include "geometry/point.h"

namespace veloria::core {

struct RuntimeConfig {
  // The whole document, with `control.day` (1) and
  // `control.lane_change_model` ("mobil") filled in when absent.
  Config All;
  // A copy of `All.control`, the section the simulation reads.
  ControlConfig C;
  // Minimum corner, then maximum corner; z 0.
  std::optional<geometry::BBox> MicroscopicRange;
  std::vector<geometry::BBox> NoSignalRanges;

  // Strictly inside on both axes; false without a microscopic range.
  bool InMicroscopicRange(const geometry::Point& p) const;
  // Inside or on the border of some no-signal range.
  bool InNoSignalRanges(const geometry::Point& p) const;

  // begin_time <= t <= end_time of the section; false when it is absent.
  bool CheckInMicroTime(double t) const;
  bool CheckInLaneStatisticTime(double t) const;
  bool CheckInRoadStatisticTime(double t) const;
  // Whether `step` is a multiple of the whole number of steps of length `dt`
  // in the road statistics interval; false when road statistics are absent.
  bool CheckIsRoadStatisticInterval(int32_t step, double dt) const;
};

// Fills the defaults, converts the ranges and checks the combinations of
// `config`. The error is the message to stop the process with.
Result<RuntimeConfig> NewRuntimeConfig(const Projector& projector, const Config& config);

}  // namespace veloria::core

#endif  // VELORIA_CORE_RUNTIME_CONFIG_H_
