#ifndef VELORIA_MAP_POI_H_
#define VELORIA_MAP_POI_H_

// A point of interest: a named point inside an AOI.

#include <cstdint>

#include "city/map/v2/map.pb.h"
#include "geometry/point.h"

namespace veloria::map {

class Poi {
 public:
  // `record` must outlive the POI (the map input lives for the run).
  explicit Poi(const city::map::v2::Poi& record);
  Poi(const Poi&) = delete;
  Poi& operator=(const Poi&) = delete;

  int32_t ID() const { return id_; }
  const geometry::Point& XY() const { return xy_; }
  const city::map::v2::Poi& ToBasePb() const { return *base_; }

 private:
  const city::map::v2::Poi* base_;
  int32_t id_;
  geometry::Point xy_;
};

}  // namespace veloria::map

#endif  // VELORIA_MAP_POI_H_
