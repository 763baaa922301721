// veloria-map import-sumo: a SUMO network, and optionally its demand, as the
// map and persons files the simulator reads.

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/flags.h"
#include "tools/map/commands.h"
#include "tools/map/sumo_demand.h"
#include "tools/map/sumo_net.h"

namespace veloria::maptool {

// Both inputs are read and converted before the output directory is made, so an import that fails
// leaves no files behind. The upload comes last, and when it fails the files already written stay.
// The exit status is 2 for a missing required flag, 1 for a step that failed and 0 on success.
int RunImportSumo(int argc, char** argv) {
  constexpr const char* kCommand = "import-sumo";
  std::string net, routes, out, uri, db = "city", map_col = "map", person_col = "person";
  FlagSet flags("veloria-map import-sumo");
  flags.String(&net, "net", "SUMO network (.net.xml, as netgenerate and netconvert write it)");
  flags.String(&routes, "routes", "SUMO demand (.rou.xml or .trips.xml); gives persons.pb");
  flags.String(&out, "out", "directory for map.pb (and persons.pb); made when missing");
  flags.String(&uri, "mongo", "also upload the files to this MongoDB URI");
  flags.String(&db, "db", "database for -mongo");
  flags.String(&map_col, "map-col", "collection of the map for -mongo");
  flags.String(&person_col, "person-col", "collection of the persons for -mongo");
  flags.ParseOrExit(argc, argv);
  if (net.empty()) return Fail(kCommand, 2, "-net is required\n" + flags.Usage());
  if (out.empty()) return Fail(kCommand, 2, "-out is required\n" + flags.Usage());

  const auto start = std::chrono::steady_clock::now();
  // Counts from the start of the command, not of the current step, so the printed times are
  // cumulative.
  auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  Progress(kCommand, "reading " + net);
  Result<SumoNetwork> network = ImportSumoNetwork(net);
  if (!network.ok()) return Fail(kCommand, 1, network.error());
  for (const std::string& warning : network->warnings) Progress(kCommand, "warning: " + warning);
  // Refers into `network`, which therefore has to stay alive and unmoved until the upload is done.
  const auto& map = network->map;
  Progress(kCommand, fmt::format("{} lanes, {} roads, {} junctions in {:.2f} s", map.lanes_size(),
                                 map.roads_size(), map.junctions_size(), seconds()));
  // Empty means that no demand was asked for. A demand file that yields zero persons still sets
  // it, and persons.pb is then written with no one in it.
  std::optional<city::person::v2::Persons> persons;
  if (!routes.empty()) {
    Progress(kCommand, "reading " + routes);
    std::vector<std::string> warnings;
    // Takes the whole network and not just the map, because vehicles name SUMO edges and only the
    // network's table leads from those to road ids.
    Result<city::person::v2::Persons> demand = ImportSumoDemand(routes, *network, &warnings);
    if (!demand.ok()) return Fail(kCommand, 1, demand.error());
    for (const std::string& warning : warnings) Progress(kCommand, "warning: " + warning);
    persons = std::move(*demand);
    Progress(kCommand, fmt::format("{} persons in {:.2f} s", persons->persons_size(), seconds()));
  }

  std::error_code error;
  // This overload reports through `error` instead of throwing, and a directory that already exists
  // is no error.
  std::filesystem::create_directories(out, error);
  if (error) return Fail(kCommand, 1, fmt::format("cannot make directory {}: {}", out, error.message()));
  const std::string map_path = (std::filesystem::path(out) / "map.pb").string();
  if (Result<void> written = WriteRecord(map_path, map); !written.ok()) {
    return Fail(kCommand, 1, written.error());
  }
  if (persons) {
    const std::string persons_path = (std::filesystem::path(out) / "persons.pb").string();
    if (Result<void> written = WriteRecord(persons_path, *persons); !written.ok()) {
      return Fail(kCommand, 1, written.error());
    }
  }
  Progress(kCommand, fmt::format("wrote {}{} in {:.2f} s", map_path, persons ? " and persons.pb" : "",
                                 seconds()));
  if (!uri.empty()) {
    // Sends the messages held in memory rather than reading the files back. The optional becomes a
    // pointer here, null when there was no demand.
    if (Result<void> uploaded = Upload(uri, db, map_col, person_col, map, persons ? &*persons : nullptr);
        !uploaded.ok()) {
      return Fail(kCommand, 1, uploaded.error());
    }
    Progress(kCommand, "uploaded to " + db);
  }
  return 0;
}

}  // namespace veloria::maptool
