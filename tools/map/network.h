#ifndef VELORIA_TOOLS_MAP_NETWORK_H_
#define VELORIA_TOOLS_MAP_NETWORK_H_

// The simulator's own road network built from a map outside the simulator:
// to prove that a checked map really builds, and to export what its
// managers show as GeoJSON.

#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "city/map/v2/map.pb.h"

namespace veloria::maptool {

// Builds the road network in a child process, so that a map the managers
// refuse (they stop the process) ends only the child. The error holds the
// managers' last words.
Result<void> BuildInChild(const city::map::v2::Map& map);

// A FeatureCollection of the lanes, roads, junction lanes and polygon AOIs,
// as the managers give them. The map must have passed CheckMap.
nlohmann::json MapGeoJson(const city::map::v2::Map& map);

}  // namespace veloria::maptool

#endif  // VELORIA_TOOLS_MAP_NETWORK_H_
