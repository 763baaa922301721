/*
 * Turns SUMO vehicles and trips into persons with one driving trip each, placed on the lanes and
 * roads of a network imported before. The importer first builds lookup tables from that network,
 * then reads the file in a single pass, storing types and routes as they come and resolving each
 * vehicle against them. A definition must therefore stand before the vehicle that uses it. The
 * first vehicle that cannot be resolved ends the whole import, while flows and persons are only
 * counted and become warnings.
 */
#include "tools/map/sumo_demand.h"

#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <pugixml.hpp>

namespace veloria::maptool {
namespace {

using city::person::v2::Person;

// SUMO's passenger car defaults.
struct VehicleType {
  // Metres, seconds and their quotients, as in SUMO. Both decelerations are positive here; the
  // sign changes when a person is filled in.
  double length = 5, width = 1.8, max_speed = 55.56, accel = 2.6, decel = 4.5,
         emergency_decel = 9, min_gap = 2.5, tau = 1;
};

// Each attribute the element lacks keeps the default from the struct.
VehicleType ReadType(const pugi::xml_node& node) {
  VehicleType t;
  t.length = node.attribute("length").as_double(t.length);
  t.width = node.attribute("width").as_double(t.width);
  t.max_speed = node.attribute("maxSpeed").as_double(t.max_speed);
  t.accel = node.attribute("accel").as_double(t.accel);
  t.decel = node.attribute("decel").as_double(t.decel);
  // Needs `decel` to be read already: a type with decel 10 and no emergencyDecel gets max(9, 10) =
  // 10, so the fallback is never weaker than normal braking. A given value is taken as it is.
  t.emergency_decel = node.attribute("emergencyDecel").as_double(std::max(t.emergency_decel, t.decel));
  t.min_gap = node.attribute("minGap").as_double(t.min_gap);
  t.tau = node.attribute("tau").as_double(t.tau);
  return t;
}

// A position attribute given as a number of metres; SUMO's named positions
// ("random", "free", "max", ...) and a missing attribute give `fallback`.
double Metres(const pugi::xml_node& node, const char* name, double fallback) {
  // A missing attribute reads as an empty string. The end pointer rejects text with anything after
  // the number, and the finite test is needed because strtod also accepts "inf" and "nan". So
  // "12.5" gives 12.5 and "max" gives the fallback.
  const char* text = node.attribute(name).as_string();
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (*text == '\0' || *end != '\0' || !std::isfinite(value)) return fallback;
  return value;
}

// Splits at any run of whitespace, so blank text gives an empty list and not one empty word.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Serves one import: construct, call Run once, then read the warnings. The network is held by
// reference and must outlive the importer.
class DemandImporter {
 public:
  DemandImporter(const std::string& path, const SumoNetwork& network)
      : path_(path), network_(network) {
    // The rightmost driving lane of every road: where vehicles start and end.
    std::unordered_map<int32_t, int32_t> rightmost;
    // Each later driving lane overwrites the one before, so the result is the rightmost only as
    // long as lane_ids run from left to right. The lane id is also used as an index into the map's
    // lanes, which requires ids to equal positions.
    for (const auto& road : network.map.roads()) {
      for (int32_t lane : road.lane_ids()) {
        if (network.map.lanes(lane).type() == city::map::v2::LANE_TYPE_DRIVING) rightmost[road.id()] = lane;
      }
    }
    // Every edge gets its road, but only edges whose road has a driving lane get an entry in
    // edge_lane_. A route may thus pass over an edge on which no vehicle can start or end.
    for (const auto& [edge, road] : network.roads) {
      roads_[edge] = road;
      if (auto it = rightmost.find(road); it != rightmost.end()) edge_lane_[edge] = it->second;
    }
    for (const auto& junction : network.map.junctions()) {
      for (const auto& group : junction.driving_lane_groups())
        movements_.insert(Movement(group.in_road_id(), group.out_road_id()));
    }
  }

