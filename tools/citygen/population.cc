/*
 * Turns a map and its transit plan into the list of persons to simulate. The AOIs are first sorted
 * into homes, workplaces and errand targets; residents and taxis are drawn from those lists in
 * parallel, each from a random stream keyed by its id, and the buses and trains then follow
 * serially from the transit lines without random draws. The lists and the transit flags are filled
 * in the builder's constructor and just read afterwards, which is what lets the parallel loop
 * share them.
 */
#include "tools/citygen/population.h"

#include <algorithm>
#include <cmath>
#include <ranges>
#include <vector>

#include <tbb/parallel_for.h>

#include "tools/citygen/grid_city.h"
#include "tools/citygen/rng.h"

namespace veloria::citygen {
namespace {

using city::person::v2::Person;
using city::trip::v2::TripMode;

constexpr double kDistanceWalkable = 1200;  // m: longer commutes are not walked

struct Place {
  int32_t aoi = 0;
  double x = 0, y = 0;
  std::vector<int32_t> pois;
};

// Takes the mean of the ring's corners as the AOI's position. A closed ring repeats its first
// corner, so the last position is left out: a square with 5 positions has n = 4. With a single
// position n is 1; with none the loop does not run and the place stays at (0, 0).
Place PlaceOf(const city::map::v2::Aoi& aoi) {
  Place place;
  place.aoi = aoi.id();
  const int n = std::max(1, aoi.positions_size() - 1);
  for (int i = 0; i < n && i < aoi.positions_size(); ++i) {
    place.x += aoi.positions(i).x() / n;
    place.y += aoi.positions(i).y() / n;
  }
  place.pois.assign(aoi.poi_ids().begin(), aoi.poi_ids().end());
  return place;
}

struct Places {
  std::vector<Place> homes, workplaces, errands, all;
};

Places ClassifyAois(const city::map::v2::Map& map) {
  Places places;
  for (const city::map::v2::Aoi& aoi : map.aois()) {
    // This keeps stations out of `all` too, so neither the fallbacks below nor the taxis' homes
    // can land on one.
    if (aoi.type() == city::map::v2::AOI_TYPE_BUS_STATION) continue;
    Place place = PlaceOf(aoi);
    places.all.push_back(place);
    if (aoi.urban_land_use() == "R") {
      places.homes.push_back(place);
    } else {
      places.workplaces.push_back(place);
    }
    if (!place.pois.empty()) places.errands.push_back(place);
  }
  // An empty list falls back to all places so that Resident can index it. If `all` is empty as
  // well, MakePopulation returns before anything is drawn.
  if (places.homes.empty()) places.homes = places.all;
  if (places.workplaces.empty()) places.workplaces = places.all;
  if (places.errands.empty()) places.errands = places.all;
  return places;
}

void SetCar(city::person::v2::VehicleAttribute* v, Rng& rng) {
  v->set_length(std::round(rng.Uniform(4.2, 5.2) * 10) / 10);
  v->set_width(1.8);
  v->set_max_speed(std::round(rng.Uniform(28, 36) * 100) / 100);
  v->set_max_acceleration(3);
  v->set_max_braking_acceleration(-10);
  v->set_usual_acceleration(2);
  v->set_usual_braking_acceleration(-4.5);
  v->set_lane_change_length(10);
  v->set_min_gap(1);
  v->set_headway(1.5);
  v->set_lane_max_speed_recognition_deviation(1);
  v->set_model("normal");
}

void SetBus(city::person::v2::VehicleAttribute* v) {
  v->set_length(12);
  v->set_width(2.5);
  v->set_max_speed(16.67);
  v->set_max_acceleration(1.5);
  v->set_max_braking_acceleration(-8);
  v->set_usual_acceleration(1);
  v->set_usual_braking_acceleration(-3);
  v->set_lane_change_length(15);
  v->set_min_gap(2);
  v->set_headway(2);
  v->set_lane_max_speed_recognition_deviation(1);
  v->set_model("bus");
}

void SetTrain(city::person::v2::VehicleAttribute* v) {
  v->set_length(100);
  v->set_width(3);
  v->set_max_speed(22);
  v->set_max_acceleration(1);
  v->set_max_braking_acceleration(-6);
  v->set_usual_acceleration(0.8);
  v->set_usual_braking_acceleration(-1.2);
  v->set_lane_change_length(0);
  v->set_min_gap(5);
  v->set_headway(3);
  v->set_lane_max_speed_recognition_deviation(1);
  v->set_model("subway");
}

void SetAoi(city::geo::v2::Position* position, int32_t aoi, int32_t poi = -1) {
  position->mutable_aoi_position()->set_aoi_id(aoi);
  if (poi >= 0) position->mutable_aoi_position()->set_poi_id(poi);
}

class PopulationBuilder {
 public:
  PopulationBuilder(const PopulationOptions& o, const city::map::v2::Map& map,
                    const TransitPlan& transit)
      : o_(o), places_(ClassifyAois(map)) {
    for (const TransitLine& line : transit.lines) {
      if (line.type == city::map::v2::SUBLINE_TYPE_BUS) has_bus_ = true;
      if (line.type == city::map::v2::SUBLINE_TYPE_SUBWAY) has_subway_ = true;
    }
  }

