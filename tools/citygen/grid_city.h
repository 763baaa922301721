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

#include <cstdint>

#include "city/map/v2/map.pb.h"

namespace veloria::citygen {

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

city::map::v2::Map MakeGridCity(const GridCityOptions& options);

}  // namespace veloria::citygen

#endif  // VELORIA_TOOLS_CITYGEN_GRID_CITY_H_
