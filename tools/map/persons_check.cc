/*
 * Goes through the population once and collects problems as text instead of stopping at the first,
 * so one person can add several errors. Lookups built from the map beforehand, subline types by id
 * and the set of road ids, answer the reference checks, while the core position checker judges
 * places. Only the report's errors are filled here; its warnings stay empty.
 */
#include "tools/map/persons_check.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/person_check.h"

namespace veloria::maptool {
namespace {

// Messages past this many are counted, not listed.
constexpr size_t kMaxListed = 50;

}  // namespace

CheckReport CheckPersons(const city::map::v2::Map& map, const city::person::v2::Persons& persons) {
  CheckReport report;
  size_t dropped = 0;
  // The first 50 messages are kept and the rest only counted: 53 problems give 50 messages and a
  // closing "... and 3 more of these". Since the first error is always stored, ok() stays right.
  auto error = [&](std::string text) {
    if (report.errors.size() < kMaxListed) {
      report.errors.push_back(std::move(text));
    } else {
      ++dropped;
    }
  };
  const core::PersonCheck positions(map);
  std::unordered_map<int32_t, city::map::v2::SublineType> sublines;
  for (const auto& subline : map.sublines()) sublines[subline.id()] = subline.type();
  std::unordered_set<int32_t> roads;
  for (const auto& road : map.roads()) roads.insert(road.id());
  std::unordered_set<int32_t> ids;
  for (const auto& person : persons.persons()) {
    const int32_t id = person.id();
    // An id used three times gives two errors, and the repeated persons still go through all the
    // checks below.
    if (!ids.insert(id).second) error(fmt::format("person id {} appears more than once", id));
    if (!person.home().has_aoi_position() && !person.home().has_lane_position()) {
      error(fmt::format("person {}: home has neither an aoi nor a lane position", id));
    }
    if (Result<void> checked = positions.CheckPositions(person); !checked.ok()) error(checked.error());
    // An unset message reads as its default instance, so taking the reference before the presence
    // test is harmless.
    const auto& v = person.vehicle_attribute();
    if (!person.has_vehicle_attribute()) {
      // The ranges are written as one negated conjunction so that a NaN, for which every
      // comparison is false, is reported too. Braking values must be negative: -4.5 passes, 0 and
      // 4.5 do not.
      error(fmt::format("person {} has no vehicle attribute", id));
    } else if (!(v.length() > 0 && v.width() > 0 && v.max_speed() > 0 && v.max_acceleration() > 0 &&
                 v.max_braking_acceleration() < 0 && v.usual_acceleration() > 0 &&
                 v.usual_braking_acceleration() < 0 && v.min_gap() >= 0 && v.headway() >= 0)) {
      error(fmt::format("person {}: vehicle attribute out of range ({})", id, v.ShortDebugString()));
    }
    if (person.has_bus_attribute()) {
      const auto& bus = person.bus_attribute();
      auto it = sublines.find(bus.subline_id());
      if (it == sublines.end()) {
        error(fmt::format("person {}: subline {} is not in the map", id, bus.subline_id()));
      } else if (bus.type() == city::person::v2::BUS_TYPE_SUBWAY &&
                 it->second != city::map::v2::SUBLINE_TYPE_SUBWAY) {
        error(fmt::format("person {} is a subway train but subline {} is not a subway line", id,
                          bus.subline_id()));
      }
    }
    for (const auto& schedule : person.schedules()) {
      for (const auto& trip : schedule.trips()) {
        for (const auto& journey : trip.routes()) {
          // A journey without a driving part gives an empty list here. Only membership in the map
          // is tested, not whether consecutive roads connect.
          for (int32_t road : journey.driving().road_ids()) {
            if (!roads.count(road)) {
              error(fmt::format("person {}: given route over road {}, which is not in the map", id, road));
            }
          }
        }
      }
    }
  }
  // Pushed directly, because the list is full by now and `error` would only count this line as
  // dropped.
  if (dropped > 0) report.errors.push_back(fmt::format("... and {} more of these", dropped));
  return report;
}

}  // namespace veloria::maptool
