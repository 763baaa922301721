/*
 * Stands in for a map projection by returning coordinates unchanged, and supplies the notice that
 * says so. The projection text is tested for emptiness and then dropped.
 */
#include "core/projector.h"

#include "base/log.h"

namespace veloria::core {
namespace {

const Logger& ProjectorLogger() {
  static const Logger logger("projector");
  return logger;
}

constexpr std::string_view kBanner =
    "====================================\n"
    "WARNING: NO-PROJ Version\n"
    "====================================\n"
    "This is NO-PROJ Version, the projector is disabled, all the coordinates are XY "
    "coordinates, the XY2LngLat and LngLat2XY will return the same value rather than the real "
    "value.\n"
    "\n"
    "Affected functions\n"
    "- All outputs involving latitude and longitude will no longer be correct.\n"
    "- The setting of the microscopic_range will no longer work correctly.\n"
    "====================================\n";

}  // namespace

Projector Projector::New(std::string_view projection) {
  Projector projector;
  if (projection.empty()) {
    // Warned about once per projector; the conversions repeat it at debug rank only, since they
    // may run very often.
    ProjectorLogger().Warn("projector is empty");
    projector.empty_ = true;
  }
  return projector;
}

// The pair is in x, y order, so longitude becomes x and latitude y.
std::pair<double, double> Projector::LngLat2XY(double lng, double lat) const {
  if (empty_) ProjectorLogger().Debug("projector is empty");
  return {lng, lat};
}

std::pair<double, double> Projector::XY2LngLat(double x, double y) const {
  if (empty_) ProjectorLogger().Debug("projector is empty");
  return {x, y};
}

std::string_view NoProjBanner() { return kBanner; }

void PrintNoProjBanner(std::FILE* out) {
  // Written by length, as a string view promises no terminating zero, and flushed so that the
  // notice is not held back in the buffer.
  std::fwrite(kBanner.data(), 1, kBanner.size(), out);
  std::fflush(out);
}

}  // namespace veloria::core
