#ifndef VELORIA_ROUTING_TRANSIT_H_
#define VELORIA_ROUTING_TRANSIT_H_

// The public-transport tables of the router: the grid of traffic analysis
// zones, each station's zone-cost entries (how long the sublines through it
// take to reach each zone, from the map's zone-cost records), the sublines
// with their station order, and the station nodes of the station graph.
// Built once with the router; searches only read them.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "geometry/point.h"
#include "routing/router.h"

namespace veloria::routing {

inline constexpr double kStationTransferPenalty = 1500;
inline constexpr double kStationPassByTime = 15;
inline constexpr double kWalkTransferPenalty = 300;
inline constexpr int32_t kTransferSublineId = 2147483647;
inline constexpr size_t kMaxStartStations = 10;
inline constexpr double kMaxWalkingTime = 2100;
inline constexpr double kMaxRideTime = 21600;
inline constexpr double kMaxTransferDistance = 200;
inline constexpr double kZoneRideSpeed = 11.11111111111111;
inline constexpr double kBusTransferRatio = 1.3;
inline constexpr double kArrivalRadii[] = {600, 840, 1080, 1320, 1560, 1800};

struct TazPair {
  int32_t x = 0;
  int32_t y = 0;
  auto operator<=>(const TazPair&) const = default;
};

// One zone-cost entry: a subline reaches the zone from the station in
// `cost` seconds while it runs.
struct TazCost {
  double cost = 0;
  int32_t subline_id = 0;
  double start_time = 0;  // first and last departure of the subline
  double end_time = 0;
  TazPair taz;
  bool InService(double t) const { return start_time <= t && t <= end_time; }
};

struct Router::Transit {
  struct Station {
    std::map<TazPair, std::vector<TazCost>> taz_costs;          // by zone
    std::map<int32_t, std::vector<TazCost>> subline_taz_costs;  // by subline id
    TazPair taz;
    bool is_station = false;
    std::vector<int32_t> subline_ids;  // sublines listing the AOI
    uint32_t in_node = UINT32_MAX;
    uint32_t out_node = UINT32_MAX;
  };
  struct Subline {
    int32_t id = 0;
    city::map::v2::SublineType type = city::map::v2::SUBLINE_TYPE_UNSPECIFIED;
    std::string parent_name;
    std::vector<int32_t> aoi_ids;
    std::vector<double> offsets;
    double first_departure = 0;
    double last_departure = -1;
    std::set<std::pair<int32_t, int32_t>> station_pairs;
    std::unordered_map<int32_t, int> positions;  // station id -> last position in aoi_ids
    int32_t same_line_id = kTransferSublineId;
    std::vector<TazCost> entries;
  };

  bool has_zones = false;
  double x_step = 0, y_step = 0, x_min = 0, y_min = 0;
  std::vector<Station> stations;  // by AOI index
  std::vector<Subline> sublines;
  std::unordered_map<int32_t, uint32_t> subline_index;
  std::map<TazPair, std::vector<int32_t>> zones;  // station ids, ascending
  std::vector<uint32_t> node_aoi;                 // station graph node -> AOI index

  TazPair ZoneOf(const geometry::Point& p) const {
    return {static_cast<int32_t>((p.X - x_min) / x_step),
            static_cast<int32_t>((p.Y - y_min) / y_step)};
  }
  geometry::Point ZoneCentre(TazPair z) const {
    return {x_min + (z.x + 0.5) * x_step, y_min + (z.y + 0.5) * y_step, 0};
  }
  double ZoneDistance(TazPair a, TazPair b) const {
    const double dx = x_step * (a.x - b.x), dy = y_step * (a.y - b.y);
    return std::sqrt(dx * dx + dy * dy);
  }
  const Subline* FindSubline(int32_t id) const {
    auto it = subline_index.find(id);
    return it == subline_index.end() ? nullptr : &sublines[it->second];
  }
};

}  // namespace veloria::routing

#endif  // VELORIA_ROUTING_TRANSIT_H_
