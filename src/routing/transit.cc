// Public-transport routing: the station graph, and trips made of a walk to
// a station, rides with transfers, and a walk from the last station.

#include "routing/transit.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <shared_mutex>

#include "base/log.h"
#include "routing/router_records.h"

namespace veloria::routing {
namespace {

using city::map::v2::SublineType;

// A function-local static is initialised on first use, and the language makes that safe when
// several searches log at once.
const Logger& Log() {
  static const Logger logger("routing");
  return logger;
}

// The least cost among the entries in service at `t`, or +inf.
double LeastInService(const std::vector<TazCost>& entries, double t) {
  // An empty list, or one with no entry in service, leaves kInf, which callers read as no
  // estimate.
  double best = kInf;
  for (const TazCost& e : entries) {
    if (e.InService(t)) best = std::min(best, e.cost);
  }
  return best;
}

// An empty list admits no line type at all.
bool Admitted(std::span<const SublineType> types, SublineType type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

}  // namespace

// Works in two passes over the sublines, then builds the graph. The first pass checks and stores
// every line; the second needs them all present to find lines with the same parent name.
// t.stations runs parallel to aois_, and t.sublines to map.sublines(), so an index from one is
// valid in the other. An error return leaves transit_ partly filled.
Result<void> Router::BuildTransit(const city::map::v2::Map& map) {
  transit_ = std::make_unique<Transit>();
  Transit& t = *transit_;
  const auto& header = map.header();
  // Both steps must be present and positive. Zones are computed only where this flag holds:
  // SearchBus refuses to go on without it, and a line with zone costs is an error without it.
  t.has_zones = header.has_taz_x_step() && header.has_taz_y_step() && header.taz_x_step() > 0 &&
                header.taz_y_step() > 0;
  t.x_step = header.taz_x_step();
  t.y_step = header.taz_y_step();
  t.x_min = header.west();
  t.y_min = header.south();
  t.stations.resize(aois_.size());
  if (t.has_zones) {
    for (size_t i = 0; i < aois_.size(); ++i) t.stations[i].taz = t.ZoneOf(aois_[i].center);
  }

  // Gives -1 for an unknown id. The result is used as an index without a test only for stops and
  // zone-cost AOIs that were checked earlier.
  auto aoi_of = [&](int32_t id) -> int64_t {
    auto it = aoi_index_.find(id);
    return it == aoi_index_.end() ? -1 : static_cast<int64_t>(it->second);
  };
  for (const auto& record : map.sublines()) {
    Transit::Subline s;
    s.id = record.id();
    s.type = record.type();
    s.parent_name = record.parent_name();
    s.aoi_ids.assign(record.aoi_ids().begin(), record.aoi_ids().end());
    s.offsets.assign(record.schedules().offset_times().begin(),
                     record.schedules().offset_times().end());
    const auto& departures = record.schedules().departure_times();
    if (!departures.empty()) {
      s.first_departure = *std::min_element(departures.begin(), departures.end());
      s.last_departure = *std::max_element(departures.begin(), departures.end());
    }
    // Leg k runs from stop k to stop k + 1 and reads offsets[k], so n stops need at least n - 1
    // offsets. Four stops with three offsets pass (3 + 1 < 4 is false), with two they fail. Extra
    // offsets are accepted and stay unread.
    if (s.aoi_ids.size() > 1 && s.offsets.size() + 1 < s.aoi_ids.size()) {
      return Error{fmt::format("subline {} has {} stations but only {} offset times", s.id,
                               s.aoi_ids.size(), s.offsets.size())};
    }
    // Checking every stop here lets the later passes index t.stations by aoi_of without testing
    // for -1.
    for (int32_t id : s.aoi_ids) {
      if (aoi_of(id) < 0) {
        return Error{
            fmt::format("subline {} stops at AOI {}, which the map does not have", s.id, id)};
      }
    }
    if (record.taz_costs_size() > 0 && !t.has_zones) {
      return Error{
          fmt::format("subline {} has zone costs, but the map header sets no zone grid "
                      "(taz_x_step and taz_y_step)",
                      s.id)};
    }
    // The index is taken before the push below, so it is the position the line is about to get.
    if (!t.subline_index.emplace(s.id, t.sublines.size()).second) {
      return Error{fmt::format("subline id {} appears twice in the map", s.id)};
    }
    t.sublines.push_back(std::move(s));
  }

  // Zone-cost entries, stations and zones.
  for (int i = 0; i < map.sublines_size(); ++i) {
    const auto& record = map.sublines(i);
    Transit::Subline& s = t.sublines[i];
    for (const auto& c : record.taz_costs()) {
      const int64_t aoi = aoi_of(c.aoi_id());
      if (aoi < 0) {
        return Error{
            fmt::format("subline {} has a zone cost for AOI {}, which the map does not "
                        "have",
                        s.id, c.aoi_id())};
      }
      // Each entry carries the line's first and last departure, so a search can test its service
      // hours without looking up the subline.
      const TazCost entry{
          c.cost(), s.id, s.first_departure, s.last_departure, {c.taz_x_id(), c.taz_y_id()}};
      // Keyed by the destination zone, so a search can go straight from a station to its costs
      // toward the end zone.
      t.stations[aoi].taz_costs[entry.taz].push_back(entry);
      s.entries.push_back(entry);
    }
    for (int32_t id : s.aoi_ids) t.stations[aoi_of(id)].subline_ids.push_back(s.id);
    // A second loop over the same records, because the copy below needs s.entries complete. Entry
    // k of s.entries is record k, since the loop above pushes one for each.
    for (int k = 0; k < record.taz_costs_size(); ++k) {
      const int64_t aoi = aoi_of(record.taz_costs(k).aoi_id());
      Transit::Station& station = t.stations[aoi];
      station.is_station = true;
      // The first other line with the same parent name becomes the sibling that SearchRides tries
      // when a ride runs against its line's direction. kTransferSublineId stands for having none.
      s.same_line_id = kTransferSublineId;
      for (const auto& other : t.sublines) {
        if (other.id != s.id && other.parent_name == s.parent_name) {
          s.same_line_id = other.id;
          break;
        }
      }
      t.zones[t.ZoneOf(aois_[aoi].center)].push_back(aois_[aoi].id);
      // Copies the entries from k to the end: of five entries, k = 2 keeps 2, 3 and 4. A later
      // record for the same AOI replaces the list with its shorter tail.
      station.subline_taz_costs[s.id].assign(s.entries.begin() + k, s.entries.end());
    }
  }
  for (auto& [zone, ids] : t.zones) {
    // A station is pushed once per zone cost, so {7, 5, 7} must become {5, 7}. Sorting comes first
    // because unique drops only neighbouring duplicates; a repeated id would later give the
    // station a walking transfer to itself.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  }

  // The station graph: every AOI that a subline stops at or a zone cost
  // names gets an arrival and a departure node, so that every ride enters
  // the graph.
  std::array<double, kTimeSlices> costs;
  for (size_t i = 0; i < aois_.size(); ++i) {
    Transit::Station& station = t.stations[i];
    // AOIs without service get no nodes, which keeps them out of the ride search.
    if (!station.is_station && station.subline_ids.empty()) continue;
    station.in_node = bus_.AddNode(aois_[i].center);
    station.out_node = bus_.AddNode(aois_[i].center);
    // Pushed twice because node_aoi is indexed by node, and the two nodes just added belong to the
    // same AOI. The pushes must stay in step with AddNode, or the heuristic would read another
    // station's costs.
    t.node_aoi.push_back(i);
    t.node_aoi.push_back(i);
    costs.fill(kStationPassByTime);
    bus_.AddEdge(station.in_node, station.out_node, costs,
                 BusEdge{aois_[i].id, aois_[i].id, kTransferSublineId,
                         city::map::v2::SUBLINE_TYPE_UNSPECIFIED});
  }
  for (Transit::Subline& s : t.sublines) {
    // Departures from 21600 s to 79200 s open slices 72 to 264. When the last departure lies
    // before the first, last becomes -1, no slice satisfies the test below, and the line's edges
    // cost kInf all day.
    const int first = TimeToSlice(s.first_departure);
    const int last = s.last_departure < s.first_departure ? -1 : TimeToSlice(s.last_departure);
    // Stop order for the direction check in SearchRides. A stop that the line serves twice keeps
    // its later index.
    for (size_t k = 0; k < s.aoi_ids.size(); ++k) s.positions[s.aoi_ids[k]] = static_cast<int>(k);
    for (size_t k = 0; k + 1 < s.aoi_ids.size(); ++k) {
      const Transit::Station& from = t.stations[aoi_of(s.aoi_ids[k])];
      const Transit::Station& to = t.stations[aoi_of(s.aoi_ids[k + 1])];
      for (int slice = 0; slice < kTimeSlices; ++slice) {
        costs[slice] = first <= slice && slice <= last ? s.offsets[k] : kInf;
      }
      // AddEdge rather than SetEdge, since several lines may join the same two stations and each
      // must keep its own edge. Leaving from the departure node and reaching the arrival node
      // makes a rider pay the pass-by time before boarding again.
      bus_.AddEdge(from.out_node, to.in_node, costs,
                   BusEdge{s.aoi_ids[k], s.aoi_ids[k + 1], s.id, s.type});
      s.station_pairs.insert({s.aoi_ids[k], s.aoi_ids[k + 1]});
    }
  }
  // Walking transfers join only stations listed under the same zone, and that list holds the AOIs
  // named by zone costs. Starting b at a + 1 visits each pair once; the two AddEdge calls then
  // cover both directions.
  for (const auto& [zone, ids] : t.zones) {
    for (size_t a = 0; a < ids.size(); ++a) {
      for (size_t b = a + 1; b < ids.size(); ++b) {
        const Transit::Station& sa = t.stations[aoi_of(ids[a])];
        const Transit::Station& sb = t.stations[aoi_of(ids[b])];
        const double d =
            geometry::Distance(aois_[aoi_of(ids[a])].center, aois_[aoi_of(ids[b])].center);
        if (d > kMaxTransferDistance) continue;
        // Stations 330 m apart cost the penalty plus 330 / 1.1 = 300 s, the same in every slice.
        costs.fill(kWalkTransferPenalty + d / kWalkingSpeed);
        bus_.AddEdge(
            sa.out_node, sb.in_node, costs,
            BusEdge{ids[a], ids[b], kTransferSublineId, city::map::v2::SUBLINE_TYPE_UNSPECIFIED});
        bus_.AddEdge(
            sb.out_node, sa.in_node, costs,
            BusEdge{ids[b], ids[a], kTransferSublineId, city::map::v2::SUBLINE_TYPE_UNSPECIFIED});
      }
    }
  }
  // Fixes the graph's shape, so all nodes and edges must be in by now.
  bus_.Finish(0);
  return {};
}

// Tries a few boarding stations near the start, pairs each with a direct line or a ride search,
// adds the walks at both ends and keeps the best combination. It falls back to a plain walk only
// in the cases tested before the station search; when no combination holds, the answer is kNoPath.
SearchStatus Router::SearchBus(const city::geo::v2::Position& start,
                               const city::geo::v2::Position& end, double time,
                               std::span<const SublineType> types, TransitRoute* route) const {
  *route = TransitRoute();
  const Transit& t = *transit_;
  // Both positions are checked before anything else, because the lookups below use at(), which
  // throws on an unknown id.
  for (const auto* p : {&start, &end}) {
    if (p->has_aoi_position()) {
      if (FindAoi(p->aoi_position().aoi_id()) == nullptr) {
        return {SearchCode::kNotFound, fmt::format("aoi {} not found", p->aoi_position().aoi_id())};
      }
    } else if (p->has_lane_position()) {
      if (FindLane(p->lane_position().lane_id()) == nullptr) {
        return {SearchCode::kNotFound,
                fmt::format("lane {} not found", p->lane_position().lane_id())};
      }
    } else {
      return {SearchCode::kInvalid,
              fmt::format("wrong type: position {} has neither an AOI nor a lane position",
                          p->ShortDebugString())};
    }
  }
  if (!t.has_zones) {
    return {SearchCode::kInvalid,
            "the map has no zone grid (taz_x_step, taz_y_step), so it has no public transport"};
  }
  auto station_of = [&](int32_t aoi_id) -> const Transit::Station& {
    return t.stations[aoi_index_.at(aoi_id)];
  };
  // Whether an AOI position is a station, and whether it is served at `at`.
  auto served = [&](const city::geo::v2::Position& p, double at, bool* is_station) {
    *is_station = false;
    if (!p.has_aoi_position()) return false;
    const Transit::Station& s = station_of(p.aoi_position().aoi_id());
    // Tells a station that is closed at this hour from an AOI that is no station: entries that are
    // all out of service give is_station true and a false return.
    bool any = false;
    for (const auto& [zone, entries] : s.taz_costs) {
      any = any || !entries.empty();
      if (LeastInService(entries, at) < kInf) {
        *is_station = true;
        return true;
      }
    }
    *is_station = any;
    return false;
  };

  const geometry::Point start_point = PositionPoint(start);
  const geometry::Point end_point = PositionPoint(end);
  bool start_is_station = false;
  const bool start_served = served(start, time, &start_is_station);
  // A plain walk answers trips within one zone, trips that start on a lane, and trips from a
  // station with nothing in service at this time. An AOI that is no station goes on to look for
  // stations nearby. The walk's own status is returned, so a failed walk is a failed trip.
  if (t.ZoneOf(start_point) == t.ZoneOf(end_point) || !start.has_aoi_position() ||
      (start_is_station && !start_served)) {
    route->walk_only = true;
    route->start_walk.emplace();
    return SearchWalking(start, end, time, &*route->start_walk);
  }

  // A walk between a position and a station AOI, accepted when it is not
  // longer than the longest walk to or from a station. Walks cost the same
  // at any hour, so each is searched once per trip.
  std::map<std::pair<int32_t, bool>, std::optional<WalkingRoute>> walks;
  auto station_walk = [&](const city::geo::v2::Position& p, int32_t station_id, bool to_station,
                          double at) -> std::optional<WalkingRoute> {
    // Being at the station already is a walk of no segments and zero seconds, so such trips pass
    // the same checks as the others.
    if (p.has_aoi_position() && p.aoi_position().aoi_id() == station_id) {
      return WalkingRoute{{}, 0};
    }
    // The key leaves out the position because the direction implies it: walks to a station always
    // begin at the trip's start, and walks from one always lead to its end. A new entry begins
    // empty, so failed and overlong walks are remembered too and not searched again.
    auto [known, added] = walks.try_emplace({station_id, to_station});
    if (!added) return known->second;
    city::geo::v2::Position station;
    station.mutable_aoi_position()->set_aoi_id(station_id);
    WalkingRoute walk;
    const SearchStatus s =
        to_station ? SearchWalking(p, station, at, &walk) : SearchWalking(station, p, at, &walk);
    if (s.ok() && walk.eta <= kMaxWalkingTime) known->second = std::move(walk);
    return known->second;
  };

  // Candidate boarding stations near the start, best first.
  const TazPair end_zone = t.ZoneOf(end_point);
  std::vector<std::pair<double, int32_t>> candidates;
  const TazPair start_zone = t.ZoneOf(start_point);
  // The start's own zone comes first, then its eight neighbours. The scan stops after the first
  // zone that yields a candidate, so neighbours count only when the zones before them have none.
  static constexpr int kOffsets[9][2] = {{0, 0}, {-1, -1}, {-1, 0}, {-1, 1}, {0, -1},
                                         {0, 1}, {1, -1},  {1, 0},  {1, 1}};
  for (const auto& offset : kOffsets) {
    auto zone = t.zones.find({start_zone.x + offset[0], start_zone.y + offset[1]});
    if (zone == t.zones.end()) continue;
    for (int32_t id : zone->second) {
      const Aoi& aoi = aois_[aoi_index_.at(id)];
      // Without a walking node the station cannot be reached on foot.
      if (aoi.walk_gates.empty()) continue;
      const Transit::Station& s = station_of(id);
      double estimate = kInf;
      // The estimate has three tiers: the station's cost to the end zone, else its cost to another
      // zone plus a walk from there, else a straight walk to the end. A later tier is used only
      // when the earlier ones gave nothing in service.
      if (auto it = s.taz_costs.find(end_zone); it != s.taz_costs.end()) {
        estimate = LeastInService(it->second, time);
      }
      if (std::isinf(estimate)) {
        for (const auto& [subline, entries] : s.subline_taz_costs) {
          for (const TazCost& e : entries) {
            if (e.InService(time)) {
              // An entry of 600 s to a zone 1100 m from the end zone gives 600 + 1100 / 1.1 = 1600
              // s.
              estimate =
                  std::min(estimate, e.cost + t.ZoneDistance(e.taz, end_zone) / kWalkingSpeed);
            }
          }
          // The first line with an entry in service settles the estimate; further lines are not
          // compared.
          if (!std::isinf(estimate)) break;
        }
      }
      if (std::isinf(estimate))
        estimate = geometry::Distance(aoi.center, end_point) / kWalkingSpeed;
      candidates.push_back(
          {estimate + geometry::Distance(aoi.center, start_point) / kWalkingSpeed, id});
    }
    if (!candidates.empty()) break;
  }
  if (candidates.empty()) {
    Log().Debug("No stations at ({}, {}) ", start_zone.x, start_zone.y);
    return {SearchCode::kNoPath, "routing failed: no stations at start position TAZ"};
  }
  // Pairs compare by estimate and then by id, so equal estimates put the lower station id first.
  std::stable_sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end(),
                               [](const auto& a, const auto& b) { return a.second == b.second; }),
                   candidates.end());
  // Caps the work, since each candidate left may run one ride search per arrival radius.
  if (candidates.size() > kMaxStartStations) candidates.resize(kMaxStartStations);

