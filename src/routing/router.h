#ifndef VELORIA_ROUTING_ROUTER_H_
#define VELORIA_ROUTING_ROUTER_H_

// The router answers route searches on the static map: driving routes as
// road lists, walking routes as walking-lane segments, and public-transport
// routes as walks and rides between stations. It never sees moving vehicles;
// its driving costs are free-flow times, or times from the lane speed
// profiles by time of day, or costs set from outside (`SetRoadCost`).
//
// Three graphs (search_graph.h):
//  - driving: two nodes per road (head and tail); an edge along each road
//    priced as the mean time over its driving lanes in each slice, and an
//    edge through each junction movement priced as a turn penalty plus the
//    junction lane's time. AOIs are not nodes: a trip from an AOI starts on
//    the tail nodes of the roads of its driving positions, having paid the
//    rest of the road, and a trip into one ends on their head nodes, paying
//    the way to the position.
//  - walking: the ends of walking lanes (shared where lanes meet) and the
//    AOI walking positions, joined along each lane in both directions at
//    1.1 m/s.
//  - stations: an arrival and a departure node per station, rides along
//    sublines priced by their timetables, pass-through and walking
//    transfers (transit.cc).
//
// Every search may run on any thread, any number at once; each holds the
// read lock of its graph for its run. `SetRoadCost` takes the driving
// graph's write lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "city/geo/v2/geo.pb.h"
#include "city/map/v2/map.pb.h"
#include "city/routing/v2/routing.pb.h"
#include "geometry/point.h"
#include "routing/landmarks.h"
#include "routing/search_graph.h"

namespace veloria::routing {

// Lanes whose parent id is below this belong to a road, the others to a
// junction.
inline constexpr int32_t kRoadJunctionSplit = 300'000'000;
inline constexpr double kTurnStraightPenalty = 15;
inline constexpr double kTurnLeftPenalty = 60;
inline constexpr double kTurnRightPenalty = 5;
inline constexpr double kTurnAroundPenalty = 90;
// Same-road trips without a search are priced at 60 km/h.
inline constexpr double kSameRoadSpeed = 50.0 / 3;
inline constexpr double kWalkingSpeed = 1.1;
inline constexpr double kAoiGateTime = 0.1;

// Why a search gave no route.
enum class SearchCode {
  kOk,
  kNoPath,    // the positions are fine, nothing joins them
  kInvalid,   // a position the search cannot use (wrong kind, lane of the wrong type)
  kNotFound,  // an id the map does not have
};

struct SearchStatus {
  SearchCode code = SearchCode::kOk;
  std::string message;

  bool ok() const { return code == SearchCode::kOk; }
  static SearchStatus Ok() { return {}; }
};

struct DrivingRoute {
  std::vector<int32_t> road_ids;
  double eta = kInf;
};

struct WalkingSegment {
  int32_t lane_id = 0;
  city::routing::v2::MovingDirection direction = city::routing::v2::MOVING_DIRECTION_FORWARD;
  bool operator==(const WalkingSegment&) const = default;
};

struct WalkingRoute {
  std::vector<WalkingSegment> segments;
  double eta = kInf;
};

struct Ride {
  int32_t subline_id = 0;
  int32_t start_station_id = 0;
  int32_t end_station_id = 0;
  bool operator==(const Ride&) const = default;
};

// A public-transport trip. With `walk_only` the trip is a plain walk in
// `start_walk`. Otherwise a walk to the first station (absent when the trip
// starts there), the rides, and a walk from the last station (absent when
// it ends there).
struct TransitRoute {
  bool walk_only = false;
  std::optional<WalkingRoute> start_walk;
  std::vector<Ride> rides;
  double ride_cost = 0;
  std::optional<WalkingRoute> end_walk;
};

class Router {
 public:
  // Builds the three graphs. Fails with a message on a map the router
  // cannot use (an id that refers to nothing, a junction lane without a
  // turn, zone costs without a zone grid).
  static Result<std::unique_ptr<Router>> New(const city::map::v2::Map& map,
                                             const city::routing::v2::RoadStatuses& statuses);
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  SearchStatus SearchDriving(const city::geo::v2::Position& start,
                             const city::geo::v2::Position& end, double time,
                             DrivingRoute* route) const;
  SearchStatus SearchWalking(const city::geo::v2::Position& start,
                             const city::geo::v2::Position& end, double time,
                             WalkingRoute* route) const;
  SearchStatus SearchBus(const city::geo::v2::Position& start, const city::geo::v2::Position& end,
                         double time, std::span<const city::map::v2::SublineType> types,
                         TransitRoute* route) const;

