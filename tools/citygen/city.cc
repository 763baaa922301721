/*
 * Builds a city in layers over one map record: the grid, then land use and POIs, then transit,
 * then a population made from the finished map and the transit plan. Later layers take what
 * earlier ones wrote, so the order of calls in MakeCity matters. FurnishAois draws everything from
 * one random stream, so adding, removing or reordering a draw changes the AOIs and POIs that
 * follow for the same seed.
 */
#include "tools/citygen/city.h"

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "tools/citygen/rng.h"

namespace veloria::citygen {
namespace {

// Land-use codes of the ordinary AOIs and how often each is drawn.
struct LandUse {
  const char* code;
  double share;
};
constexpr LandUse kLandUses[] = {{"R", 0.55}, {"B", 0.25}, {"M", 0.1}, {"A", 0.1}};

// POI categories by land use.
const char* PoiCategory(const std::string& land_use, Rng& rng) {
  static const char* const kShops[] = {"restaurant", "shop", "cafe", "supermarket"};
  static const char* const kWork[] = {"office", "bank", "hotel", "shop"};
  static const char* const kIndustry[] = {"factory", "warehouse"};
  static const char* const kPublic[] = {"school", "hospital", "library", "park"};
  // The Index arguments have to match the table lengths above. Codes other than R, B and M, such
  // as A, end at the public places.
  if (land_use == "R") return kShops[rng.Index(4)];
  if (land_use == "B") return kWork[rng.Index(4)];
  if (land_use == "M") return kIndustry[rng.Index(2)];
  return kPublic[rng.Index(4)];
}

// Land use and POIs of the ordinary AOIs, drawn from one stream in map order.
void FurnishAois(const CityOptions& options, city::map::v2::Map* map) {
  Rng rng(options.seed, 0x4c414e44);
  for (city::map::v2::Aoi& aoi : *map->mutable_aois()) {
    if (aoi.type() != city::map::v2::AOI_TYPE_OTHER) continue;
    double u = rng.Uniform();
    std::string land_use = kLandUses[0].code;
    for (const LandUse& use : kLandUses) {
      // Takes shares off the draw until it drops below zero: 0.7 leaves 0.15 after R and goes
      // negative at B. If rounding leaves a remainder after the last share, the R set above stays.
      if ((u -= use.share) < 0) {
        land_use = use.code;
        break;
      }
    }
    aoi.set_urban_land_use(land_use);
    // Corner 3 is read below, so a shorter outline keeps its land use but gets no POIs.
    if (aoi.positions_size() < 4) continue;
    // Whole POIs: the integer part, plus one with the chance of the rest.
    const double mean = options.pois_per_aoi;
    // A mean of 1.25 gives one POI, and a second with chance 0.25.
    const int count = static_cast<int>(mean) + (rng.Chance(mean - std::floor(mean)) ? 1 : 0);
    const auto& a = aoi.positions(0);
    const auto& b = aoi.positions(1);
    const auto& d = aoi.positions(3);
    for (int i = 0; i < count; ++i) {
      city::map::v2::Poi* poi = map->add_pois();
      // The new POI is already counted, hence the -1: the first id is kPoiIdBase itself.
      poi->set_id(kPoiIdBase + map->pois_size() - 1);
      poi->set_category(PoiCategory(land_use, rng));
      poi->set_name(fmt::format("{} {}", poi->category(), poi->id() - kPoiIdBase));
      poi->add_functions(poi->category());
      poi->set_capacity(static_cast<int32_t>(20 + rng.Index(200)));
      // A point well inside the rectangle a-b-c-d.
      const double s = rng.Uniform(0.2, 0.8);
      const double t = rng.Uniform(0.2, 0.8);
      poi->mutable_position()->set_x(a.x() + s * (b.x() - a.x()) + t * (d.x() - a.x()));
      poi->mutable_position()->set_y(a.y() + s * (b.y() - a.y()) + t * (d.y() - a.y()));
      poi->set_aoi_id(aoi.id());
      aoi.add_poi_ids(poi->id());
    }
  }
}

}  // namespace

City MakeCity(const CityOptions& options) {
  City city;
  GridLayout layout;
  city.map = MakeGridCity(options.grid, &layout);
  city.map.mutable_header()->set_name(
      fmt::format("veloria city {}x{} seed {}", options.grid.rows, options.grid.cols, options.seed));
  FurnishAois(options, &city.map);
  const TransitPlan transit = AddTransit(options.transit, layout, &city.map);
  PopulationOptions population = options.population;
  population.seed = options.seed;
  city.persons = MakePopulation(population, city.map, transit);
  return city;
}

}  // namespace veloria::citygen
