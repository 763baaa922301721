#ifndef VELORIA_CORE_PROJECTOR_H_
#define VELORIA_CORE_PROJECTOR_H_

// `Projector` converts between longitude/latitude and map x/y. No projection
// is built into this system: both conversions hand back their inputs, so map
// coordinates are the same numbers as longitude and latitude everywhere. The
// projection text of the map is kept only to know whether there was one.

#include <cstdio>
#include <string_view>
#include <utility>

namespace veloria::core {

class Projector {
 public:
  // An empty `projection` is logged as a warning and marks the projector empty.
  static Projector New(std::string_view projection);

  // (x, y) of (lng, lat); unchanged.
  std::pair<double, double> LngLat2XY(double lng, double lat) const;
  // (lng, lat) of (x, y); unchanged.
  std::pair<double, double> XY2LngLat(double x, double y) const;
  void Close() {}

  bool empty() const { return empty_; }

 private:
  bool empty_ = false;
};

// The notice printed at start-up that coordinates are not projected, each line
// ending with a line feed.
std::string_view NoProjBanner();
void PrintNoProjBanner(std::FILE* out);

}  // namespace veloria::core

#endif  // VELORIA_CORE_PROJECTOR_H_
