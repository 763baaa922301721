/*
 * Lays public transport over a grid city: bus loops with stations beside the roads, a subway with
 * its own rail lanes, and a table of travel costs from stations to map zones. Everything is
 * appended to the map in place, while the returned plan repeats the stations, stops, lap times and
 * departures of each subline for whoever makes the vehicles. Ids are derived from record counts
 * and later turned back into indices, so records must be appended, not reordered or removed. The
 * zone costs come last, since they read the finished sublines.
 */
#include "tools/citygen/transit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include <fmt/format.h>

namespace veloria::citygen {
namespace {

using city::map::v2::Map;

constexpr double kStationSize = 12;       // m, side of a station AOI
constexpr double kRailJunctionHalf = 10;  // m, half the length of a rail junction lane
constexpr double kRailDepth = -10;        // m, height of the subway
constexpr double kRailSpeed = 22;         // m/s, limit of the rail lanes
constexpr double kWalkSpeed = 1.1;        // m/s, the router's walking estimate

struct P {
  double x = 0, y = 0;
};

// Geometry of the grid's roads: the reference line of road (r, c, arm)
// starts `half` from its junction and runs along the arm; lanes lie to its
// right.
class RoadFrame {
 public:
  // Arms 0 to 3 point east, north, west and south. A road going north from junction (0, 0) with
  // half = 20 starts at (0, 20), and At(50, 10) on it is (10, 70).
  RoadFrame(const GridLayout& layout, int r, int c, int arm) {
    static constexpr int kDx[4] = {1, 0, -1, 0};
    static constexpr int kDy[4] = {0, 1, 0, -1};
    ux_ = kDx[arm];
    uy_ = kDy[arm];
    x0_ = c * layout.block + ux_ * layout.half;
    y0_ = r * layout.block + uy_ * layout.half;
  }
  // The point `s` along the road and `offset` to its right.
  P At(double s, double offset) const {
    return {x0_ + ux_ * s + uy_ * offset, y0_ + uy_ * s - ux_ * offset};
  }
  P Along() const { return {double(ux_), double(uy_)}; }
  P Right() const { return {double(uy_), double(-ux_)}; }

 private:
  int ux_ = 0, uy_ = 0;
  double x0_ = 0, y0_ = 0;
};

void AddNode(city::map::v2::Polyline* line, P p, double z = 0) {
  city::geo::v2::XYPosition* node = line->add_nodes();
  node->set_x(p.x);
  node->set_y(p.y);
  if (z != 0) node->set_z(z);
}

void SetXY(city::geo::v2::XYPosition* xy, P p) {
  xy->set_x(p.x);
  xy->set_y(p.y);
}

// A rectangle as a closed ring: `a` and `b` span one side, `depth` along `n`.
void AddRing(city::map::v2::Aoi* aoi, P a, P b, P n, double depth) {
  const P corners[5] = {a, b, {b.x + n.x * depth, b.y + n.y * depth},
                        {a.x + n.x * depth, a.y + n.y * depth}, a};
  for (P p : corners) SetXY(aoi->add_positions(), p);
  const double width = std::hypot(b.x - a.x, b.y - a.y);
  aoi->set_area(width * depth);
}

class TransitBuilder {
 public:
  TransitBuilder(const TransitOptions& o, const GridLayout& layout, Map* map)
      : o_(o), g_(layout), map_(map) {}

  // To be called once, as the plan is moved out. Both kinds of line need two rows and two columns:
  // the bus loops run round a rectangle of junctions, and the subway needs a row to the north of
  // its own.
  TransitPlan Build() {
    if (o_.bus_line_spacing > 0 && g_.rows >= 2 && g_.cols >= 2) BusLines();
    if (o_.subway && g_.rows >= 2 && g_.cols >= 2) SubwayLine();
    ZoneCosts();
    return std::move(plan_);
  }

 private:
  struct Step {
    int r, c, arm;
  };

  // A new AOI with the next id (AOI ids follow the record order).
  city::map::v2::Aoi* AddAoi() {
    city::map::v2::Aoi* aoi = map_->add_aois();
    aoi->set_id(kAoiIdBase + map_->aois_size() - 1);
    return aoi;
  }

