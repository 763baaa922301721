#ifndef VELORIA_SIM_HEARTBEAT_H_
#define VELORIA_SIM_HEARTBEAT_H_

// The periodic progress line of the step loop:
//   DAY 0 STEP: 100(0:1:40.00) <persons> <lanes> CPU: 97.31 MEM: 52.10MB

#include <cstdint>
#include <string>
#include <string_view>

#include "base/proc_stats.h"

namespace veloria::sim {

// `t` is split into whole hours, whole minutes of the rest and the seconds
// left; a value that could not be measured prints as "NaN".
std::string HeartbeatLine(int32_t day, int32_t step, double t, std::string_view persons,
                          std::string_view lanes, const CpuAndMem& usage);

}  // namespace veloria::sim

#endif  // VELORIA_SIM_HEARTBEAT_H_