  Result<city::person::v2::Persons> Run() {
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_file(path_.c_str());
    if (!parsed) {
      return Error{fmt::format("{}: not a readable XML file: {} (at byte {})", path_,
                               parsed.description(), parsed.offset)};
    }
    const pugi::xml_node root = doc.child("routes");
    if (!root) return Error{fmt::format("{}: no <routes> element: not a SUMO demand file", path_)};
    // Entered before the loop so that vehicles without a type find it. A vType with this id in the
    // file replaces it for the vehicles that follow.
    types_["DEFAULT_VEHTYPE"] = VehicleType{};
    for (pugi::xml_node node : root.children()) {
      const std::string name = node.name();
      // Stays a success unless Vehicle assigns to it; element names not handled below are passed
      // over without a count.
      Result<void> done;
      if (name == "vType") {
        types_[node.attribute("id").as_string()] = ReadType(node);
      } else if (name == "route") {
        routes_[node.attribute("id").as_string()] = Words(node.attribute("edges").as_string());
      } else if (name == "vehicle" || name == "trip") {
        done = Vehicle(node, name == "trip");
      } else if (name == "flow" || name == "person" || name == "personFlow" || name == "routeFlow") {
        ++skipped_[name];
      }
      if (!done.ok()) return Error{fmt::format("{}: {}", path_, done.error())};
    }
    for (const auto& [kind, count] : skipped_) {
      warnings_.push_back(fmt::format("{} <{}> elements are not imported", count, kind));
    }
    // A member is not moved implicitly on return, and the explicit move avoids copying the
    // population. It also leaves persons_ spent, which is why Run is good for one call.
    return std::move(persons_);
  }

  const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  Result<int32_t> LaneOfEdge(const std::string& vehicle, const std::string& edge) const {
    auto it = edge_lane_.find(edge);
    if (it == edge_lane_.end()) {
      return Error{fmt::format("vehicle {}: edge \"{}\" is not a road of the network with a driving lane",
                               vehicle, edge)};
    }
    return it->second;
  }

