#ifndef VELORIA_TOOLS_CITYGEN_GRID_CITY_H_
#define VELORIA_TOOLS_CITYGEN_GRID_CITY_H_

// A synthetic grid city as map records: `rows` x `cols` junctions `block`
// metres apart, joined by a road in each direction with `lanes` driving lanes
// and a sidewalk. Every junction has a lane for each movement (the inner lane
// turns left, every lane goes straight, the outer lane turns right), a
// crosswalk across each arm, and the conflict points of its lanes computed
// from their geometry. Candidate signal phases are left to the simulator to
// generate. Optionally one AOI sits beside the middle of every road.
//
// Ids: lanes from 0, roads from 200,000,000, junctions from 300,000,000, AOIs
// from 500,000,000 (the id ranges of the map format's kinds).

#include <array>
#include <cstdint>
#include <vector>

#include "city/map/v2/map.pb.h"

namespace veloria::citygen {

inline constexpr int32_t kRoadIdBase = 200'000'000;
inline constexpr int32_t kJunctionIdBase = 300'000'000;
inline constexpr int32_t kAoiIdBase = 500'000'000;
inline constexpr int32_t kPoiIdBase = 700'000'000;

struct GridCityOptions {
  int rows = 3;
  int cols = 3;
  double block = 200;        // distance between junction centres, m
  int lanes = 2;             // driving lanes per direction
  double lane_width = 3.5;   // m
  double max_speed = 13.89;  // m/s
  bool sidewalks = true;     // sidewalks and crosswalks
  bool aois = true;          // one AOI beside the middle of every road
};

// The road leaving a junction towards one neighbour.
struct GridRoad {
  int32_t id = -1;               // -1: no neighbour on that side
  std::vector<int32_t> driving;  // driving lanes, leftmost first
  int32_t sidewalk = -1;         // -1 without sidewalks
  double length = 0;             // m
};

// Where things are in a generated grid, for the layers built on top of it
// (transit lines, POIs, the population). Junction (r, c) sits at
// (c * block, r * block); arms are 0 east, 1 north, 2 west, 3 south.
struct GridLayout {
  int rows = 0;
  int cols = 0;
  double block = 0;
  double half = 0;             // from a junction centre to the ends of its roads
  double sidewalk_offset = 0;  // from a road's reference line to its sidewalk centre
  std::vector<std::array<GridRoad, 4>> roads;  // [r * cols + c][arm]

  const GridRoad& Road(int r, int c, int arm) const { return roads[r * cols + c][arm]; }
};

city::map::v2::Map MakeGridCity(const GridCityOptions& options);
// The same map, and where its parts are.
city::map::v2::Map MakeGridCity(const GridCityOptions& options, GridLayout* layout);

}  // namespace veloria::citygen

#endif  // VELORIA_TOOLS_CITYGEN_GRID_CITY_H_