  // The cost of the road's own edge in the slice of `time` (slice 0 without
  // one). Unknown roads: "road(id=%d) not found".
  Result<double> GetRoadCost(int32_t road_id, std::optional<double> time) const;
  // Sets that cost in the slice of `time`, or in every slice without one.
  Result<void> SetRoadCost(int32_t road_id, double cost, std::optional<double> time);
  // Sets several costs at once: all of them or, when one is wrong (unknown
  // road, negative cost), none. Searches see either none or all of them.
  struct RoadCost {
    int32_t road_id = 0;
    double cost = 0;
    std::optional<double> time;
  };
  Result<void> SetRoadCosts(std::span<const RoadCost> costs);

  bool HasAoiId(int32_t id) const { return aoi_index_.contains(id); }
  bool HasLaneId(int32_t id) const { return lane_index_.contains(id); }
  bool HasRoadLaneId(int32_t id) const;
  std::vector<int32_t> RoadIds() const;
  std::vector<int32_t> AoiIds() const;

  // The graphs, for tests that check answers against a search of their own.
  struct DriveEdge {
    int32_t id = 0;  // road id, or junction id for a movement
  };
  struct WalkEdge {
    int32_t lane_id = 0;
    city::routing::v2::MovingDirection direction = city::routing::v2::MOVING_DIRECTION_FORWARD;
  };
  struct BusEdge {
    int32_t from_station = 0;
    int32_t to_station = 0;
    int32_t subline_id = 0;  // kTransferSublineId for pass-by and walking transfers
    city::map::v2::SublineType type = city::map::v2::SUBLINE_TYPE_UNSPECIFIED;
  };
  const SearchGraph<DriveEdge>& drive_graph() const { return drive_; }
  const SearchGraph<WalkEdge>& walk_graph() const { return walk_; }
  const SearchGraph<BusEdge>& bus_graph() const { return bus_; }

 private:
  struct Lane;
  struct Road;
  struct Aoi;
  struct Subline;
  struct Transit;

  Router();
  Result<void> Load(const city::map::v2::Map& map, const city::routing::v2::RoadStatuses& statuses);
  Result<void> BuildDriveGraph(const city::map::v2::Map& map);
  Result<void> BuildWalkGraph(const city::map::v2::Map& map);
  Result<void> BuildTransit(const city::map::v2::Map& map);

  double LaneSpeed(const Lane& lane, int slice) const;
  const Lane* FindLane(int32_t id) const;
  const Aoi* FindAoi(int32_t id) const;
  geometry::Point PositionPoint(const city::geo::v2::Position& position) const;

  struct WalkCandidate {
    uint32_t node;
    double extra;
    std::optional<WalkingSegment> segment;
  };
  SearchStatus WalkCandidates(const city::geo::v2::Position& position, bool start,
                              std::vector<WalkCandidate>* candidates) const;
  SearchStatus WalkBetween(const std::vector<WalkCandidate>& starts,
                           const std::vector<WalkCandidate>& ends, WalkingRoute* route) const;

  // Rides from a station toward a point (transit.cc).
  SearchStatus SearchRides(int32_t start_station, const geometry::Point& end_point, double radius,
                           double time, std::span<const city::map::v2::SublineType> types,
                           std::vector<Ride>* rides, double* cost) const;

  std::vector<Lane> lanes_;
  std::vector<Road> roads_;
  std::vector<Aoi> aois_;
  std::unordered_map<int32_t, uint32_t> lane_index_;
  std::unordered_map<int32_t, uint32_t> road_index_;
  std::unordered_map<int32_t, uint32_t> aoi_index_;
  std::vector<double> speed_profiles_;  // 288 per lane with a profile

  SearchGraph<DriveEdge> drive_{288};
  // The driving estimate's tables (drive.cc), guarded like the costs.
  void UpdateRoadBound(uint32_t road);
  std::vector<double> road_min_cost_;                  // least cost of each road's edge
  std::vector<std::vector<uint32_t>> movements_into_;  // movement edges into each road
  double drive_step_speed_ = 0;
  Landmarks landmarks_;
  SearchGraph<WalkEdge> walk_{1};
  SearchGraph<BusEdge> bus_{288};
  std::unique_ptr<Transit> transit_;
};

}  // namespace veloria::routing

#endif  // VELORIA_ROUTING_ROUTER_H_