  // All checks come before the person is added, so a rejected vehicle leaves no half-filled
  // record.
  Result<void> Vehicle(const pugi::xml_node& node, bool trip_element) {
    const std::string id = node.attribute("id").as_string();
    const std::string depart_text = node.attribute("depart").as_string();
    char* end = nullptr;
    const double depart = std::strtod(depart_text.c_str(), &end);
    // Only a plain non-negative number of seconds passes: "90" and "90.5" do, while "triggered" or
    // "0:01:30" end the import.
    if (depart_text.empty() || *end != '\0' || !std::isfinite(depart) || depart < 0) {
      return Error{fmt::format("vehicle {}: depart \"{}\" is not a time in seconds", id, depart_text)};
    }
    std::vector<std::string> edges;
    bool given_route = false;
    // A nested route wins over the route attribute, and that over from/to. The first two give the
    // full path; from/to gives just the two ends, so no route is stored for it.
    if (pugi::xml_node route = node.child("route")) {
      edges = Words(route.attribute("edges").as_string());
      given_route = true;
    } else if (const char* name = node.attribute("route").as_string(); *name) {
      auto it = routes_.find(name);
      if (it == routes_.end()) return Error{fmt::format("vehicle {}: route \"{}\" is not defined before it", id, name)};
      edges = it->second;
      given_route = true;
    } else if (trip_element || node.attribute("from")) {
      edges = {node.attribute("from").as_string(), node.attribute("to").as_string()};
      if (edges[0].empty() || edges[1].empty()) {
        return Error{fmt::format("vehicle {}: a trip needs both from and to", id)};
      }
    }
    // Also catches a route whose edge list is blank; front() and back() below need at least one
    // edge.
    if (edges.empty()) return Error{fmt::format("vehicle {}: no route and no from/to edges", id)};
    std::vector<int32_t> roads;
    for (const std::string& edge : edges) {
      auto it = roads_.find(edge);
      if (it == roads_.end()) {
        return Error{fmt::format("vehicle {}: edge \"{}\" is not in the network", id, edge)};
      }
      roads.push_back(it->second);
    }
    // Edges a, b, c need the movements a to b and b to c; a route of one edge has no pair to test.
    // The ends of a from/to trip need not be neighbours, so they skip this.
    if (given_route) {
      for (size_t i = 1; i < roads.size(); ++i) {
        if (!movements_.count(Movement(roads[i - 1], roads[i]))) {
          return Error{fmt::format("vehicle {}: its route has no connection from edge {} to edge {}", id,
                                   edges[i - 1], edges[i])};
        }
      }
    }
    Result<int32_t> start = LaneOfEdge(id, edges.front());
    if (!start.ok()) return Error{start.error()};
    Result<int32_t> finish = LaneOfEdge(id, edges.back());
    if (!finish.ok()) return Error{finish.error()};

    const std::string type_id = node.attribute("type").as_string("DEFAULT_VEHTYPE");
    auto type = types_.find(type_id);
    if (type == types_.end()) return Error{fmt::format("vehicle {}: vType \"{}\" is not defined before it", id, type_id)};

    Person* person = persons_.add_persons();
    // The size already includes the new person, so ids run 1, 2, 3 in file order. SUMO's own id is
    // text and is kept as a label.
    person->set_id(persons_.persons_size());
    person->set_type(city::person::v2::PERSON_TYPE_NORMAL);
    (*person->mutable_labels())["sumo_id"] = id;
    const double start_length = network_.map.lanes(*start).length();
    const double finish_length = network_.map.lanes(*finish).length();
    city::geo::v2::LanePosition* home = person->mutable_home()->mutable_lane_position();
    home->set_lane_id(*start);
    // Clamped onto the lane: departPos 30 on a lane of 20 m gives 20, and a named position such as
    // "random" gives the start, 0.
    home->set_s(std::clamp(Metres(node, "departPos", 0), 0.0, start_length));
    const VehicleType& t = type->second;
    city::person::v2::VehicleAttribute* v = person->mutable_vehicle_attribute();
    v->set_length(t.length);
    v->set_width(t.width);
    v->set_max_speed(t.max_speed);
    v->set_max_acceleration(t.accel);
    // Braking is stored as a negative acceleration, which CheckPersons insists on: the default
    // type gives -9 here and -4.5 as the usual value.
    v->set_max_braking_acceleration(-t.emergency_decel);
    v->set_usual_acceleration(t.accel);
    v->set_usual_braking_acceleration(-t.decel);
    v->set_lane_change_length(10);
    v->set_min_gap(t.min_gap);
    v->set_headway(t.tau);
    v->set_lane_max_speed_recognition_deviation(1);
    v->set_model(type_id);
    city::trip::v2::Trip* trip = person->add_schedules()->add_trips();
    person->mutable_schedules(0)->set_loop_count(1);
    trip->set_mode(city::trip::v2::TRIP_MODE_DRIVE_ONLY);
    trip->set_departure_time(depart);
    city::geo::v2::LanePosition* arrive = trip->mutable_end()->mutable_lane_position();
    arrive->set_lane_id(*finish);
    // Without a numeric arrivalPos the trip runs to the end of its last lane.
    arrive->set_s(std::clamp(Metres(node, "arrivalPos", finish_length), 0.0, finish_length));
    if (given_route) {
      city::routing::v2::Journey* journey = trip->add_routes();
      journey->set_type(city::routing::v2::JOURNEY_TYPE_DRIVING);
      for (int32_t road : roads) journey->mutable_driving()->add_road_ids(road);
    }
    return {};
  }

  std::string path_;
  const SumoNetwork& network_;
  // Packs an ordered pair into one key: (3, 5) becomes 3 * 2^32 + 5 = 12884901893, different from
  // (5, 3). The casts to uint32_t keep a negative id from spilling sign bits into the other half.
  static uint64_t Movement(int32_t from, int32_t to) {
    return (uint64_t(uint32_t(from)) << 32) | uint32_t(to);
  }

  std::unordered_map<std::string, int32_t> edge_lane_;
  std::unordered_map<std::string, int32_t> roads_;  // edge -> road
  std::unordered_set<uint64_t> movements_;         // (from road, to road)
  std::map<std::string, VehicleType> types_;
  std::map<std::string, std::vector<std::string>> routes_;
  // Ordered by element name, so the warnings come in the same order on every run.
  std::map<std::string, int> skipped_;
  std::vector<std::string> warnings_;
  city::person::v2::Persons persons_;
};

}  // namespace

// A null `warnings` is accepted; otherwise its contents are replaced, even when the import fails.
// They have to be fetched after Run, which fills them at its end, so a failed import gives an
// empty list.
Result<city::person::v2::Persons> ImportSumoDemand(const std::string& path, const SumoNetwork& network,
                                                   std::vector<std::string>* warnings) {
  DemandImporter importer(path, network);
  Result<city::person::v2::Persons> persons = importer.Run();
  if (warnings) *warnings = importer.warnings();
  return persons;
}

}  // namespace veloria::maptool
