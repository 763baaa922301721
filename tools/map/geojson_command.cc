// veloria-map geojson: a map as a GeoJSON FeatureCollection.

#include <fmt/format.h>

#include <string>

#include "base/file.h"
#include "base/flags.h"
#include "city/map/v2/map.pb.h"
#include "core/proto_file.h"
#include "tools/map/commands.h"
#include "tools/map/map_check.h"
#include "tools/map/network.h"

namespace veloria::maptool {

// The map has to pass two gates before it is exported: the structural check, which can name
// several reasons at once, and a trial build in a child process. The export runs in this process,
// so dropping either gate could let a bad map end the command without a message.
int RunGeoJson(int argc, char** argv) {
  constexpr const char* kCommand = "geojson";
  std::string path, out;
  FlagSet flags("veloria-map geojson");
  flags.String(&path, "map", "map file (Map in protocol-buffer binary form)");
  flags.String(&out, "out", "GeoJSON file to write; - for standard output");
  flags.ParseOrExit(argc, argv);
  if (path.empty()) return Fail(kCommand, 2, "-map is required\n" + flags.Usage());
  if (out.empty()) return Fail(kCommand, 2, "-out is required\n" + flags.Usage());

  city::map::v2::Map map;
  if (Result<void> read = core::ReadProtoFile(path, &map); !read.ok()) {
    return Fail(kCommand, 1, read.error());
  }
  // The managers stop the process on a map they cannot build; refuse it here
  // with the reasons instead.
  const CheckReport report = CheckMap(map);
  if (!report.ok()) {
    std::string reasons;
    // Each reason starts with its own line break, which is why the message format has none after
    // the colon.
    for (const std::string& error : report.errors) reasons += "\n  " + error;
    return Fail(kCommand, 1, fmt::format("{} is not a usable map ('veloria-map check' tells more):{}",
                                         path, reasons));
  }
  Progress(kCommand, fmt::format("building {} lanes, {} roads, {} junctions, {} AOIs",
                                 map.lanes_size(), map.roads_size(), map.junctions_size(),
                                 map.aois_size()));
  // Whatever the checks miss stops a builder process, not this one.
  if (Result<void> built = BuildInChild(map); !built.ok()) return Fail(kCommand, 1, built.error());
  const nlohmann::json collection = MapGeoJson(map);
  // Without an indent argument dump() gives compact text on a single line, and the newline ends it
  // properly for line-based tools.
  const std::string text = collection.dump() + "\n";
  // With - the collection is the sole output on standard output, since progress goes to standard
  // error; the result can be piped straight into another program.
  if (out == "-") {
    fmt::print("{}", text);
    return 0;
  }
  if (Result<void> written = WriteFileAtomically(out, text); !written.ok()) {
    return Fail(kCommand, 1, written.error());
  }
  Progress(kCommand, fmt::format("wrote {} features to {}", collection["features"].size(), out));
  return 0;
}

}  // namespace veloria::maptool