  struct Combination {
    WalkingRoute start_walk;
    std::vector<Ride> rides;
    double ride_cost = 0;
    WalkingRoute end_walk;
  };
  std::optional<Combination> best;
  bool end_is_station = false;
  for (const auto& [estimate, station_id] : candidates) {
    const std::optional<WalkingRoute> w0 = station_walk(start, station_id, true, time);
    if (!w0) continue;
    // Every radius is tried and its result compared; a success does not end the loop.
    for (double radius : kArrivalRadii) {
      std::vector<Ride> rides;
      double cost = kInf;
      // Service is judged at boarding time: leaving at 28800 s with a 300 s walk boards in slice
      // 97, not 96.
      const double depart = time + w0->eta;
      // A direct line to a served end station.
      if (served(end, depart, &end_is_station)) {
        const int32_t end_id = end.aoi_position().aoi_id();
        // The first admitted line that runs and reaches the end is taken, without comparing it
        // with later ones.
        for (int32_t subline_id : station_of(station_id).subline_ids) {
          const Transit::Subline& s = *t.FindSubline(subline_id);
          if (!Admitted(types, s.type)) continue;
          const int slice = TimeToSlice(depart);
          // Compares slices, as the graph's edges do. With a last departure at 79200 s, boarding
          // at 79400 s still counts, both being slice 264.
          if (s.last_departure < s.first_departure || slice < TimeToSlice(s.first_departure) ||
              slice > TimeToSlice(s.last_departure)) {
            continue;  // not running at that time
          }
          const auto j =
              std::find(s.aoi_ids.begin(), s.aoi_ids.end(), station_id) - s.aoi_ids.begin();
          double c = 0;
          // Looks only at stops after the boarding one. Legs of 120 s and 180 s cost 300 s plus
          // two pass-by times, the same sum the graph charges, so direct and searched rides can be
          // compared.
          for (size_t i = j; i + 1 < s.aoi_ids.size(); ++i) {
            c += kStationPassByTime + s.offsets[i];
            if (s.aoi_ids[i + 1] == end_id) {
              rides.push_back({s.id, station_id, end_id});
              cost = c;
              break;
            }
          }
          if (!rides.empty()) break;
        }
      }
      if (rides.empty()) {
        SearchStatus s = SearchRides(station_id, end_point, radius, depart, types, &rides, &cost);
        if (!s.ok()) continue;
      }
      // SearchRides can succeed without a ride, for instance when the boarding station already
      // lies within the radius, so this test must come before front() and back().
      if (rides.empty() || cost > kMaxRideTime) continue;
      Combination c;
      if (rides.front().start_station_id == station_id) {
        c.start_walk = *w0;
      } else {
        // A path that opens with a walking transfer boards its first ride elsewhere, so the start
        // walk is searched again to that station.
        std::optional<WalkingRoute> w =
            station_walk(start, rides.front().start_station_id, true, time);
        if (!w) continue;
        c.start_walk = *w;
      }
      // With to_station false the walk runs from the station to the end, although the end is
      // passed first.
      std::optional<WalkingRoute> w_end =
          station_walk(end, rides.back().end_station_id, false, time + c.start_walk.eta + cost);
      if (!w_end) continue;
      c.end_walk = *w_end;
      c.rides = std::move(rides);
      c.ride_cost = cost;
      // Fewer rides first, then the quicker ride.
      if (!best || c.rides.size() * c.ride_cost < best->rides.size() * best->ride_cost) {
        // The score is the ride count times the ride cost, without the walks: one ride of 1100 s
        // beats two rides totalling 600 s, which score 1200. An equal score keeps the earlier
        // find.
        best = std::move(c);
      }
    }
  }
  if (!best) return {SearchCode::kNoPath, "routing failed: no path"};
  // Both flags read best->rides, so they must be set before the rides are moved out below.
  const bool starts_at_station =
      start.has_aoi_position() &&
      start.aoi_position().aoi_id() == best->rides.front().start_station_id;
  const bool ends_at_station =
      end.has_aoi_position() && end.aoi_position().aoi_id() == best->rides.back().end_station_id;
  if (!starts_at_station) route->start_walk = std::move(best->start_walk);
  if (!ends_at_station) route->end_walk = std::move(best->end_walk);
  route->rides = std::move(best->rides);
  route->ride_cost = best->ride_cost;
  return {};
}

// Searches the station graph, merges the path's edges into rides, extends the last ride toward the
// end, and then checks each ride's direction. Until all of that succeeds *cost stays kInf.
SearchStatus Router::SearchRides(int32_t start_station, const geometry::Point& end_point,
                                 double radius, double time, std::span<const SublineType> types,
                                 std::vector<Ride>* rides, double* cost) const {
  const Transit& t = *transit_;
  rides->clear();
  *cost = kInf;
  // Starting at the arrival node makes the first boarding pay the pass-by time too.
  const uint32_t start_node = t.stations[aoi_index_.at(start_station)].in_node;
  if (start_node == UINT32_MAX) return {SearchCode::kNoPath, "routing failed: no path"};

  struct SublineEstimate {
    double start, end, least;
  };
  struct Estimates {
    uint32_t stamp = 0;
    const std::vector<TazCost>* zone = nullptr;
    std::vector<SublineEstimate> lines;
  };
  // Per thread, reused by every search; a generation marks what is current.
  struct Memo {
    std::vector<Estimates> stations;
    uint32_t generation = 0;
    Estimates& At(uint32_t aoi) { return stations[aoi]; }
  };
  thread_local Memo memo;
  // Only ever grows, so one thread can serve routers with different numbers of AOIs.
  if (memo.stations.size() < t.stations.size()) memo.stations.resize(t.stations.size());
  // A new generation makes all older entries stale without clearing them. When the counter wraps
  // to 0 the stamps are reset and it restarts at 1, since a stamp of 0 must mean unused.
  if (++memo.generation == 0) {
    for (Estimates& e : memo.stations) e.stamp = 0;
    memo.generation = 1;
  }

  struct Policy {
    static constexpr bool PathDependent() { return true; }  // transfer penalties
    const Router& router;
    const Transit& t;
    // Must be the scratch handed to AStar, because Heuristic reads the parent edges of the search
    // in progress.
    const SearchScratch& scratch;
    Memo& memo;
    geometry::Point end;
    TazPair end_zone;
    double radius;
    std::span<const SublineType> types;

    double Weight(uint32_t edge, int slice) const {
      const BusEdge& attr = router.bus_.EdgeAttr(edge);
      // Transfers pass whatever types are asked for; a ride of another type costs kInf and is
      // thereby closed.
      if (attr.subline_id != kTransferSublineId && !Admitted(types, attr.type)) return kInf;
      return router.bus_.Cost(edge, slice);
    }
    // Zone costs guide the search toward the end; boarding another line
    // than the one ridden so far costs a penalty.
    double Heuristic(uint32_t node, uint32_t via, double at) const {
      double penalty = 0, ratio = 1;
      if (via != kNoEdge) {
        const uint32_t cur = router.bus_.EdgeSource(via);
        const uint32_t into_cur = scratch.Parent(cur);
        if (into_cur != kNoEdge) {
          const BusEdge& next = router.bus_.EdgeAttr(via);
          bool ridden = next.subline_id == kTransferSublineId ||
                        router.bus_.EdgeAttr(into_cur).subline_id == next.subline_id;
          const uint32_t before = scratch.Parent(router.bus_.EdgeSource(into_cur));
          if (before != kNoEdge && router.bus_.EdgeAttr(before).subline_id == next.subline_id) {
            ridden = true;
          }
          if (!ridden) {
            penalty = kStationTransferPenalty;
            // The ratio scales the estimate and the penalty together. Both stay out of Weight, so
            // edge costs remain plain times.
            ratio = next.type == city::map::v2::SUBLINE_TYPE_BUS ? kBusTransferRatio : 1;
          }
        }
      }
      const Estimates& e = Of(t.node_aoi[node]);
      if (e.zone != nullptr) {
        const double least = LeastInService(*e.zone, at);
        if (least < kInf) return (least + penalty) * ratio;
      }
      // The first line in service decides, in the map's order, not the least over all lines.
      for (const SublineEstimate& line : e.lines) {
        if (line.start <= at && at <= line.end) return (line.least + penalty) * ratio;
      }
      return (geometry::Distance(router.bus_.NodePoint(node), end) / kWalkingSpeed + penalty) *
             ratio;
    }
    // A station's zone costs toward the end zone, worked out once per search:
    // the entries of one subline share its hours of service.
    const Estimates& Of(uint32_t aoi) const {
      Estimates& e = memo.At(aoi);
      if (e.stamp == memo.generation) return e;
      e.stamp = memo.generation;
      const Transit::Station& s = t.stations[aoi];
      auto it = s.taz_costs.find(end_zone);
      e.zone = it == s.taz_costs.end() ? nullptr : &it->second;
      e.lines.clear();
      for (const auto& [subline, entries] : s.subline_taz_costs) {
        if (entries.empty()) continue;
        double least = kInf;
        for (const TazCost& c : entries) {
          // The gap between the entry's zone and the end zone is covered at riding speed here,
          // while SearchBus ranks boarding stations at walking speed.
          least = std::min(least, c.cost + t.ZoneDistance(c.taz, end_zone) / kZoneRideSpeed);
        }
        e.lines.push_back({entries.front().start_time, entries.front().end_time, least});
      }
      return e;
    }
    double GoalExtra(uint32_t node, double) const {
      // A station strictly within the radius ends the search at no extra cost; elsewhere kInf
      // forbids ending.
      return geometry::Distance(router.bus_.NodePoint(node), end) < radius ? 0 : kInf;
    }
  };

  std::shared_lock reading(bus_.mutex());
  SearchScratch& scratch = ThreadScratch();
  Policy policy{*this, t, scratch, memo, end_point, t.ZoneOf(end_point), radius, types};
  const SearchSource source{start_node, 0};
  const SearchOutcome outcome = AStar(bus_, std::span(&source, 1), time, policy, scratch);
  if (std::isinf(outcome.cost)) return {SearchCode::kNoPath, "routing failed: no path"};
  std::vector<uint32_t> edges;
  TraceEdges(
      scratch, outcome.goal, [&](uint32_t e) { return bus_.EdgeSource(e); }, &edges);
  double total = outcome.cost;

  // Rides from the ride edges; an edge continues the open ride when the
  // ride's subline also serves its station.
  std::optional<Ride> open;
  for (uint32_t e : edges) {
    const BusEdge& attr = bus_.EdgeAttr(e);
    // Pass-by and walking edges add no ride; their time is already in the total.
    if (attr.subline_id == kTransferSublineId) continue;
    if (open) {
      const Transit::Subline& s = *t.FindSubline(open->subline_id);
      if (attr.subline_id == open->subline_id ||
          s.station_pairs.contains({open->end_station_id, attr.to_station}) ||
          s.positions.contains(attr.to_station)) {
        open->end_station_id = attr.to_station;
        continue;
      }
      rides->push_back(*open);
    }
    open = Ride{attr.subline_id, attr.from_station, attr.to_station};
  }
  if (open) rides->push_back(*open);
  if (rides->empty()) {
    *cost = total;
    return {};
  }

  // Ride on to the stop of the last line nearest to the end.
  Ride& last = rides->back();
  const Transit::Subline& line = *t.FindSubline(last.subline_id);
  auto distance_to_end = [&](int32_t id) {
    return geometry::Distance(aois_[aoi_index_.at(id)].center, end_point);
  };
  const double old_distance = distance_to_end(last.end_station_id);
  double nearest = old_distance;
  // Only stops from the current last one onward are considered, as the rider cannot travel back
  // along the line.
  auto from = std::find(line.aoi_ids.begin(), line.aoi_ids.end(), last.end_station_id);
  for (auto it = from; it != line.aoi_ids.end(); ++it) {
    const double d = distance_to_end(*it);
    // The new stop must have a walking node, or the final walk could not begin there. Equal
    // distances keep the earlier stop.
    if (d < nearest && !aois_[aoi_index_.at(*it)].walk_gates.empty()) {
      nearest = d;
      last.end_station_id = *it;
    }
  }
  // The longer ride is priced by the distance gained, not by the timetable: going from 900 m to
  // 400 m adds the time for 500 m at kZoneRideSpeed.
  if (nearest < old_distance) total += (old_distance - nearest) / kZoneRideSpeed;

  // Rides must follow their line's direction; one found against it moves to
  // the line's other direction when that serves the two stations in order.
  for (Ride& ride : *rides) {
    auto in_order = [&](const Transit::Subline& s) {
      auto a = s.positions.find(ride.start_station_id);
      auto b = s.positions.find(ride.end_station_id);
      // Both stops must be on the line and the start strictly earlier, so a ride that ends where
      // it began fails.
      return a != s.positions.end() && b != s.positions.end() && a->second < b->second;
    };
    const Transit::Subline& s = *t.FindSubline(ride.subline_id);
    if (in_order(s)) continue;
    const Transit::Subline* sibling = t.FindSubline(s.same_line_id);
    // One ride that neither direction can serve rejects the whole trip, because the remaining
    // rides would no longer connect.
    if (sibling == nullptr || !in_order(*sibling)) {
      rides->clear();
      return {SearchCode::kNoPath, "routing failed: no path"};
    }
    ride.subline_id = sibling->id;
  }
  *cost = total;
  return {};
}

}  // namespace veloria::routing
