#ifndef VELORIA_SIM_READINESS_PROBE_H_
#define VELORIA_SIM_READINESS_PROBE_H_

// Waits for an HTTP server to answer before talking RPC to it: any HTTP
// answer, whatever its status, counts as ready.

#include <chrono>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/result.h"

namespace veloria::sim {

struct ProbeOptions {
  int tries = 5;
  std::chrono::milliseconds timeout{3000};  // per request
  std::chrono::milliseconds pause{3000};    // after each failed try
};

// One GET of `url`; the error says why no answer came.
Result<void> HttpGetOnce(std::string_view url, std::chrono::milliseconds timeout);

// GETs `url` until it answers; after `tries` failures the error reads
// "server `<url>` did not become ready after <tries> retries". Each failed
// try is logged at warning rank with `logger` when given.
Result<void> WaitUntilReady(std::string_view url, const ProbeOptions& options = {},
                            const Logger* logger = nullptr);

}  // namespace veloria::sim

#endif  // VELORIA_SIM_READINESS_PROBE_H_
