// veloria-map check: the validation report of a map file.

#include <fmt/format.h>

#include <string>

#include "base/flags.h"
#include "city/map/v2/map.pb.h"
#include "city/person/v2/person.pb.h"
#include "core/proto_file.h"
#include "tools/map/commands.h"
#include "tools/map/map_check.h"
#include "tools/map/network.h"
#include "tools/map/persons_check.h"

namespace veloria::maptool {

// Progress goes to standard error and findings to standard output, so the report can be redirected
// on its own. A file that cannot be read ends the run with status 1 before any finding is printed;
// findings themselves are collected first and decide the status at the end.
int RunCheck(int argc, char** argv) {
  constexpr const char* kCommand = "check";
  std::string path, persons_path;
  bool build = true;
  FlagSet flags("veloria-map check");
  flags.String(&path, "map", "map file (Map in protocol-buffer binary form)");
  flags.String(&persons_path, "persons", "also check this population (Persons) against the map");
  flags.Bool(&build, "build", "after a clean report, also build the simulator's road network from it");
  flags.ParseOrExit(argc, argv);
  if (path.empty()) return Fail(kCommand, 2, "-map is required\n" + flags.Usage());

  city::map::v2::Map map;
  if (Result<void> read = core::ReadProtoFile(path, &map); !read.ok()) {
    return Fail(kCommand, 1, read.error());
  }
  Progress(kCommand, fmt::format("checking {}: {} lanes, {} roads, {} junctions, {} AOIs, {} POIs, "
                                 "{} sublines",
                                 path, map.lanes_size(), map.roads_size(), map.junctions_size(),
                                 map.aois_size(), map.pois_size(), map.sublines_size()));
  CheckReport report = CheckMap(map);
  // The builders stop their process on a map they cannot build, so the trial build waits for a
  // clean report and runs in a child. A failure there becomes one more error in the report and
  // turns the exit status to 1.
  if (report.ok() && build) {
    if (Result<void> built = BuildInChild(map); !built.ok()) report.errors.push_back(built.error());
  }
  if (!persons_path.empty()) {
    city::person::v2::Persons persons;
    if (Result<void> read = core::ReadProtoFile(persons_path, &persons); !read.ok()) {
      return Fail(kCommand, 1, read.error());
    }
    Progress(kCommand, fmt::format("checking {}: {} persons", persons_path, persons.persons_size()));
    // The population is checked even when the map already has errors. Its errors join the map's
    // list, so one status covers both files: a sound map with a bad population still returns 1.
    const CheckReport people = CheckPersons(map, persons);
    report.errors.insert(report.errors.end(), people.errors.begin(), people.errors.end());
  }
  for (const std::string& error : report.errors) fmt::print("error: {}\n", error);
  for (const std::string& warning : report.warnings) fmt::print("warning: {}\n", warning);
  fmt::print("{}: {} errors, {} warnings{}\n", path, report.errors.size(), report.warnings.size(),
             report.ok() ? "" : ": the simulator cannot run this map");
  return report.ok() ? 0 : 1;
}

}  // namespace veloria::maptool