  // The roads around the rectangle of junctions (r0, c0)-(r1, c1), starting
  // at its south-west corner: counter-clockwise (east first) or clockwise
  // (north first).
  std::vector<Step> Loop(int r0, int c0, int r1, int c1, bool counter_clockwise) const {
    std::vector<Step> steps;
    int r = r0, c = c0;
    auto go = [&](int arm, int count) {
      static constexpr int kDc[4] = {1, 0, -1, 0};
      static constexpr int kDr[4] = {0, 1, 0, -1};
      for (int i = 0; i < count; ++i) {
        steps.push_back({r, c, arm});
        r += kDr[arm];
        c += kDc[arm];
      }
    };
    if (counter_clockwise) {
      go(0, c1 - c0), go(1, r1 - r0), go(2, c1 - c0), go(3, r1 - r0);
    } else {
      go(1, r1 - r0), go(0, c1 - c0), go(3, r1 - r0), go(2, c1 - c0);
    }
    return steps;
  }

  // The bus station beside road (r, c, arm), made on first use.
  int32_t BusStation(const Step& step) {
    const GridRoad& road = g_.Road(step.r, step.c, step.arm);
    // Keyed by road, so that sublines running over the same road share one station. The 0 is a
    // placeholder until the new AOI's id is stored below.
    auto [it, added] = bus_stations_.try_emplace(road.id, 0);
    if (!added) return it->second;
    const RoadFrame frame(g_, step.r, step.c, step.arm);
    // BusSubline records the same lane and distance for the buses' stops, so the two must change
    // together.
    const double s = road.length * 0.25;
    city::map::v2::Aoi* aoi = AddAoi();
    aoi->set_name(fmt::format("bus station {}", plan_.bus_stations.size()));
    aoi->set_type(city::map::v2::AOI_TYPE_BUS_STATION);
    aoi->set_urban_land_use("S");
    const double edge = g_.sidewalk_offset + 2;
    const P gate = frame.At(s, edge);
    AddRing(aoi, frame.At(s - kStationSize / 2, edge), frame.At(s + kStationSize / 2, edge),
            frame.Right(), kStationSize);
    city::geo::v2::LanePosition* driving = aoi->add_driving_positions();
    driving->set_lane_id(road.driving.back());
    driving->set_s(s);
    SetXY(aoi->add_driving_gates(), gate);
    if (road.sidewalk >= 0) {
      city::geo::v2::LanePosition* walking = aoi->add_walking_positions();
      walking->set_lane_id(road.sidewalk);
      walking->set_s(s);
      SetXY(aoi->add_walking_gates(), gate);
    }
    it->second = aoi->id();
    plan_.bus_stations.push_back(aoi->id());
    return aoi->id();
  }

  // The end is excluded: 21600 to 22800 with a headway of 600 gives 21600 and 22200. The headway
  // must be positive, or the loop does not end.
  std::vector<double> Departures(double headway) const {
    std::vector<double> times;
    for (double t = o_.service_start; t < o_.service_end; t += headway) times.push_back(t);
    return times;
  }

  void BusSubline(const std::string& line_name, const std::vector<Step>& steps, bool ccw) {
    TransitLine line;
    line.type = city::map::v2::SUBLINE_TYPE_BUS;
    for (size_t i = 0; i < steps.size(); ++i) {
      line.roads.push_back(g_.Road(steps[i].r, steps[i].c, steps[i].arm).id);
      if (i % std::max(1, o_.bus_station_every) == 0) {
        line.stations.push_back(BusStation(steps[i]));
        line.station_road.push_back(i);
        const GridRoad& road = g_.Road(steps[i].r, steps[i].c, steps[i].arm);
        line.stop_lanes.push_back(road.driving.back());
        line.stop_s.push_back(road.length * 0.25);
      }
    }
    // A subline needs a connection between two stations: a loop of 4 roads with a station every 4
    // has just one and is left out of the plan.
    if (line.stations.size() < 2) return;
    city::map::v2::PublicTransportSubline* subline = map_->add_sublines();
    // The count after adding, so a subline's id is its index plus one, unlike lane ids, which
    // equal the index.
    line.subline_id = static_cast<int32_t>(map_->sublines_size());
    subline->set_id(line.subline_id);
    subline->set_name(fmt::format("{} {}", line_name, ccw ? "counter-clockwise" : "clockwise"));
    subline->set_parent_name(line_name);
    subline->set_type(line.type);
    for (int32_t station : line.stations) subline->add_aoi_ids(station);
    // m stations give m - 1 connections and offsets; the way from the last station back to the
    // first is not listed. Both end roads belong to a connection: stations on roads 0 and 2 list
    // roads 0, 1 and 2, yet count as 2 blocks of distance.
    for (size_t k = 0; k + 1 < line.stations.size(); ++k) {
      city::map::v2::RoadIds* roads = subline->add_station_connection_road_ids();
      for (size_t i = line.station_road[k]; i <= line.station_road[k + 1]; ++i)
        roads->add_road_ids(line.roads[i]);
      const double distance = double(line.station_road[k + 1] - line.station_road[k]) * g_.block;
      subline->mutable_schedules()->add_offset_times(distance / o_.bus_speed + o_.dwell);
    }
    // Covers the closing stretch too, unlike the offsets: 8 roads with blocks of 300 m at 10 m/s
    // and 4 dwells of 30 s make 240 + 120 = 360 s. MakePopulation sizes the fleet and counts laps
    // by it.
    line.lap_time = double(line.roads.size()) * g_.block / o_.bus_speed +
                    double(line.stations.size()) * o_.dwell;
    line.departures = Departures(o_.bus_headway);
    for (double t : line.departures) subline->mutable_schedules()->add_departure_times(t);
    plan_.lines.push_back(std::move(line));
  }

