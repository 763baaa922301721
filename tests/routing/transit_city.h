#ifndef VELORIA_TESTS_ROUTING_TRANSIT_CITY_H_
#define VELORIA_TESTS_ROUTING_TRANSIT_CITY_H_

// A grid city with public transport for the routing tests and benchmark:
// the generated grid (one AOI beside every road) with a zone grid in its
// header and sublines whose stations are those AOIs. A line is given as a
// walk over junctions; its stations are the AOIs beside the roads walked,
// and its zone costs say how long it takes from each station to the zone of
// every later station.

#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "city/map/v2/map.pb.h"
#include "tools/citygen/grid_city.h"

namespace veloria::routing::testing {

class TransitCity {
 public:
  TransitCity(int rows, int cols, double zone_step = 400, double block = 200) {
    citygen::GridCityOptions options;
    options.rows = rows;
    options.cols = cols;
    options.block = block;
    block_ = options.block;
    map_ = citygen::MakeGridCity(options);
    map_.mutable_header()->set_taz_x_step(zone_step);
    map_.mutable_header()->set_taz_y_step(zone_step);
    zone_step_ = zone_step;
    for (const auto& lane : map_.lanes()) lanes_[lane.id()] = &lane;
  }
  TransitCity(const TransitCity&) = delete;  // lanes_ points into map_
  TransitCity& operator=(const TransitCity&) = delete;

  // The AOI beside the road from junction (r0, c0) to its neighbour (r1, c1).
  int32_t StationBeside(int r0, int c0, int r1, int c1) const {
    const double mx = (c0 + c1) * block_ / 2, my = (r0 + r1) * block_ / 2;
    const double dx = c1 - c0, dy = r1 - r0;
    for (const auto& aoi : map_.aois()) {
      const auto& lane = *lanes_.at(aoi.driving_positions(0).lane_id());
      const auto& a = lane.center_line().nodes(0);
      const auto& b = lane.center_line().nodes(lane.center_line().nodes_size() - 1);
      const double ux = b.x() - a.x(), uy = b.y() - a.y();
      const double cx = (a.x() + b.x()) / 2, cy = (a.y() + b.y()) / 2;
      if (ux * dx + uy * dy > 0 && std::hypot(cx - mx, cy - my) < 30) return aoi.id();
    }
    return -1;
  }

  // Stations beside the roads of a walk over junctions.
  std::vector<int32_t> StationsAlong(const std::vector<std::pair<int, int>>& junctions) const {
    std::vector<int32_t> stations;
    for (size_t i = 1; i < junctions.size(); ++i) {
      stations.push_back(StationBeside(junctions[i - 1].first, junctions[i - 1].second,
                                       junctions[i].first, junctions[i].second));
    }
    return stations;
  }

  city::map::v2::PublicTransportSubline& AddLine(int32_t id, const std::string& parent,
                                                 city::map::v2::SublineType type,
                                                 const std::vector<int32_t>& stations,
                                                 double offset, double first = 6 * 3600,
                                                 double last = 22 * 3600) {
    auto* s = map_.add_sublines();
    s->set_id(id);
    s->set_name(parent + std::to_string(id));
    s->set_parent_name(parent);
    s->set_type(type);
    for (int32_t station : stations) s->add_aoi_ids(station);
    for (size_t i = 0; i + 1 < stations.size(); ++i) {
      s->mutable_schedules()->add_offset_times(offset);
      s->add_station_connection_road_ids();
    }
    for (double t = first; t <= last; t += 600) s->mutable_schedules()->add_departure_times(t);
    // From each station, the time to the zone of every later station.
    for (size_t k = 0; k < stations.size(); ++k) {
      std::map<std::pair<int, int>, double> zones;
      double cost = 0;
      for (size_t m = k + 1; m < stations.size(); ++m) {
        cost += 15 + offset;
        const auto zone = ZoneOf(stations[m]);
        if (!zones.contains(zone)) zones[zone] = cost;
      }
      for (const auto& [zone, c] : zones) {
        auto* record = s->add_taz_costs();
        record->set_taz_x_id(zone.first);
        record->set_taz_y_id(zone.second);
        record->set_aoi_id(stations[k]);
        record->set_cost(c);
      }
    }
    return *s;
  }

  std::pair<int, int> ZoneOf(int32_t aoi_id) const {
    for (const auto& aoi : map_.aois()) {
      if (aoi.id() != aoi_id) continue;
      double x = 0, y = 0;
      for (const auto& p : aoi.positions()) {
        x += p.x();
        y += p.y();
      }
      x /= aoi.positions_size();
      y /= aoi.positions_size();
      return {static_cast<int>((x - map_.header().west()) / zone_step_),
              static_cast<int>((y - map_.header().south()) / zone_step_)};
    }
    return {-1, -1};
  }

  city::map::v2::Map& map() { return map_; }

 private:
  city::map::v2::Map map_;
  double block_ = 200;
  double zone_step_ = 400;
  std::map<int32_t, const city::map::v2::Lane*> lanes_;  // into map_
};

}  // namespace veloria::routing::testing

#endif  // VELORIA_TESTS_ROUTING_TRANSIT_CITY_H_
