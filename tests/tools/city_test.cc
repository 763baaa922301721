// Generated cities: the same seed gives the same records, and every city the
// generator makes is a map the simulator builds and a population the input
// loader takes, with working transit lines and fleets.

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/person_check.h"
#include "core/person_migration.h"
#include "tools/citygen/city.h"
#include "tools/map/map_check.h"
#include "tools/map/network.h"

namespace veloria::citygen {
namespace {

using city::map::v2::Map;
using city::person::v2::Person;

// Sets only the size, the population and the seed; everything else keeps the generator's defaults.
CityOptions Options(int rows, int cols, int64_t residents, uint64_t seed) {
  CityOptions options;
  options.grid.rows = rows;
  options.grid.cols = cols;
  options.population.residents = residents;
  options.seed = seed;
  return options;
}

// Comparing serialized bytes covers all set fields without naming them, and a changed order of
// repeated entries counts as a difference too.
std::string Bytes(const google::protobuf::Message& message) {
  std::string bytes;
  EXPECT_TRUE(message.SerializeToString(&bytes));
  return bytes;
}

struct Shape {
  int rows, cols;
  int64_t residents;
  uint64_t seed;
  int lanes;
  int bus_spacing;
};

class GeneratedCityTest : public ::testing::TestWithParam<Shape> {
 protected:
  // Residents and transit share one window, 3600 to 10800. Because it does not start at zero, a
  // time counted from the start of the window by mistake would fall below 3600 and be noticed.
  CityOptions MakeOptions() const {
    CityOptions options = Options(GetParam().rows, GetParam().cols, GetParam().residents,
                                  GetParam().seed);
    options.grid.lanes = GetParam().lanes;
    options.transit.bus_line_spacing = GetParam().bus_spacing;
    options.population.day_start = 3600;
    options.population.day_length = 7200;
    options.transit.service_start = 3600;
    options.transit.service_end = 3600 + 7200;
    return options;
  }
};

TEST_P(GeneratedCityTest, SameSeedGivesTheSameRecordsAndAnotherSeedOthers) {
  const CityOptions options = MakeOptions();
  const City a = MakeCity(options);
  const City b = MakeCity(options);
  EXPECT_EQ(Bytes(a.map), Bytes(b.map));
  EXPECT_EQ(Bytes(a.persons), Bytes(b.persons));
  // Only the persons have to change with the seed; nothing is required of the map.
  CityOptions other = options;
  other.seed += 1;
  EXPECT_NE(Bytes(MakeCity(other).persons), Bytes(a.persons));
}

TEST_P(GeneratedCityTest, MapPassesTheCheckAndBuilds) {
  const City city = MakeCity(MakeOptions());
  // Warnings are held to the same standard as errors, so a generator change that only adds a
  // warning fails here.
  const maptool::CheckReport report = maptool::CheckMap(city.map);
  EXPECT_THAT(report.errors, ::testing::IsEmpty());
  EXPECT_THAT(report.warnings, ::testing::IsEmpty());
  const Result<void> built = maptool::BuildInChild(city.map);
  EXPECT_TRUE(built.ok()) << built.error();
}

TEST_P(GeneratedCityTest, PersonsPassTheLoaderChecks) {
  const City city = MakeCity(MakeOptions());
  core::PersonCheck check(city.map);
  // Built once from the city's map and reused for all persons, so positions are checked against
  // the very map they were generated with.
  std::set<int32_t> ids;
  for (const Person& person : city.persons.persons()) {
    EXPECT_TRUE(ids.insert(person.id()).second) << "duplicate id " << person.id();
    EXPECT_GT(person.id(), 0);
    // Without a speed the loader takes a database record for the earlier schema.
    EXPECT_FALSE(core::IsEarlierPersonRecord(person)) << person.id();
    const Result<void> positions = check.CheckPositions(person);
    EXPECT_TRUE(positions.ok()) << positions.error();
    // On two bools `!=` is an exclusive or: a home has an AOI position or a lane position, but not
    // both and not neither.
    EXPECT_TRUE(person.home().has_aoi_position() != person.home().has_lane_position());
    const auto& v = person.vehicle_attribute();
    EXPECT_GT(v.length(), 0);
    EXPECT_GT(v.width(), 0);
    EXPECT_GT(v.max_speed(), 0);
    EXPECT_GT(v.max_acceleration(), 0);
    // Braking is stored as a negative acceleration, so the sign is part of the record's contract.
    EXPECT_LT(v.max_braking_acceleration(), 0);
    EXPECT_GT(v.usual_acceleration(), 0);
    EXPECT_LT(v.usual_braking_acceleration(), 0);
    EXPECT_GE(v.min_gap(), 0);
    EXPECT_GE(v.headway(), 0);
    for (const auto& schedule : person.schedules()) {
      for (const auto& trip : schedule.trips()) {
        // A departure time is optional, so trips without one are passed over. Where present it
        // lies in the half-open window: 3600 is allowed, 10800 is not.
        if (trip.has_departure_time()) {
          EXPECT_GE(trip.departure_time(), 3600);
          EXPECT_LT(trip.departure_time(), 3600 + 7200);
        }
      }
    }
  }
}

// The values are rows, columns, residents, seed, lanes and bus line spacing. `Shape{4, 6, 500, 42,
// 1, 2}` is a 4 by 6 grid with 500 residents, seed 42, one lane and a spacing of 2.
INSTANTIATE_TEST_SUITE_P(Shapes, GeneratedCityTest,
                         ::testing::Values(Shape{3, 3, 300, 1, 2, 3}, Shape{4, 6, 500, 42, 1, 2},
                                           Shape{7, 5, 800, 9, 3, 3}, Shape{3, 4, 50, 3, 2, 1}),
                         [](const auto& info) {
                           // Test names must be unique and made of letters, digits and
                           // underscores. The first shape becomes "3x3_seed1", so two shapes with
                           // equal size and seed would clash.
                           const Shape& s = info.param;
                           return std::to_string(s.rows) + "x" + std::to_string(s.cols) + "_seed" +
                                  std::to_string(s.seed);
                         });

// Which junction movements exist: (in road, out road).
std::set<std::pair<int32_t, int32_t>> Movements(const Map& map) {
  std::set<std::pair<int32_t, int32_t>> movements;
  for (const auto& junction : map.junctions()) {
    for (const auto& group : junction.driving_lane_groups()) {
      // A group without lanes cannot be driven, so it does not count as a movement.
      if (!group.lane_ids().empty()) movements.insert({group.in_road_id(), group.out_road_id()});
    }
  }
  return movements;
}

TEST(TransitTest, BusesDriveConnectedRoutesAndStopAtTheirSublinesStations) {
  const City city = MakeCity(Options(6, 6, 100, 5));
  const auto movements = Movements(city.map);
  // The pointers refer into `city.map`, so `city` has to outlive this map and stay unchanged.
  std::map<int32_t, const city::map::v2::PublicTransportSubline*> sublines;
  for (const auto& subline : city.map.sublines()) sublines[subline.id()] = &subline;
  std::map<int32_t, std::set<int32_t>> road_lanes;
  for (const auto& road : city.map.roads())
    road_lanes[road.id()].insert(road.lane_ids().begin(), road.lane_ids().end());

  std::map<int32_t, int> buses;
  for (const Person& person : city.persons.persons()) {
    // Subway trains carry a bus attribute as well, so its presence alone does not make a person a
    // bus.
    if (!person.has_bus_attribute() ||
        person.bus_attribute().type() != city::person::v2::BUS_TYPE_BUS) {
      continue;
    }
    // `at` throws on an unknown id, so a bus that names a missing subline fails the test.
    const auto* subline = sublines.at(person.bus_attribute().subline_id());
    ASSERT_EQ(subline->type(), city::map::v2::SUBLINE_TYPE_BUS);
    ++buses[subline->id()];
    const std::set<int32_t> stations(subline->aoi_ids().begin(), subline->aoi_ids().end());
    // A bus starts out at the first station of its subline.
    EXPECT_EQ(person.home().aoi_position().aoi_id(), subline->aoi_ids(0));
    for (const auto& schedule : person.schedules()) {
      for (const auto& trip : schedule.trips()) {
        EXPECT_EQ(trip.mode(), city::trip::v2::TRIP_MODE_DRIVE_ONLY);
        EXPECT_TRUE(stations.count(trip.end().aoi_position().aoi_id()));
        ASSERT_EQ(trip.routes_size(), 1);
        const auto& roads = trip.routes(0).driving().road_ids();
        ASSERT_GE(roads.size(), 2);
        // Checks neighbouring pairs: a route over roads 1, 2, 3 needs the movements (1, 2) and (2,
        // 3).
        for (int i = 1; i < roads.size(); ++i) {
          EXPECT_TRUE(movements.count({roads[i - 1], roads[i]}))
              << "no movement from road " << roads[i - 1] << " to " << roads[i];
        }
        EXPECT_GT(trip.trip_stops_size(), 0);
        for (const auto& stop : trip.trip_stops()) {
          EXPECT_TRUE(stations.count(stop.aoi_position().aoi_id()));
          // A stop is reachable only if its lane belongs to a road of the route. A road missing
          // from the map gets an empty lane set here and so never matches.
          const bool on_route = std::any_of(roads.begin(), roads.end(), [&](int32_t road) {
            return road_lanes[road].count(stop.lane_position().lane_id()) > 0;
          });
          EXPECT_TRUE(on_route) << "stop lane " << stop.lane_position().lane_id();
        }
      }
    }
  }
  // Every bus subline has its buses.
  for (const auto& subline : city.map.sublines()) {
    if (subline.type() == city::map::v2::SUBLINE_TYPE_BUS) {
      // A subline without buses reads as 0 and fails the check, since indexing adds the missing
      // entry.
      EXPECT_GT(buses[subline.id()], 0) << subline.name();
      EXPECT_GT(subline.schedules().departure_times_size(), 0);
      // One offset for each hop between stations, so five stations need four.
      EXPECT_EQ(subline.schedules().offset_times_size(), subline.aoi_ids_size() - 1);
      EXPECT_FALSE(subline.taz_costs().empty());
    }
  }
}

TEST(TransitTest, SubwayHasOneTrainPerSublineOnSingleLaneSegments) {
  const City city = MakeCity(Options(5, 9, 100, 5));
  std::map<int32_t, const city::map::v2::Lane*> lanes;
  for (const auto& lane : city.map.lanes()) lanes[lane.id()] = &lane;
  std::map<int32_t, const city::map::v2::Road*> roads;
  for (const auto& road : city.map.roads()) roads[road.id()] = &road;
  int subway_sublines = 0;
  for (const auto& subline : city.map.sublines()) {
    if (subline.type() != city::map::v2::SUBLINE_TYPE_SUBWAY) continue;
    ++subway_sublines;
    EXPECT_GE(subline.aoi_ids_size(), 2);
    EXPECT_EQ(subline.station_connection_road_ids_size(), subline.aoi_ids_size() - 1);
    EXPECT_EQ(subline.schedules().offset_times_size(), subline.aoi_ids_size() - 1);
    // `k` is the hop from station `k` to `k + 1`. With four stations it runs over 0, 1 and 2.
    for (int k = 0; k + 1 < subline.aoi_ids_size(); ++k) {
      const auto& list = subline.station_connection_road_ids(k).road_ids();
      ASSERT_EQ(list.size(), 1);
      const auto* road = roads.at(list[0]);
      ASSERT_EQ(road->lane_ids_size(), 1);
      const auto* lane = lanes.at(road->lane_ids(0));
      EXPECT_EQ(lane->type(), city::map::v2::LANE_TYPE_RAIL_TRANSIT);
      // The last segment may end without a successor, so only the upper bound holds for all of
      // them.
      EXPECT_LE(lane->successors_size(), 1);
      // Inner segments run on through a rail junction lane to the next one.
      if (k + 2 < subline.aoi_ids_size()) {
        // Follows the chain from this segment's lane through the junction lane to the lane of
        // segment `k + 1`. Exactly one successor at each step leaves a train no choice of way.
        ASSERT_EQ(lane->successors_size(), 1);
        const auto* junction_lane = lanes.at(lane->successors(0).id());
        ASSERT_EQ(junction_lane->successors_size(), 1);
        EXPECT_EQ(junction_lane->successors(0).id(),
                  roads.at(subline.station_connection_road_ids(k + 1).road_ids(0))->lane_ids(0));
      }
    }
  }
  EXPECT_EQ(subway_sublines, 2);
  int trains = 0;
  for (const Person& person : city.persons.persons()) {
    // A person without the attribute yields the default message, so no presence check is needed as
    // long as the default type is not subway.
    if (person.bus_attribute().type() == city::person::v2::BUS_TYPE_SUBWAY) ++trains;
  }
  EXPECT_EQ(trains, 2);
}

TEST(PopulationTest, ResidentsUseEveryModeAndTaxisServeThem) {
  CityOptions options = Options(10, 10, 3000, 11);
  const City city = MakeCity(options);
  std::map<city::trip::v2::TripMode, int> modes;
  int residents = 0, taxis = 0;
  std::set<int32_t> homes;
  for (const Person& person : city.persons.persons()) {
    // Taxis are persons too. They are counted apart and must come without a schedule of their own.
    if (person.type() == city::person::v2::PERSON_TYPE_TAXI) {
      ++taxis;
      EXPECT_TRUE(person.schedules().empty());
      continue;
    }
    // Buses and trains are left out as well, so that the count below can be exactly the 3000
    // residents asked for.
    if (person.has_bus_attribute()) continue;
    ++residents;
    homes.insert(person.home().aoi_position().aoi_id());
    ASSERT_GE(person.schedules_size(), 1);
    const auto& trips = person.schedules(0).trips();
    // Must stop the test on failure, because `trips[1]` is read below.
    ASSERT_GE(trips.size(), 2);
    // Out to work and back home again, the return later.
    EXPECT_EQ(trips[trips.size() - 1].end().aoi_position().aoi_id(),
              person.home().aoi_position().aoi_id());
    EXPECT_LT(trips[0].departure_time(), trips[1].departure_time());
    for (const auto& trip : trips) ++modes[trip.mode()];
  }
  EXPECT_EQ(residents, 3000);
  EXPECT_GT(taxis, 0);
  // Guards against residents being crowded into a few homes.
  EXPECT_GT(homes.size(), 20u);
  for (auto mode : {city::trip::v2::TRIP_MODE_DRIVE_ONLY, city::trip::v2::TRIP_MODE_WALK_ONLY,
                    city::trip::v2::TRIP_MODE_BUS_WALK, city::trip::v2::TRIP_MODE_SUBWAY_WALK,
                    city::trip::v2::TRIP_MODE_TAXI}) {
    // With 3000 residents and at least two trips each there are 6000 trips or more, so over 50 per
    // mode is a low bar that still catches a mode that has all but vanished. A mode nobody used
    // reads as 0.
    EXPECT_GT(modes[mode], 50) << city::trip::v2::TripMode_Name(mode);
  }
}

TEST(PopulationTest, CityWithoutTransitDrivesInsteadOfRiding) {
  CityOptions options = Options(4, 4, 500, 2);
  // Bus lines and the subway are switched off separately; both are needed to reach a map without
  // any subline.
  options.transit.bus_line_spacing = 0;
  options.transit.subway = false;
  const City city = MakeCity(options);
  EXPECT_EQ(city.map.sublines_size(), 0);
  for (const Person& person : city.persons.persons()) {
    EXPECT_FALSE(person.has_bus_attribute());
    for (const auto& schedule : person.schedules()) {
      for (const auto& trip : schedule.trips()) {
        // Without sublines a transit trip could not be carried out, so none may be generated for
        // anyone.
        EXPECT_NE(trip.mode(), city::trip::v2::TRIP_MODE_BUS_WALK);
        EXPECT_NE(trip.mode(), city::trip::v2::TRIP_MODE_SUBWAY_WALK);
      }
    }
  }
}

}  // namespace
}  // namespace veloria::citygen