  // Each line circles two neighbouring rows, or columns, as two sublines under one name. With 5
  // rows, 5 columns and a spacing of 2, rows 0-1 and 2-3 and the same columns give 4 lines and 8
  // sublines. Build checks that the spacing is positive; the loops would not end otherwise.
  void BusLines() {
    const int spacing = o_.bus_line_spacing;
    int number = 0;
    for (int r = 0; r + 1 < g_.rows; r += spacing) {
      const std::string name = fmt::format("bus {}", ++number);
      BusSubline(name, Loop(r, 0, r + 1, g_.cols - 1, true), true);
      BusSubline(name, Loop(r, 0, r + 1, g_.cols - 1, false), false);
    }
    for (int c = 0; c + 1 < g_.cols; c += spacing) {
      const std::string name = fmt::format("bus {}", ++number);
      BusSubline(name, Loop(0, c, g_.rows - 1, c + 1, true), true);
      BusSubline(name, Loop(0, c, g_.rows - 1, c + 1, false), false);
    }
  }

  // A single-lane rail road from `a` to `b`.
  int32_t RailLane(P a, P b, int32_t parent) {
    city::map::v2::Lane* lane = map_->add_lanes();
    lane->set_id(map_->lanes_size() - 1);
    lane->set_type(city::map::v2::LANE_TYPE_RAIL_TRANSIT);
    lane->set_turn(city::map::v2::LANE_TURN_STRAIGHT);
    lane->set_max_speed(kRailSpeed);
    lane->set_width(3);
    lane->set_parent_id(parent);
    AddNode(lane->mutable_center_line(), a, kRailDepth);
    AddNode(lane->mutable_center_line(), b, kRailDepth);
    lane->set_length(std::hypot(b.x - a.x, b.y - a.y));
    return lane->id();
  }

  void Link(int32_t from, int32_t to) {
    city::map::v2::LaneConnection* succ = map_->mutable_lanes(from)->add_successors();
    succ->set_id(to);
    succ->set_type(city::map::v2::LANE_CONNECTION_TYPE_HEAD);
    city::map::v2::LaneConnection* pred = map_->mutable_lanes(to)->add_predecessors();
    pred->set_id(from);
    pred->set_type(city::map::v2::LANE_CONNECTION_TYPE_TAIL);
  }

  void SubwayLine() {
    // The lower middle row, so that row rm + 1 exists: 2 rows give 0, 5 rows give 2.
    const int rm = (g_.rows - 1) / 2;
    const double y = rm * g_.block + 0.65 * g_.block;
    const int every = g_.cols <= 4 ? 1 : 2;
    std::vector<int> columns;
    for (int c = 0; c < g_.cols; c += every) columns.push_back(c);
    if (columns.size() < 2) return;
    const double edge = g_.sidewalk_offset + 2;
    std::vector<P> stops;
    std::vector<int32_t> stations;
    for (int c : columns) {
      const GridRoad& road = g_.Road(rm, c, 1);  // north from (rm, c)
      // Turns the map's y into a distance along the road, which starts `half` north of the
      // junction: with blocks of 300 m and half = 20 it is 195 - 20 = 175.
      const double s = y - (rm * g_.block + g_.half);
      const P gate{c * g_.block + edge, y};
      city::map::v2::Aoi* aoi = AddAoi();
      aoi->set_name(fmt::format("subway station {}", stations.size()));
      aoi->set_type(city::map::v2::AOI_TYPE_BUS_STATION);
      aoi->set_urban_land_use("S");
      AddRing(aoi, {gate.x, y - kStationSize / 2}, {gate.x, y + kStationSize / 2}, {1, 0},
              kStationSize * 2);
      if (road.sidewalk >= 0) {
        city::geo::v2::LanePosition* walking = aoi->add_walking_positions();
        walking->set_lane_id(road.sidewalk);
        walking->set_s(s);
        SetXY(aoi->add_walking_gates(), gate);
      }
      stations.push_back(aoi->id());
      stops.push_back({gate.x + kStationSize, y});
      plan_.subway_stations.push_back(aoi->id());
    }
    // Both directions use the same stations, with tracks 2 m to either side of the line through
    // the stops. Stations and stops are reversed together, as they are matched by index.
    SubwaySubline(stations, stops, y - 2, "eastbound");
    std::reverse(stations.begin(), stations.end());
    std::reverse(stops.begin(), stops.end());
    SubwaySubline(stations, stops, y + 2, "westbound");
  }