  // Keeps times on whole numbers and inside the day, whose last usable second is 86399 with the
  // defaults. std::clamp needs its lower bound not above the upper one, so day_length must be at
  // least 1.
  double Clamp(double t) const {
    return std::clamp(std::round(t), o_.day_start, o_.day_start + o_.day_length - 1);
  }

  // Spends one draw on all modes by taking shares off `u` until it drops below zero. With the
  // default shares and both transit kinds present, a 1000 m trip walks for u below 0.30, takes the
  // bus below 0.45, the subway below 0.55, a taxi below 0.60 and drives otherwise; at 2000 m the
  // limits are 0.15, 0.25 and 0.30.
  TripMode Mode(Rng& rng, double distance) const {
    double u = rng.Uniform();
    if (distance <= kDistanceWalkable && (u -= o_.walk_share * 2) < 0) return TripMode::TRIP_MODE_WALK_ONLY;
    // The flag is tested before the subtraction, so a missing mode leaves `u` untouched and its
    // share ends up with driving, not with the next mode.
    if (has_bus_ && (u -= o_.bus_share) < 0) return TripMode::TRIP_MODE_BUS_WALK;
    if (has_subway_ && (u -= o_.subway_share) < 0) return TripMode::TRIP_MODE_SUBWAY_WALK;
    if ((u -= o_.taxi_share) < 0) return TripMode::TRIP_MODE_TAXI;
    return TripMode::TRIP_MODE_DRIVE_ONLY;
  }

  // The order of the draws is part of the result: adding or moving one changes what this resident
  // draws after it, though no other person. Home and work are drawn independently and can be the
  // same AOI.
  void Resident(int32_t id, Person* person) const {
    Rng rng(o_.seed, static_cast<uint64_t>(id));
    const Place& home = places_.homes[rng.Index(places_.homes.size())];
    const Place& work = places_.workplaces[rng.Index(places_.workplaces.size())];
    person->set_id(id);
    person->set_type(city::person::v2::PERSON_TYPE_NORMAL);
    SetAoi(person->mutable_home(), home.aoi);
    SetAoi(person->mutable_work(), work.aoi);
    SetCar(person->mutable_vehicle_attribute(), rng);
    person->mutable_pedestrian_attribute()->set_speed(
        std::round(std::clamp(rng.Normal(1.34, 0.15), 0.8, 2.0) * 100) / 100);
    person->mutable_bike_attribute()->set_speed(4);
    city::person::v2::PersonProfile* profile = person->mutable_profile();
    // Index(55) yields 0 to 54, so ages run from 18 to 72. The enum draws below start from 1,
    // which leaves the value 0 out.
    profile->set_age(static_cast<int32_t>(18 + rng.Index(55)));
    profile->set_education(static_cast<city::person::v2::Education>(1 + rng.Index(7)));
    profile->set_gender(static_cast<city::person::v2::Gender>(1 + rng.Index(2)));
    profile->set_consumption(static_cast<city::person::v2::Consumption>(1 + rng.Index(5)));
    profile->set_house_id(home.aoi);

    const TripMode commute = Mode(rng, std::hypot(work.x - home.x, work.y - home.y));
    const double day = o_.day_length;
    // Times are fractions of the day: with the defaults the mean departure is 0.3 * 86400 = 25920
    // s, or 7:12, and the return is about 32832 s later.
    const double leave = Clamp(o_.day_start + day * rng.Normal(0.3, 0.06));
    // At least a minute after leaving, whatever the normal draw gives, unless the end of the day
    // cuts that short; it can then equal `leave` but not precede it.
    const double back = Clamp(std::max(leave + 60, leave + day * rng.Normal(0.38, 0.05)));
    city::trip::v2::Schedule* schedule = person->add_schedules();
    schedule->set_loop_count(1);
    auto trip = [&](TripMode mode, const Place& to, const char* activity, int32_t poi = -1) {
      city::trip::v2::Trip* t = schedule->add_trips();
      t->set_mode(mode);
      SetAoi(t->mutable_end(), to.aoi, poi);
      t->set_activity(activity);
      return t;
    };
    trip(commute, work, "work")->set_departure_time(leave);
    trip(commute, home, "home")->set_departure_time(back);
    if (rng.Chance(0.3)) {
      const Place& errand = places_.errands[rng.Index(places_.errands.size())];
      // Without POIs, which happens just when the errand list is the fallback to all places, -1
      // makes SetAoi leave the POI unset.
      const int32_t poi = errand.pois.empty() ? -1 : errand.pois[rng.Index(errand.pois.size())];
      const TripMode mode = Mode(rng, std::hypot(errand.x - home.x, errand.y - home.y));
      const double out = Clamp(back + day * rng.Uniform(0.03, 0.12));
      trip(mode, errand, "shopping", poi)->set_departure_time(out);
      trip(mode, home, "home")->set_wait_time(std::round(day * rng.Uniform(0.01, 0.04)));
    }
  }

