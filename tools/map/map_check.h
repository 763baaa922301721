#ifndef VELORIA_TOOLS_MAP_MAP_CHECK_H_
#define VELORIA_TOOLS_MAP_MAP_CHECK_H_

// Validation of map records before anything is built from them. Errors are
// what stops the simulator while it builds or steps the road network (an id
// that names nothing, a lane claimed by two parents, a signal phase of the
// wrong length, a lane without geometry, a subway segment a train cannot
// run); warnings are what lets it run but badly (lanes where traffic gets
// stuck, AOIs no one can reach, degenerate geometry). The checks only read
// the records, so that any file, however broken, gets a report.

#include <string>
#include <vector>

#include "city/map/v2/map.pb.h"

namespace veloria::maptool {

struct CheckReport {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  bool ok() const { return errors.empty(); }
};

CheckReport CheckMap(const city::map::v2::Map& map);

}  // namespace veloria::maptool

#endif  // VELORIA_TOOLS_MAP_MAP_CHECK_H_