  // Lays m - 1 roads joined by m - 2 junctions. Expects at least two stops, in travel order along
  // x; `sign` is 1 going east and -1 going west, so the same formulas serve both.
  void SubwaySubline(const std::vector<int32_t>& stations, const std::vector<P>& stops, double y,
                     const char* direction) {
    const size_t m = stations.size();
    const double sign = stops.back().x > stops.front().x ? 1 : -1;
    TransitLine line;
    line.type = city::map::v2::SUBLINE_TYPE_SUBWAY;
    line.stations = stations;
    std::vector<int32_t> road_ids, lanes;
    for (size_t k = 0; k + 1 < m; ++k) {
      // The road's id is worked out before the road exists, since the lane needs it as its parent;
      // no other road may be added in between.
      const int32_t road_id = kRoadIdBase + map_->roads_size();
      // Inner ends are cut by 10 m to make room for the junction lanes: stops at 0, 600 and 1200
      // give roads 0-590 and 610-1200, with a junction lane 590-610 between them.
      const double from = stops[k].x + (k == 0 ? 0 : sign * kRailJunctionHalf);
      const double to = stops[k + 1].x - (k + 2 == m ? 0 : sign * kRailJunctionHalf);
      const int32_t lane = RailLane({from, y}, {to, y}, road_id);
      city::map::v2::Road* road = map_->add_roads();
      road->set_id(road_id);
      road->set_name(fmt::format("subway {} {}", direction, k));
      road->add_lane_ids(lane);
      road_ids.push_back(road_id);
      lanes.push_back(lane);
    }
    // A rail junction at every station the train passes through.
    for (size_t k = 1; k + 1 < m; ++k) {
      // Leaves one id for each junction of the grid, then counts on over both directions, so that
      // the two sublines get different junction ids.
      const int32_t junction_id = kJunctionIdBase + g_.rows * g_.cols + next_rail_junction_++;
      const int32_t lane =
          RailLane({stops[k].x - sign * kRailJunctionHalf, y},
                   {stops[k].x + sign * kRailJunctionHalf, y}, junction_id);
      Link(lanes[k - 1], lane);
      Link(lane, lanes[k]);
      city::map::v2::Junction* junction = map_->add_junctions();
      junction->set_id(junction_id);
      junction->add_lane_ids(lane);
    }
    city::map::v2::PublicTransportSubline* subline = map_->add_sublines();
    line.subline_id = static_cast<int32_t>(map_->sublines_size());
    subline->set_id(line.subline_id);
    subline->set_name(fmt::format("subway {}", direction));
    subline->set_parent_name("subway");
    subline->set_type(line.type);
    double run = 0;
    for (size_t k = 0; k < m; ++k) {
      subline->add_aoi_ids(stations[k]);
      // The station's stop: the start of the segment that leaves it, or the
      // end of the last one.
      const int32_t lane = k + 1 < m ? lanes[k] : lanes.back();
      // For stops at 0, 600 and 1200 going east, the middle station's stop is thus at x = 610,
      // just past the junction lane.
      const double s = k + 1 < m ? 0 : map_->lanes(lane).length();
      city::geo::v2::LanePosition* driving =
          map_->mutable_aois(stations[k] - kAoiIdBase)->add_driving_positions();
      driving->set_lane_id(lane);
      driving->set_s(s);
      line.stop_lanes.push_back(lane);
      line.stop_s.push_back(s);
      if (k + 1 < m) {
        subline->add_station_connection_road_ids()->add_road_ids(road_ids[k]);
        const double offset = std::abs(stops[k + 1].x - stops[k].x) / o_.subway_speed;
        subline->mutable_schedules()->add_offset_times(offset);
        run += offset;
      }
    }
    line.roads = road_ids;
    // One way, unlike a bus lap. A run of 300 s with 5 dwells of 30 s makes 450 s, so departures
    // are then at least 510 s apart.
    line.lap_time = run + double(m) * o_.dwell;
    // One train serves a subline and takes its departures one run at a time.
    line.departures = Departures(std::max(o_.subway_headway, line.lap_time + 60));
    for (double t : line.departures) subline->mutable_schedules()->add_departure_times(t);
    plan_.lines.push_back(std::move(line));
  }