  void Taxi(int32_t id, Person* person) const {
    Rng rng(o_.seed, static_cast<uint64_t>(id));
    person->set_id(id);
    person->set_type(city::person::v2::PERSON_TYPE_TAXI);
    SetAoi(person->mutable_home(), places_.all[rng.Index(places_.all.size())].aoi);
    SetCar(person->mutable_vehicle_attribute(), rng);
    // Has to follow SetCar, which sets the model to "normal".
    person->mutable_vehicle_attribute()->set_model("taxi");
  }

  // Trip of a bus along roads [from, to] of its lap (indices wrap), stopping
  // at the stations strictly between the first and the last.
  static city::trip::v2::Trip* BusTrip(const TransitLine& line, size_t first_station,
                                       size_t stations, city::trip::v2::Schedule* schedule) {
    city::trip::v2::Trip* trip = schedule->add_trips();
    trip->set_mode(TripMode::TRIP_MODE_DRIVE_ONLY);
    const size_t m = line.stations.size();
    const size_t last = (first_station + stations) % m;
    SetAoi(trip->mutable_end(), line.stations[last]);
    trip->set_activity("bus service");
    city::routing::v2::Journey* journey = trip->add_routes();
    journey->set_type(city::routing::v2::JOURNEY_TYPE_DRIVING);
    const size_t n = line.roads.size();
    const size_t from = line.station_road[first_station];
    // Counts both end roads; adding n first keeps the unsigned difference from wrapping. With 10
    // roads and stations on roads 0, 2, 4, 6 and 8, the first run covers (8 + 10 - 0) % 10 + 1 = 9
    // roads.
    size_t length = (line.station_road[last] + n - from) % n + 1;
    // In the same example the lap from road 8 to road 8 comes out as 1 and becomes 11: roads 8, 9,
    // 0 and on to 8 again.
    if (length == 1 && stations > 0) length = n + 1;  // a whole lap back to the same road
    for (size_t i = 0; i < length; ++i)
      journey->mutable_driving()->add_road_ids(line.roads[(from + i) % n]);
    for (size_t k = 1; k < stations; ++k) {
      const size_t station = (first_station + k) % m;
      city::trip::v2::TripStop* stop = trip->add_trip_stops();
      stop->mutable_aoi_position()->set_aoi_id(line.stations[station]);
      stop->mutable_lane_position()->set_lane_id(line.stop_lanes[station]);
      stop->mutable_lane_position()->set_s(line.stop_s[station]);
      stop->set_duration(30);
    }
    return trip;
  }

