// veloria-map gen: a synthetic city and its population, the same for the
// same options and seed.

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/flags.h"
#include "tools/citygen/city.h"
#include "tools/map/commands.h"

namespace veloria::maptool {
namespace {

constexpr const char* kCommand = "gen";

// The steady clock does not follow changes of the system time, so the elapsed time cannot come out
// negative.
double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

// Options are checked in full before any work, so a bad command line returns 2 with nothing
// generated or written. After that the order is generate, write the map, write the persons,
// upload; a failure in a later step returns 1 and leaves the results of the earlier steps in
// place.
int RunGen(int argc, char** argv) {
  // The integer flags are parsed as 64-bit values. The range checks on rows, columns and lanes
  // must stay ahead of the casts to int further down, which would otherwise cut off large values
  // silently.
  int64_t rows = 3, cols = 3, persons = 1000, lanes = 2, bus_spacing = 3;
  uint64_t seed = 1;
  double block = 200, speed = 13.89, pois = 1, day_start = 0, day_length = 86400;
  bool subway = true, sidewalks = true;
  std::string out, uri, db = "city", map_col = "map", person_col = "person";
  FlagSet flags("veloria-map gen");
  flags.Int(&rows, "rows", "junction rows of the grid (3 to 200)");
  flags.Int(&cols, "cols", "junction columns of the grid (3 to 200)");
  flags.Int(&persons, "persons", "residents (0 to 1000000); taxis, buses and trains come on top");
  flags.Uint64(&seed, "seed", "random seed: the same seed and options give byte-identical files");
  flags.String(&out, "out", "directory for map.pb and persons.pb (made when missing)");
  flags.Double(&block, "block", "distance between neighbouring junctions, metres");
  flags.Int(&lanes, "lanes", "driving lanes per direction (1 to 6)");
  flags.Double(&speed, "speed", "speed limit of the roads, m/s");
  flags.Bool(&sidewalks, "sidewalks", "sidewalks and crosswalks (walking, bus and subway trips need them)");
  flags.Int(&bus_spacing, "bus-spacing", "grid rows (and columns) between bus loop lines; 0: no buses");
  flags.Bool(&subway, "subway", "one subway line under the middle of the city");
  flags.Double(&pois, "pois", "mean number of POIs per ordinary AOI");
  flags.Double(&day_start, "day-start", "first second of the day the trips and timetables cover");
  flags.Double(&day_length, "day-length", "length of that day, seconds");
  flags.String(&uri, "mongo", "also upload both files to this MongoDB URI");
  flags.String(&db, "db", "database for -mongo");
  flags.String(&map_col, "map-col", "collection of the map for -mongo");
  flags.String(&person_col, "person-col", "collection of the persons for -mongo");
  flags.ParseOrExit(argc, argv);

  auto bad = [&](const std::string& message) {
    return Fail(kCommand, 2, message + "\n" + flags.Usage());
  };
  if (out.empty()) return bad("-out is required");
  // A smaller grid has no junction with more than two arms: without a way
  // to turn round, its two directions of travel never meet.
  if (rows < 3 || rows > 200) return bad(fmt::format("-rows must be 3 to 200, not {}", rows));
  if (cols < 3 || cols > 200) return bad(fmt::format("-cols must be 3 to 200, not {}", cols));
  if (persons < 0 || persons > 1'000'000) {
    return bad(fmt::format("-persons must be 0 to 1000000, not {}", persons));
  }
  if (lanes < 1 || lanes > 6) return bad(fmt::format("-lanes must be 1 to 6, not {}", lanes));
  // The range is tested in the negated form because NaN fails both comparisons and is thereby
  // rejected; testing for speed <= 0 or speed >= 100 would let it through. The other
  // floating-point options follow the same pattern.
  if (!(speed > 0 && speed < 100)) return bad(fmt::format("-speed must be above 0 and below 100 m/s, not {}", speed));
  // The minimum grows with the lane count: 2 lanes give 2 * (7 + 3) + 40 = 60 metres, 6 lanes give
  // 88. It must be computed after the lane check, so that the message shows a bound for a valid
  // lane count.
  const double min_block = 2 * (lanes * 3.5 + 3) + 40;
  if (!(block >= min_block && block <= 5000)) {
    return bad(fmt::format("-block must be {} to 5000 metres with {} lanes, not {}", min_block, lanes, block));
  }
  if (bus_spacing < 0) return bad(fmt::format("-bus-spacing must not be negative, not {}", bus_spacing));
  if (!(pois >= 0 && pois <= 20)) return bad(fmt::format("-pois must be 0 to 20, not {}", pois));
  if (!(day_length >= 60 && day_length <= 7 * 86400)) {
    return bad(fmt::format("-day-length must be 60 to 604800 seconds, not {}", day_length));
  }
  if (!(day_start >= 0)) return bad(fmt::format("-day-start must not be negative, not {}", day_start));

  citygen::CityOptions options;
  options.seed = seed;
  options.grid.rows = static_cast<int>(rows);
  options.grid.cols = static_cast<int>(cols);
  options.grid.block = block;
  options.grid.lanes = static_cast<int>(lanes);
  options.grid.max_speed = speed;
  options.grid.sidewalks = sidewalks;
  options.transit.bus_line_spacing = static_cast<int>(bus_spacing);
  // Without sidewalks the subway is left out whatever -subway says, as its trips need them.
  options.transit.subway = subway && sidewalks;
  options.transit.service_start = day_start;
  // Timetables and trips get the same window. With -day-start 21600 and -day-length 3600 service
  // runs from 21600 to 25200; the end is not wrapped at midnight, so it may lie beyond 86400.
  options.transit.service_end = day_start + day_length;
  options.pois_per_aoi = pois;
  options.population.residents = persons;
  options.population.day_start = day_start;
  options.population.day_length = day_length;
  if (!sidewalks) {
    // Without walkways only cars and taxis can go.
    options.population.walk_share = options.population.bus_share = 0;
    options.population.subway_share = 0;
  }

  const auto start = std::chrono::steady_clock::now();
  Progress(kCommand, fmt::format("generating a {} x {} city with {} residents (seed {})", rows,
                                 cols, persons, seed));
  const citygen::City city = citygen::MakeCity(options);
  Progress(kCommand,
           fmt::format("{} lanes, {} roads, {} junctions, {} AOIs, {} POIs, {} sublines, {} persons "
                       "in {:.2f} s",
                       city.map.lanes_size(), city.map.roads_size(), city.map.junctions_size(),
                       city.map.aois_size(), city.map.pois_size(), city.map.sublines_size(),
                       city.persons.persons_size(), Seconds(start)));

  // This overload reports failure through the error code instead of throwing. A directory that
  // already exists is no error, so a second run into the same place replaces its files.
  std::error_code error;
  std::filesystem::create_directories(out, error);
  if (error) return Fail(kCommand, 1, fmt::format("cannot make directory {}: {}", out, error.message()));
  const std::string map_path = (std::filesystem::path(out) / "map.pb").string();
  const std::string persons_path = (std::filesystem::path(out) / "persons.pb").string();
  // Each file is replaced atomically, but the two together are not: if writing the persons fails,
  // the new map.pb stays beside whatever persons.pb was there before.
  if (Result<void> written = WriteRecord(map_path, city.map); !written.ok()) {
    return Fail(kCommand, 1, written.error());
  }
  if (Result<void> written = WriteRecord(persons_path, city.persons); !written.ok()) {
    return Fail(kCommand, 1, written.error());
  }
  // The time counts from the same start as the line above it, so it includes the generation as
  // well as the writing.
  Progress(kCommand, fmt::format("wrote {} and {} in {:.2f} s", map_path, persons_path, Seconds(start)));
  // The upload comes last, when both files are already on disk, so a status of 1 from here does
  // not mean that they are missing.
  if (!uri.empty()) {
    if (Result<void> uploaded = Upload(uri, db, map_col, person_col, city.map, &city.persons);
        !uploaded.ok()) {
      return Fail(kCommand, 1, uploaded.error());
    }
    Progress(kCommand, fmt::format("uploaded to {}.{} and {}.{}", db, map_col, db, person_col));
  }
  return 0;
}

}  // namespace veloria::maptool