  // The zone grid in the header and, for every subline, the estimated time
  // from each of its stations to each zone: ride on to the best station, then
  // walk.
  void ZoneCosts() {
    const city::map::v2::Header& header = map_->header();
    const double width = header.east() - header.west();
    const double height = header.north() - header.south();
    // Zones are at least two blocks wide and number about 15 a side at most; the 1.0 keeps the
    // step positive. A width of 3000 m with blocks of 300 m gives a step of 600 m and nx = 5.
    const double step = std::max({2 * g_.block, width / 15, height / 15, 1.0});
    map_->mutable_header()->set_taz_x_step(step);
    map_->mutable_header()->set_taz_y_step(step);
    const int nx = static_cast<int>(std::ceil(width / step));
    const int ny = static_cast<int>(std::ceil(height / step));
    for (int i = 0; i < map_->sublines_size(); ++i) {
      city::map::v2::PublicTransportSubline* subline = map_->mutable_sublines(i);
      const int m = subline->aoi_ids_size();
      std::vector<P> centres;
      for (int32_t id : subline->aoi_ids()) centres.push_back(Centre(map_->aois(id - kAoiIdBase)));
      // Filled from the last station backwards; infinity makes that station's cost the plain walk.
      // At each earlier one it is the smaller of walking from there and riding to the next, whose
      // costs are still in `best`: a walk of 900 s against a ride of 120 s and 300 s from there
      // gives 420.
      std::vector<double> best(size_t(nx) * ny, std::numeric_limits<double>::infinity());
      std::vector<std::vector<double>> per_station(m);
      for (int k = m - 1; k >= 0; --k) {
        const double ride = k + 1 < m ? subline->schedules().offset_times(k) + o_.dwell : 0;
        for (int zx = 0; zx < nx; ++zx) {
          for (int zy = 0; zy < ny; ++zy) {
            const P z{header.west() + (zx + 0.5) * step, header.south() + (zy + 0.5) * step};
            const double walk = std::hypot(z.x - centres[k].x, z.y - centres[k].y) / kWalkSpeed;
            double& b = best[size_t(zx) * ny + zy];
            b = std::min(walk, b + ride);
          }
        }
        per_station[k] = best;
      }
      for (int k = 0; k < m; ++k) {
        for (int zx = 0; zx < nx; ++zx) {
          for (int zy = 0; zy < ny; ++zy) {
            city::map::v2::HeuristicTAZCost* cost = subline->add_taz_costs();
            cost->set_taz_x_id(zx);
            cost->set_taz_y_id(zy);
            cost->set_aoi_id(subline->aoi_ids(k));
            cost->set_cost(std::round(per_station[k][size_t(zx) * ny + zy]));
          }
        }
      }
    }
  }

  // The mean of the corners without the closing repeat: 4 of the 5 positions that AddRing writes.
  // Needs at least one position.
  static P Centre(const city::map::v2::Aoi& aoi) {
    P sum;
    const int n = std::max(1, aoi.positions_size() - 1);
    for (int i = 0; i < n; ++i) {
      sum.x += aoi.positions(i).x();
      sum.y += aoi.positions(i).y();
    }
    return {sum.x / n, sum.y / n};
  }

  const TransitOptions& o_;
  const GridLayout& g_;
  Map* map_;
  TransitPlan plan_;
  std::map<int32_t, int32_t> bus_stations_;  // road id -> station AOI
  int next_rail_junction_ = 0;
};

}  // namespace

// The layout must describe this same map, as roads and lanes are looked up through it.
TransitPlan AddTransit(const TransitOptions& options, const GridLayout& layout,
                       city::map::v2::Map* map) {
  return TransitBuilder(options, layout, map).Build();
}

}  // namespace veloria::citygen