  void Bus(int32_t id, const TransitLine& line, double departure, double service_end,
           Person* person) const {
    person->set_id(id);
    person->set_type(city::person::v2::PERSON_TYPE_NORMAL);
    SetAoi(person->mutable_home(), line.stations.front());
    SetBus(person->mutable_vehicle_attribute());
    city::person::v2::BusAttribute* bus = person->mutable_bus_attribute();
    bus->set_subline_id(line.subline_id);
    bus->set_capacity(60);
    bus->set_type(city::person::v2::BUS_TYPE_BUS);
    const size_t m = line.stations.size();
    // First run: from the first station to the last; then whole laps from
    // the last station round to it again.
    city::trip::v2::Schedule* first = person->add_schedules();
    first->set_departure_time(departure);
    first->set_loop_count(1);
    BusTrip(line, 0, m - 1, first);
    // The first run is charged as a full lap, hence the -1: 64800 s left at 3000 s a lap is 21.6,
    // cut to 21, so 20 laps follow.
    const int laps = static_cast<int>((service_end - departure) / line.lap_time) - 1;
    if (laps > 0) {
      city::trip::v2::Schedule* round = person->add_schedules();
      round->set_wait_time(0);
      round->set_loop_count(laps);
      BusTrip(line, m - 1, m, round);
    }
  }

  void Train(int32_t id, const TransitLine& line, Person* person) const {
    person->set_id(id);
    person->set_type(city::person::v2::PERSON_TYPE_NORMAL);
    SetAoi(person->mutable_home(), line.stations.front());
    SetTrain(person->mutable_vehicle_attribute());
    city::person::v2::BusAttribute* train = person->mutable_bus_attribute();
    train->set_subline_id(line.subline_id);
    train->set_capacity(1200);
    train->set_type(city::person::v2::BUS_TYPE_SUBWAY);
  }

  const PopulationOptions& o_;
  Places places_;
  bool has_bus_ = false;
  bool has_subway_ = false;
};

}  // namespace

city::person::v2::Persons MakePopulation(const PopulationOptions& options,
                                         const city::map::v2::Map& map,
                                         const TransitPlan& transit) {
  city::person::v2::Persons persons;
  PopulationBuilder builder(options, map, transit);
  // With no places there would be nothing to draw a home from; no buses or trains are made either.
  if (builder.places_.all.empty()) return persons;
  const int64_t residents = std::max<int64_t>(0, options.residents);
  // Rounded up, so that a small demand still gets one taxi: 1000 residents at a share of 0.05 and
  // 10 riders per taxi need 5.
  const int64_t taxis =
      residents == 0 ? 0
                     : static_cast<int64_t>(std::ceil(double(residents) * options.taxi_share /
                                                      options.taxi_riders_per_taxi));
  persons.mutable_persons()->Reserve(static_cast<int>(residents + taxis));
  // The records are added beforehand because growing the list is not thread-safe; in the loop each
  // index touches just its own element.
  for (int64_t i = 0; i < residents + taxis; ++i) persons.add_persons();
  // Each person from its own stream: the order of making them is free.
  tbb::parallel_for(int64_t{0}, residents + taxis, [&](int64_t i) {
    const int32_t id = static_cast<int32_t>(i + 1);
    if (i < residents) {
      builder.Resident(id, persons.mutable_persons(static_cast<int>(i)));
    } else {
      builder.Taxi(id, persons.mutable_persons(static_cast<int>(i)));
    }
  });
  int32_t next_id = static_cast<int32_t>(residents + taxis + 1);
  for (const TransitLine& line : transit.lines) {
    if (line.type == city::map::v2::SUBLINE_TYPE_SUBWAY) {
      builder.Train(next_id++, line, persons.add_persons());
      continue;
    }
    // With fewer than two departures there is no gap to measure; the lap time stands in, and the
    // count below comes to one bus, or to none without departures.
    const double headway =
        line.departures.size() > 1 ? line.departures[1] - line.departures[0] : line.lap_time;
    // Enough buses to keep the headway until the first one is back: a lap of 3100 s at a headway
    // of 600 s takes ceil(5.17) = 6, which start at the first 6 departures.
    const size_t buses = std::min(line.departures.size(),
                                  static_cast<size_t>(std::ceil(line.lap_time / headway)));
    const double service_end = options.day_start + options.day_length;
    for (size_t j = 0; j < buses; ++j) {
      builder.Bus(next_id++, line, line.departures[j], service_end, persons.add_persons());
    }
  }
  return persons;
}

}  // namespace veloria::citygen
