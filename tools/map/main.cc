// veloria-map: makes, converts, exports and checks the maps and populations
// the simulator reads.
//
//   veloria-map gen -rows R -cols C -persons P -seed S -out DIR
//   veloria-map import-sumo -net N.net.xml [-routes R.rou.xml] -out DIR
//   veloria-map geojson -map F -out G
//   veloria-map check -map F
//
// `veloria-map <command> -h` lists a command's options.

#include <fmt/format.h>

#include <cstdio>
#include <string_view>

#include "tools/map/commands.h"

namespace {

constexpr std::string_view kUsage =
    "usage: veloria-map <command> [options]\n"
    "\n"
    "commands:\n"
    "  gen          generate a synthetic grid city with its population (map.pb, persons.pb)\n"
    "  import-sumo  convert a SUMO network and demand (map.pb, persons.pb)\n"
    "  geojson      export a map as a GeoJSON FeatureCollection\n"
    "  check        validate a map; exit status 1 when the simulator cannot run it\n"
    "\n"
    "'veloria-map <command> -h' lists the options of a command.\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace veloria::maptool;
  if (argc < 2) {
    fmt::print(stderr, "{}", kUsage);
    return 2;
  }
  const std::string_view command = argv[1];
  if (command == "-h" || command == "-help" || command == "--help" || command == "help") {
    fmt::print("{}", kUsage);
    return 0;
  }
  if (command == "gen") return RunGen(argc - 1, argv + 1);
  if (command == "import-sumo") return RunImportSumo(argc - 1, argv + 1);
  if (command == "geojson") return RunGeoJson(argc - 1, argv + 1);
  if (command == "check") return RunCheck(argc - 1, argv + 1);
  fmt::print(stderr, "veloria-map: unknown command \"{}\"\n{}", command, kUsage);
  return 2;
}
