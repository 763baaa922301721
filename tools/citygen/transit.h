#ifndef VELORIA_TOOLS_CITYGEN_TRANSIT_H_
#define VELORIA_TOOLS_CITYGEN_TRANSIT_H_

// Public transport for a generated grid: bus lines that loop around bands of
// the grid (one subline each way, stations every few roads on the right-hand
// side of the road) and one subway line under the middle of the city, with
// its own single-lane rail roads between stations and a rail junction at
// every intermediate station. Every subline gets a timetable for the service
// hours and the zone-cost table the public-transport router's heuristic
// reads; the map header gets the zone grid.

#include <cstdint>
#include <vector>

#include "city/map/v2/map.pb.h"
#include "tools/citygen/grid_city.h"

namespace veloria::citygen {

struct TransitOptions {
  int bus_line_spacing = 3;      // grid rows (columns) between bus loops; 0: no buses
  int bus_station_every = 2;     // roads between bus stations
  double bus_headway = 600;      // s between departures of one subline
  double bus_speed = 8;          // m/s, for the timetable
  bool subway = true;            // one subway line (needs at least 2 x 2 junctions)
  double subway_speed = 15;      // m/s
  double subway_headway = 900;   // s; stretched to the run time of the line
  double dwell = 30;             // s at a station
  double service_start = 0;      // s of the day
  double service_end = 86400;
};

// A subline as the population needs it to make its vehicles.
struct TransitLine {
  int32_t subline_id = 0;
  city::map::v2::SublineType type = city::map::v2::SUBLINE_TYPE_UNSPECIFIED;
  std::vector<int32_t> stations;     // AOIs in travel order
  std::vector<int32_t> roads;        // bus: one lap, starting on the first station's road
  std::vector<size_t> station_road;  // bus: index in `roads` of each station's road
  std::vector<int32_t> stop_lanes;   // per station: the lane the vehicle stops on
  std::vector<double> stop_s;        // per station: s on that lane
  std::vector<double> departures;
  double lap_time = 0;               // s for one round (bus) or one run (subway)
};

struct TransitPlan {
  std::vector<TransitLine> lines;
  std::vector<int32_t> bus_stations;
  std::vector<int32_t> subway_stations;
};

// Adds the stations, rail lanes, roads and junctions and the sublines to
// `map`, which must be MakeGridCity's map for `layout`.
TransitPlan AddTransit(const TransitOptions& options, const GridLayout& layout,
                       city::map::v2::Map* map);

}  // namespace veloria::citygen

#endif  // VELORIA_TOOLS_CITYGEN_TRANSIT_H_
