#ifndef VELORIA_TOOLS_CITYGEN_LANE_CROSSING_H_
#define VELORIA_TOOLS_CITYGEN_LANE_CROSSING_H_

// Conflict points of junction lanes, found from their centre lines: where two
// lanes cross, both get an overlap record naming the other and who goes first.
// Shared by the generated cities and the imported ones.

#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "city/map/v2/map.pb.h"

namespace veloria::citygen {

// Crossings this close to either end of a lane are the shared ends of lanes
// that fork or merge, not crossings.
inline constexpr double kCrossingEndTolerance = 0.5;

// `P` is any point with members x and y.
template <typename P>
double PolylineLength(const std::vector<P>& line) {
  double length = 0;
  for (size_t i = 1; i < line.size(); ++i) {
    length += std::hypot(line[i].x - line[i - 1].x, line[i].y - line[i - 1].y);
  }
  return length;
}

// The first crossing of two polylines away from their ends, as the distances
// along each.
template <typename P>
std::optional<std::pair<double, double>> FirstCrossing(const std::vector<P>& a,
                                                       const std::vector<P>& b) {
  const double length_a = PolylineLength(a);
  const double length_b = PolylineLength(b);
  double sa = 0;
  for (size_t i = 1; i < a.size(); ++i) {
    const double rx = a[i].x - a[i - 1].x, ry = a[i].y - a[i - 1].y;
    const double r_length = std::hypot(rx, ry);
    double sb = 0;
    for (size_t j = 1; j < b.size(); ++j) {
      const double sx = b[j].x - b[j - 1].x, sy = b[j].y - b[j - 1].y;
      const double s_length = std::hypot(sx, sy);
      const double denominator = rx * sy - ry * sx;
      if (std::abs(denominator) > 1e-12) {
        const double qx = b[j - 1].x - a[i - 1].x, qy = b[j - 1].y - a[i - 1].y;
        const double t = (qx * sy - qy * sx) / denominator;
        const double v = (qx * ry - qy * rx) / denominator;
        if (t >= 0 && t <= 1 && v >= 0 && v <= 1) {
          const double at = sa + t * r_length;
          const double bt = sb + v * s_length;
          if (at > kCrossingEndTolerance && at < length_a - kCrossingEndTolerance &&
              bt > kCrossingEndTolerance && bt < length_b - kCrossingEndTolerance) {
            return std::pair{at, bt};
          }
        }
      }
      sb += s_length;
    }
    sa += r_length;
  }
  return std::nullopt;
}

// Who goes first where nothing else decides: walkers, then straight, right
// and other movements; the lower id between equals.
inline bool GoesFirstByKind(const city::map::v2::Lane& a, const city::map::v2::Lane& b) {
  auto rank = [](const city::map::v2::Lane& lane) {
    if (lane.type() == city::map::v2::LANE_TYPE_WALKING) return 4;
    switch (lane.turn()) {
      case city::map::v2::LANE_TURN_STRAIGHT: return 3;
      case city::map::v2::LANE_TURN_RIGHT: return 2;
      default: return 1;
    }
  };
  return rank(a) > rank(b) || (rank(a) == rank(b) && a.id() < b.id());
}

// Records the crossing at `a_s` on `a` and `b_s` on `b` on both lanes.
inline void AddCrossing(city::map::v2::Lane& a, double a_s, city::map::v2::Lane& b, double b_s,
                        bool a_first) {
  auto add = [](city::map::v2::Lane& self, double self_s, int32_t other, double other_s,
                bool self_first) {
    city::map::v2::LaneOverlap* overlap = self.add_overlaps();
    overlap->mutable_self()->set_lane_id(self.id());
    overlap->mutable_self()->set_s(self_s);
    overlap->mutable_other()->set_lane_id(other);
    overlap->mutable_other()->set_s(other_s);
    overlap->set_self_first(self_first);
  };
  add(a, a_s, b.id(), b_s, a_first);
  add(b, b_s, a.id(), a_s, !a_first);
}

}  // namespace veloria::citygen

#endif  // VELORIA_TOOLS_CITYGEN_LANE_CROSSING_H_
