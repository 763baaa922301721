#ifndef VELORIA_TOOLS_MAP_SUMO_NET_H_
#define VELORIA_TOOLS_MAP_SUMO_NET_H_

// A SUMO network (.net.xml as netgenerate and netconvert write it) as map
// records. Every normal edge becomes a road whose lanes run from the
// leftmost to the rightmost (SUMO counts from the right); every junction with
// internal lanes becomes a junction with one lane per connection (a
// connection's chain of internal lanes joined into one), its crossings and
// walking areas as walking lanes, the conflict points of its lanes from their
// geometry (who goes first from SUMO's right-of-way table), and its signal
// program as a fixed program whose states follow each lane's link index.
// Junctions without a signal get one all-green phase, so that the simulator
// does not put signals where SUMO has none.

#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "city/map/v2/map.pb.h"

namespace veloria::maptool {

struct SumoNetwork {
  city::map::v2::Map map;
  // SUMO ids to map ids: normal edges to roads, lanes of normal edges to
  // lanes, junctions to junctions.
  std::map<std::string, int32_t> roads;
  std::map<std::string, int32_t> lanes;
  std::map<std::string, int32_t> junctions;
  // Per SUMO lane of a normal edge: (to edge, to lane) -> the junction lane
  // of that connection.
  std::map<std::pair<std::string, std::string>, int32_t> connection_lanes;
  std::vector<std::string> warnings;
};

// `path` names the file in the errors.
Result<SumoNetwork> ImportSumoNetwork(const std::string& path);

}  // namespace veloria::maptool

#endif  // VELORIA_TOOLS_MAP_SUMO_NET_H_
