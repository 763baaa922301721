#ifndef VELORIA_CORE_INPUT_H_
#define VELORIA_CORE_INPUT_H_

// The inputs of a run, loaded once before the managers are built: the map,
// the persons and the road statuses used by the router. Each comes from its
// local file when one is configured, otherwise through the input cache from
// a MongoDB collection. Persons downloaded from a database are migrated
// from the earlier schema and checked against the map; persons from a file
// or a cache are taken as they are. The person list is then narrowed by the
// command-line options.

#include <string>

#include "base/result.h"
#include "city/map/v2/map.pb.h"
#include "city/person/v2/person.pb.h"
#include "city/routing/v2/routing.pb.h"
#include "core/config.h"
#include "core/options.h"

namespace veloria::core {

struct Input {
  city::map::v2::Map map;
  // Empty when the configuration has no `input.person`.
  city::person::v2::Persons persons;
  // Empty when the configuration has no `input.route_status`.
  city::routing::v2::RoadStatuses road_statuses;
};

// Loads everything; the error is the message to stop the run with. The
// database connection (when `input.uri` is set) is opened and checked
// first and closed before returning. The road statuses load on a thread of
// their own while the map and persons load.
Result<Input> LoadInput(const std::string& cache_dir, const InputConfig& config, const InputOptions& options);

// `LoadInput`, stopping the process (panic rank, module "input") on failure.
Input Init(const std::string& cache_dir, const InputConfig& config, const InputOptions& options);

}  // namespace veloria::core

#endif  // VELORIA_CORE_INPUT_H_
