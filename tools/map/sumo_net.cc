/*
 * Turns one SUMO network file into map records in two stages: the XML is first read into plain
 * structs, then roads and junctions are built from those. Importer holds the state for one file,
 * and its steps depend on their order. Roads must exist before junctions, because junction lanes
 * look up road and lane ids made earlier. Within junctions, conflict points and signals come last,
 * since they need each lane's final link index. Errors travel up as Result values and get the
 * file's path put in front, while connections too short to keep only add a warning.
 */
#include "tools/map/sumo_net.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "tools/citygen/lane_crossing.h"

namespace veloria::maptool {
namespace {

using city::map::v2::LaneTurn;
using city::map::v2::LaneType;
using city::map::v2::LightState;

// Lanes are numbered from 0, so these bases keep the three kinds of id apart as long as there are
// fewer than 200 million lanes and 100 million roads. The third road, for example, gets 200000002.
constexpr int32_t kRoadIdBase = 200'000'000;
constexpr int32_t kJunctionIdBase = 300'000'000;

struct P {
  double x = 0, y = 0;
};

double Distance(P a, P b) { return std::hypot(a.x - b.x, a.y - b.y); }

double Length(const std::vector<P>& line) { return citygen::PolylineLength(line); }

struct Lane {
  std::string id;
  int index = 0;
  double speed = 0;
  // Also the width taken when the file gives a lane none.
  double width = 3.2;
  std::vector<P> shape;
  LaneType type = city::map::v2::LANE_TYPE_DRIVING;
};

// Once read, a lane's position in `lanes` equals its SUMO index; Read rejects an edge where this
// fails, and LaneOf indexes by it.
struct Edge {
  std::string id;
  std::string function;  // empty for a normal edge
  std::string from, to;
  std::vector<Lane> lanes;  // by SUMO index
};

struct Connection {
  std::string from, to, via, tl, dir;
  int from_lane = 0, to_lane = 0;
  // -1 means the file gives no link index; such a lane has no row in the right-of-way table and
  // stays green in every signal phase.
  int link_index = -1;
  // Resolved once read: the edges (indices) and lanes at both sides.
  size_t from_edge = 0, to_edge = 0;
  // Both point into the lane vectors held by `edges_`, so no edge or lane may be added, removed or
  // reordered once connections are being read.
  const Lane* in = nullptr;
  const Lane* out = nullptr;
};

struct Junction {
  std::string id, type;
  std::vector<std::string> int_lanes, inc_lanes;
  std::map<int, std::pair<std::string, std::string>> requests;  // index -> (response, foes)
};

// `state` has one character per link index, not per map lane; Signals translates between the two.
struct Phase {
  double duration = 0;
  std::string state;
};

// The shape attribute: "x,y x,y ...".
Result<std::vector<P>> ParseShape(const std::string& text, const std::string& what) {
  // An empty attribute gives an empty line without an error, so callers must expect lanes without
  // points. Only the first two numbers of a point are used: "3,4,7" is read as (3, 4).
  std::vector<P> points;
  std::istringstream in(text);
  for (std::string pair; in >> pair;) {
    P p;
    if (std::sscanf(pair.c_str(), "%lf,%lf", &p.x, &p.y) != 2) {
      return Error{fmt::format("{}: bad point \"{}\" in its shape", what, pair)};
    }
    // A point that repeats the one before it is dropped, so no segment has zero length and the
    // direction of an end segment can be computed from its two points.
    if (points.empty() || Distance(points.back(), p) > 1e-6) points.push_back(p);
  }
  return points;
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// What a lane is for, from its allowed classes: only pedestrians walk, only
// rail vehicles run on rails, anything else is driven.
LaneType TypeOf(const pugi::xml_node& lane) {
  const std::string allow = lane.attribute("allow").as_string();
  // A lane without an `allow` list counts as driven, even if it has a list of disallowed classes,
  // which is not looked at here.
  if (allow.empty()) return city::map::v2::LANE_TYPE_DRIVING;
  const std::vector<std::string> classes = Words(allow);
  static const std::set<std::string> kRail = {"rail", "rail_urban", "rail_electric", "rail_fast",
                                              "subway", "tram", "cable_car"};
  // The list must be exactly this one class: "pedestrian bicycle" is a driving lane. Rail likewise
  // needs every class to be a rail class, so "tram bus" is driven too.
  if (classes == std::vector<std::string>{"pedestrian"}) return city::map::v2::LANE_TYPE_WALKING;
  if (std::all_of(classes.begin(), classes.end(), [](const std::string& c) { return kRail.count(c); }))
    return city::map::v2::LANE_TYPE_RAIL_TRANSIT;
  return city::map::v2::LANE_TYPE_DRIVING;
}

LaneTurn TurnOf(const std::string& dir) {
  if (dir == "s") return city::map::v2::LANE_TURN_STRAIGHT;
  if (dir == "l" || dir == "L") return city::map::v2::LANE_TURN_LEFT;
  if (dir == "r" || dir == "R") return city::map::v2::LANE_TURN_RIGHT;
  if (dir == "t") return city::map::v2::LANE_TURN_AROUND;
  // An unknown or missing direction counts as straight. Above, partial turns (capital letters) are
  // not told apart from full ones.
  return city::map::v2::LANE_TURN_STRAIGHT;
}

// SUMO's signal characters as light states: the green and off kinds let
// traffic go; yellow and red-yellow are yellow; red and stop are red.
LightState LightOf(char c) {
  switch (c) {
    case 'G': case 'g': case 'o': case 'O': return city::map::v2::LIGHT_STATE_GREEN;
    case 'y': case 'Y': case 'u': return city::map::v2::LIGHT_STATE_YELLOW;
    // A character not listed above also ends up here, so an unknown signal state stops traffic.
    default: return city::map::v2::LIGHT_STATE_RED;
  }
}

// A lane of a junction as it is being built.
struct JunctionLane {
  // Both the lane's id and its position in the map's lane list and in `shapes_`.
  int32_t id = 0;
  int link_index = -1;  // in the junction's right-of-way table and signal states
  std::string tl;
  // Overlaps leaves these lanes out of the conflict points.
  bool walking_area = false;
};

// Good for a single Run: the result is moved out at the end, and the tables filled by Read are not
// cleared.
class Importer {
 public:
  explicit Importer(std::string path) : path_(std::move(path)) {}

  Result<SumoNetwork> Run() {
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_file(path_.c_str());
    if (!parsed) {
      return Error{fmt::format("{}: not a readable XML file: {} (at byte {})", path_,
                               parsed.description(), parsed.offset)};
    }
    const pugi::xml_node net = doc.child("net");
    if (!net) return Error{fmt::format("{}: no <net> element: not a SUMO network", path_)};
    if (Result<void> read = Read(net); !read.ok()) return Error{path_ + ": " + read.error()};
    Header(net);
    MakeRoads();
    if (Result<void> made = MakeJunctions(); !made.ok()) return Error{path_ + ": " + made.error()};
    return std::move(out_);
  }

 private:
  // Edges are read completely before connections, because each connection stores pointers to its
  // lanes, which would dangle if `edges_` grew afterwards. Junctions and signal programs are only
  // looked up by id later. The first bad shape, lane numbering or connection ends the import.
  Result<void> Read(const pugi::xml_node& net) {
    for (pugi::xml_node e : net.children("edge")) {
      Edge edge{.id = e.attribute("id").as_string(),
                .function = e.attribute("function").as_string(),
                .from = e.attribute("from").as_string(),
                .to = e.attribute("to").as_string(),
                .lanes = {}};
      // "normal" and a missing attribute mean the same; later code recognises a normal edge only
      // by the empty string.
      if (edge.function == "normal") edge.function.clear();
      for (pugi::xml_node l : e.children("lane")) {
        Lane lane{.id = l.attribute("id").as_string(),
                  .index = l.attribute("index").as_int(),
                  .speed = l.attribute("speed").as_double(),
                  .width = l.attribute("width").as_double(3.2),
                  .shape = {},
                  .type = TypeOf(l)};
        Result<std::vector<P>> shape = ParseShape(l.attribute("shape").as_string(), "lane " + lane.id);
        if (!shape.ok()) return Error{shape.error()};
        lane.shape = std::move(*shape);
        // The edge's function overrides the `allow` list here, so these lanes are walked whatever
        // classes they name.
        if (edge.function == "crossing" || edge.function == "walkingarea") {
          lane.type = city::map::v2::LANE_TYPE_WALKING;
        }
        edge.lanes.push_back(std::move(lane));
      }
      // The file may list lanes in any order. After sorting, gaps and duplicates show up as a
      // mismatch with the position: indices 0 and 2 fail at i = 1, and so do 0 and 0.
      std::sort(edge.lanes.begin(), edge.lanes.end(),
                [](const Lane& a, const Lane& b) { return a.index < b.index; });
      for (size_t i = 0; i < edge.lanes.size(); ++i) {
        if (edge.lanes[i].index != static_cast<int>(i)) {
          return Error{fmt::format("edge {}: lane indices are not 0 to {}", edge.id, edge.lanes.size() - 1)};
        }
        // `edges_.size()` is the position this edge is about to get, as it is appended only after
        // the loop. Positions are stored instead of pointers because they stay valid while
        // `edges_` grows.
        lane_index_[edge.lanes[i].id] = {edges_.size(), i};
      }
      edge_index_[edge.id] = edges_.size();
      edges_.push_back(std::move(edge));
    }
    for (pugi::xml_node j : net.children("junction")) {
      Junction junction{.id = j.attribute("id").as_string(), .type = j.attribute("type").as_string(),
                        .int_lanes = Words(j.attribute("intLanes").as_string()),
                        .inc_lanes = Words(j.attribute("incLanes").as_string()),
                        .requests = {}};
      // Leaving these out means that no map junction is made for them and that they cannot claim
      // lanes in MakeJunctions.
      if (junction.type == "internal") continue;
      for (pugi::xml_node r : j.children("request")) {
        junction.requests[r.attribute("index").as_int()] = {r.attribute("response").as_string(),
                                                            r.attribute("foes").as_string()};
      }
      junction_index_[junction.id] = junctions_.size();
      junctions_.push_back(std::move(junction));
    }
    for (pugi::xml_node c : net.children("connection")) {
      Connection connection{.from = c.attribute("from").as_string(),
                            .to = c.attribute("to").as_string(),
                            .via = c.attribute("via").as_string(),
                            .tl = c.attribute("tl").as_string(),
                            .dir = c.attribute("dir").as_string(),
                            .from_lane = c.attribute("fromLane").as_int(),
                            .to_lane = c.attribute("toLane").as_int(),
                            .link_index = c.attribute("linkIndex").as_int(-1)};
      // Both ends are checked first, so that the two lookups with at() below cannot throw.
      for (const std::string& edge : {connection.from, connection.to}) {
        if (!edge_index_.count(edge)) {
          return Error{fmt::format("connection from {} to {}: edge {} is not in the network",
                                   connection.from, connection.to, edge)};
        }
      }
      connection.from_edge = edge_index_.at(connection.from);
      connection.to_edge = edge_index_.at(connection.to);
      connection.in = LaneOf(connection.from, connection.from_lane);
      connection.out = LaneOf(connection.to, connection.to_lane);
      if (!connection.in || !connection.out) {
        return Error{fmt::format("connection from {} lane {} to {} lane {}: no such lane",
                                 connection.from, connection.from_lane, connection.to,
                                 connection.to_lane)};
      }
      connections_.push_back(std::move(connection));
    }
    for (const Connection& c : connections_) {
      const Lane* a = c.in;
      const Lane* b = c.out;
      // Lanes without points are kept out of these tables, which lets WalkingAreaLine take the
      // first or last point of a neighbour without checking.
      if (!a->shape.empty() && !b->shape.empty()) {
        into_[b->id].push_back(a);
        out_of_[a->id].push_back(b);
      }
    }
    for (pugi::xml_node t : net.children("tlLogic")) {
      const std::string id = t.attribute("id").as_string();
      // The entry is made even for a program without phases, so a later program with the same id
      // is still ignored; Signals treats an empty one as no signal.
      if (programs_.count(id)) continue;  // the first program of a signal is the one in force
      std::vector<Phase>& phases = programs_[id];
      for (pugi::xml_node p : t.children("phase")) {
        phases.push_back({p.attribute("duration").as_double(), p.attribute("state").as_string()});
      }
    }
    return {};
  }

  // Gives null for an unknown edge or an index outside 0 to size - 1; Read turns that into an
  // error. The pointer stays valid only while `edges_` is unchanged.
  const Lane* LaneOf(const std::string& edge, int index) const {
    auto it = edge_index_.find(edge);
    if (it == edge_index_.end()) return nullptr;
    const Edge& e = edges_[it->second];
    if (index < 0 || index >= static_cast<int>(e.lanes.size())) return nullptr;
    return &e.lanes[index];
  }

  void Header(const pugi::xml_node& net) {
    city::map::v2::Header* header = out_.map.mutable_header();
    header->set_name(path_);
    const std::string projection = net.child("location").attribute("projParameter").as_string();
    // "!" is SUMO's mark for a network without a geographic projection. It gets the same default
    // as a missing value, so the header always has a projection.
    header->set_projection(projection.empty() || projection == "!" ? "+proj=tmerc +lat_0=0 +lon_0=0"
                                                                  : projection);
    double west = 0, south = 0, east = 0, north = 0;
    // The bounds are set only if all four numbers can be read; otherwise they stay unset and the
    // import goes on.
    if (std::sscanf(net.child("location").attribute("convBoundary").as_string(), "%lf,%lf,%lf,%lf",
                    &west, &south, &east, &north) == 4) {
      header->set_west(west);
      header->set_south(south);
      header->set_east(east);
      header->set_north(north);
    }
  }

  // Every map lane must be made here, because the code relies on a lane's id being its index both
  // in the map's lane list and in `shapes_`. The points come from `shape`, not from `lane.shape`,
  // since junction lanes are joined from several parts and walking areas are reduced to a line.
  city::map::v2::Lane* AddLane(const Lane& lane, const std::vector<P>& shape, int32_t parent,
                               LaneTurn turn) {
    city::map::v2::Lane* record = out_.map.add_lanes();
    record->set_id(out_.map.lanes_size() - 1);
    record->set_type(lane.type);
    record->set_turn(turn);
    record->set_max_speed(lane.speed);
    record->set_width(lane.width);
    record->set_parent_id(parent);
    for (P p : shape) {
      city::geo::v2::XYPosition* node = record->mutable_center_line()->add_nodes();
      node->set_x(p.x);
      node->set_y(p.y);
    }
    record->set_length(Length(shape));
    shapes_.push_back(shape);
    return record;
  }

  void MakeRoads() {
    for (const Edge& edge : edges_) {
      // Crossings, walking areas and internal edges become junction lanes later. An edge without
      // lanes gets no road, and so no entry in `out_.roads`.
      if (!edge.function.empty() || edge.lanes.empty()) continue;
      const int32_t road_id = kRoadIdBase + out_.map.roads_size();
      city::map::v2::Road* road = out_.map.add_roads();
      road->set_id(road_id);
      road->set_name(edge.id);
      out_.roads[edge.id] = road_id;
      // Leftmost first: SUMO's highest index first.
      for (auto it = edge.lanes.rbegin(); it != edge.lanes.rend(); ++it) {
        const int32_t id = AddLane(*it, it->shape, road_id, city::map::v2::LANE_TURN_STRAIGHT)->id();
        road->add_lane_ids(id);
        out_.lanes[it->id] = id;
      }
      // Lane changes among the driving lanes, nearest first.
      std::vector<int32_t> driving;
      for (int32_t id : road->lane_ids())
        if (out_.map.lanes(id).type() == city::map::v2::LANE_TYPE_DRIVING) driving.push_back(id);
      // `driving` runs from left to right, so lanes before position i lie to the left. With lanes
      // 4, 5 and 6, lane 6 gets the left neighbours 5, 4 and lane 4 the right neighbours 5, 6.
      // Walking and rail lanes in between are passed over. The `j-- > 0` form also ends correctly
      // for i = 0, where an unsigned index would otherwise wrap.
      for (size_t i = 0; i < driving.size(); ++i) {
        city::map::v2::Lane* lane = out_.map.mutable_lanes(driving[i]);
        for (size_t j = i; j-- > 0;) lane->add_left_lane_ids(driving[j]);
        for (size_t j = i + 1; j < driving.size(); ++j) lane->add_right_lane_ids(driving[j]);
      }
    }
  }

  // `from`'s end touches `to`'s start.
  void Link(int32_t from, int32_t to) {
    // Both directions are written together so that successors and predecessors agree. Both lanes
    // must already exist, and calling this twice for a pair records the link twice.
    city::map::v2::LaneConnection* succ = out_.map.mutable_lanes(from)->add_successors();
    succ->set_id(to);
    succ->set_type(city::map::v2::LANE_CONNECTION_TYPE_HEAD);
    city::map::v2::LaneConnection* pred = out_.map.mutable_lanes(to)->add_predecessors();
    pred->set_id(from);
    pred->set_type(city::map::v2::LANE_CONNECTION_TYPE_TAIL);
  }

  // The connection that starts at an internal lane, found by its id.
  const Connection* ConnectionFrom(const std::string& lane_id) const {
    // Works only after MakeJunctions has filled `from_internal_`. Null means that nothing leads on
    // from this lane, which ends a chain.
    auto it = lane_index_.find(lane_id);
    if (it == lane_index_.end()) return nullptr;
    const Edge& edge = edges_[it->second.first];
    const int index = static_cast<int>(it->second.second);
    auto found = from_internal_.find({edge.id, index});
    return found == from_internal_.end() ? nullptr : found->second;
  }

  // Works in passes: vehicle connections, then crossings and walking areas, then the walkers'
  // links between them, then conflict points and signals. The third pass needs the lane ids of the
  // second and sets the link indices that the last one reads.
  Result<void> MakeJunctions() {
    for (const Connection& c : connections_) {
      // Ids that start with ':' are SUMO's own edges inside junctions. The stored pointers need
      // `connections_` to stay as it is from here on.
      if (!c.from.empty() && c.from[0] == ':') from_internal_[{c.from, c.from_lane}] = &c;
    }
    // Which SUMO junction an internal, crossing or walking-area lane is in.
    std::unordered_map<std::string, size_t> lane_junction;
    for (size_t j = 0; j < junctions_.size(); ++j) {
      for (const std::string& lane : junctions_[j].int_lanes) lane_junction[lane] = j;
      // Incoming lanes mix approach lanes of normal edges with lanes inside the junction; only the
      // latter belong to the junction itself.
      for (const std::string& lane : junctions_[j].inc_lanes)
        if (!lane.empty() && lane[0] == ':') lane_junction[lane] = j;
    }
    // Each list keeps the same order as its junction's `lane_ids`, because both are appended to
    // together. Signals depends on this: the n-th state of a phase belongs to the n-th lane.
    std::vector<std::vector<JunctionLane>> lanes(junctions_.size());
    std::vector<city::map::v2::Junction*> records(junctions_.size(), nullptr);
    // A map junction is made when first asked for, so one that no lane asks for gets neither a
    // record nor an id.
    auto record = [&](size_t j) {
      if (!records[j]) {
        records[j] = out_.map.add_junctions();
        records[j]->set_id(kJunctionIdBase + out_.map.junctions_size() - 1);
        out_.junctions[junctions_[j].id] = records[j]->id();
      }
      return records[j];
    };
    // Vehicle connections: one junction lane each, through the chain of its
    // internal lanes.
    std::map<std::pair<std::string, std::string>, city::map::v2::JunctionLaneGroup*> groups;
    for (const Connection& c : connections_) {
      const Edge& from = edges_[c.from_edge];
      const Edge& to = edges_[c.to_edge];
      // Steps inside a junction are picked up by following `via` below, and walkers' links have
      // their own pass.
      if (!from.function.empty() || !to.function.empty()) continue;
      const Lane& in = *c.in;
      const Lane& out = *c.out;
      // The two lanes are linked directly, with no junction lane between them. The lookups cannot
      // fail, because MakeRoads has entered every lane of the normal edges.
      if (in.type == city::map::v2::LANE_TYPE_WALKING || out.type == city::map::v2::LANE_TYPE_WALKING) {
        Link(out_.lanes.at(in.id), out_.lanes.at(out.id));  // a sidewalk running on
        continue;
      }
      auto junction_it = junction_index_.find(from.to);
      if (junction_it == junction_index_.end()) {
        return Error{fmt::format("edge {} ends at junction {}, which is not in the network", from.id, from.to)};
      }
      const size_t j = junction_it->second;
      std::vector<P> shape;
      // Speed and width come from the first internal lane of the chain, or from the incoming lane
      // if there is none.
      Lane model = in;
      if (c.via.empty()) {
        shape = {in.shape.back(), out.shape.front()};
      } else {
        std::string via = c.via;
        // Follows the chain: if the connection goes via lane A, and the one starting at A goes via
        // B, the points of A and B are joined, and the point they share is kept once. The limit of
        // 16 parts keeps a chain that loops back on itself from running forever.
        for (int guard = 0; !via.empty() && guard < 16; ++guard) {
          auto at = lane_index_.find(via);
          if (at == lane_index_.end()) return Error{fmt::format("connection via {}: no such lane", via)};
          const Lane& part = edges_[at->second.first].lanes[at->second.second];
          if (shape.empty()) model = part;
          for (P p : part.shape)
            if (shape.empty() || Distance(shape.back(), p) > 1e-6) shape.push_back(p);
          const Connection* next = ConnectionFrom(via);
          via = next ? next->via : "";
        }
      }
      // A line this short has no usable direction. The two lanes then stay unlinked, and the pair
      // has no entry in `connection_lanes`.
      if (shape.size() < 2 || Length(shape) < 0.05) {
        out_.warnings.push_back(fmt::format("connection from {} to {}: no length, left out", in.id, out.id));
        continue;
      }
      // The incoming lane decides the type, even where the internal lane's own classes would give
      // another one; the group check below uses the same type.
      model.type = in.type;
      city::map::v2::Junction* junction = record(j);
      const int32_t id = AddLane(model, shape, junction->id(), TurnOf(c.dir))->id();
      Link(out_.lanes.at(in.id), id);
      Link(id, out_.lanes.at(out.id));
      junction->add_lane_ids(id);
      lanes[j].push_back({.id = id, .link_index = c.link_index, .tl = c.tl, .walking_area = false});
      out_.connection_lanes[{in.id, out.id}] = id;
      // Rail lanes keep their junction lane and links but join no driving group.
      if (in.type != city::map::v2::LANE_TYPE_DRIVING) continue;
      // A reference to the map's slot, so the assignment below also stores the new group. There is
      // one group per pair of roads; its angles and turn come from the first connection kept for
      // that pair, and later ones only add their lane.
      city::map::v2::JunctionLaneGroup*& group = groups[{from.id, to.id}];
      if (!group) {
        group = junction->add_driving_lane_groups();
        group->set_in_road_id(out_.roads.at(from.id));
        group->set_out_road_id(out_.roads.at(to.id));
        const auto& a = in.shape;
        const auto& b = out.shape;
        // Angles are in radians, counterclockwise from the x axis, taken from the last segment
        // coming in and the first going out. An approach ending (0,0), (0,10) gives atan2(10, 0),
        // about 1.57.
        group->set_in_angle(std::atan2(a.back().y - a[a.size() - 2].y, a.back().x - a[a.size() - 2].x));
        group->set_out_angle(std::atan2(b[1].y - b[0].y, b[1].x - b[0].x));
        group->set_turn(TurnOf(c.dir));
      }
      group->add_lane_ids(id);
    }
    // Crossings and walking areas: walking lanes of their junction.
    std::map<std::string, int32_t> walking_ids;
    for (const Edge& edge : edges_) {
      if (edge.function != "crossing" && edge.function != "walkingarea") continue;
      for (const Lane& lane : edge.lanes) {
        auto at = lane_junction.find(lane.id);
        // A crossing or walking area that no junction lists is left out without a warning.
        if (at == lane_junction.end()) continue;
        city::map::v2::Junction* junction = record(at->second);
        std::vector<P> shape = lane.shape;
        if (edge.function == "walkingarea") shape = WalkingAreaLine(lane);
        // Also catches the empty line that WalkingAreaLine returns when it finds no two distinct
        // points. Links to a lane skipped here are dropped in the next pass.
        if (shape.size() < 2 || Length(shape) < 0.05) continue;
        const int32_t id = AddLane(lane, shape, junction->id(), city::map::v2::LANE_TURN_STRAIGHT)->id();
        junction->add_lane_ids(id);
        walking_ids[lane.id] = id;
        lanes[at->second].push_back(
            {.id = id, .link_index = -1, .tl = {}, .walking_area = edge.function == "walkingarea"});
      }
    }
    // Walkers' links: between sidewalks, crossings and walking areas.
    for (const Connection& c : connections_) {
      const Edge& from = edges_[c.from_edge];
      const Edge& to = edges_[c.to_edge];
      // Links between two normal edges were made in the first pass; doing them here again would
      // double them.
      if (from.function.empty() && to.function.empty()) continue;
      if (from.function == "internal" || to.function == "internal") continue;
      const Lane& a = *c.in;
      const Lane& b = *c.out;
      // Tries lanes of normal edges first, then crossings and walking areas. Nothing is returned
      // for a lane that was left out, and the link is then skipped.
      auto id_of = [&](const Lane& lane) -> std::optional<int32_t> {
        if (auto it = out_.lanes.find(lane.id); it != out_.lanes.end()) return it->second;
        if (auto it = walking_ids.find(lane.id); it != walking_ids.end()) return it->second;
        return std::nullopt;
      };
      const auto ia = id_of(a), ib = id_of(b);
      if (!ia || !ib) continue;
      Link(*ia, *ib);
      // A crossing's signal is the one of the link into it.
      if (to.function == "crossing" && c.link_index >= 0) {
        // The lookup cannot fail: `ib` was found, so the crossing was added in the pass above,
        // which needed its junction. Until now its index was -1.
        for (JunctionLane& lane : lanes[lane_junction.at(b.id)]) {
          if (lane.id == *ib) lane.link_index = c.link_index, lane.tl = c.tl;
        }
      }
    }
    for (size_t j = 0; j < junctions_.size(); ++j) {
      if (!records[j]) continue;
      Overlaps(junctions_[j], lanes[j]);
      Signals(records[j], lanes[j]);
    }
    return {};
  }

  // A walking area has a polygon, not a line: the line runs from where
  // walkers come in to where they go on, so that its two ends meet the
  // lanes it links.
  std::vector<P> WalkingAreaLine(const Lane& lane) const {
    // First sums of the neighbours' end points, then their means: lanes coming in that end at
    // (0,0) and (2,0) give a start at (1,0).
    P in, out;
    int ins = 0, outs = 0;
    if (auto it = into_.find(lane.id); it != into_.end()) {
      for (const Lane* a : it->second) in.x += a->shape.back().x, in.y += a->shape.back().y, ++ins;
    }
    if (auto it = out_of_.find(lane.id); it != out_of_.end()) {
      for (const Lane* b : it->second) out.x += b->shape.front().x, out.y += b->shape.front().y, ++outs;
    }
    if (ins > 0 && outs > 0) {
      in = {in.x / ins, in.y / ins};
      out = {out.x / outs, out.y / outs};
      // Where the same sidewalks lead both in and out, the two means can nearly coincide and leave
      // no line to walk along; the polygon is used then.
      if (Distance(in, out) > 0.1) return {in, out};
    }
    // Otherwise the two points of the polygon farthest apart.
    std::vector<P> best;
    // Compares all pairs. For corners (0,0), (4,0), (4,3), (0,3) the first diagonal, of length 5,
    // is kept, since the second is not longer. With fewer than two points the result is empty.
    double longest = 0;
    for (size_t i = 0; i < lane.shape.size(); ++i) {
      for (size_t k = i + 1; k < lane.shape.size(); ++k) {
        const double d = Distance(lane.shape[i], lane.shape[k]);
        if (d > longest) longest = d, best = {lane.shape[i], lane.shape[k]};
      }
    }
    return best;
  }

  // Whether link i must yield to link j by the junction's table (bit j of
  // i's response, counted from the right).
  static std::optional<bool> Yields(const Junction& junction, int i, int j) {
    // No value means that the table does not say: an index is negative, link i has no row, or the
    // row is too short. With the response "0010", j = 1 reads position 4 - 1 - 1 = 2, a '1', so
    // link i yields to link 1 and to no other.
    if (i < 0 || j < 0) return std::nullopt;
    auto it = junction.requests.find(i);
    if (it == junction.requests.end()) return std::nullopt;
    const std::string& response = it->second.first;
    if (j >= static_cast<int>(response.size())) return std::nullopt;
    return response[response.size() - 1 - j] == '1';
  }

  // Takes each pair of lanes once and records at most one conflict point for it, where
  // FirstCrossing finds one. Two walking lanes do not conflict, and walking areas are skipped
  // because their line only stands for a polygon.
  void Overlaps(const Junction& junction, const std::vector<JunctionLane>& lanes) {
    for (size_t a = 0; a < lanes.size(); ++a) {
      for (size_t b = a + 1; b < lanes.size(); ++b) {
        if (lanes[a].walking_area || lanes[b].walking_area) continue;
        city::map::v2::Lane& la = *out_.map.mutable_lanes(lanes[a].id);
        city::map::v2::Lane& lb = *out_.map.mutable_lanes(lanes[b].id);
        if (la.type() == city::map::v2::LANE_TYPE_WALKING && lb.type() == city::map::v2::LANE_TYPE_WALKING)
          continue;
        const auto cross = citygen::FirstCrossing(shapes_[la.id()], shapes_[lb.id()]);
        if (!cross) continue;
        // If only b yields, a goes first, and the other way round. If both yield, neither does, or
        // the table has no answer for one of them, GoesFirstByKind decides from the lanes
        // themselves.
        const auto a_yields = Yields(junction, lanes[a].link_index, lanes[b].link_index);
        const auto b_yields = Yields(junction, lanes[b].link_index, lanes[a].link_index);
        // SUMO's right of way decides where it is one-sided.
        const bool a_first = a_yields && b_yields && *a_yields != *b_yields
                                 ? *b_yields
                                 : citygen::GoesFirstByKind(la, lb);
        citygen::AddCrossing(la, cross->first, lb, cross->second, a_first);
      }
    }
  }

  // The signal program of the junction's links, lane by lane; one all-green
  // phase for a junction without a signal.
  void Signals(city::map::v2::Junction* junction, const std::vector<JunctionLane>& lanes) {
    // One program serves the whole junction; if its lanes name several signals, the last one in
    // lane order is taken.
    std::string tl;
    for (const JunctionLane& lane : lanes)
      if (!lane.tl.empty()) tl = lane.tl;
    auto program = programs_.find(tl);
    if (tl.empty() || program == programs_.end() || program->second.empty()) {
      city::map::v2::AvailablePhase* phase = junction->add_phases();
      // One state per lane here too, so that the phase lines up with the junction's lanes.
      for (size_t i = 0; i < lanes.size(); ++i) phase->add_states(city::map::v2::LIGHT_STATE_GREEN);
      return;
    }
    // Every phase of the program goes into the fixed program with its duration, in file order.
    // Those without yellow are also offered as available phases, once each. With four lanes on
    // links 0 to 3, "GGrr", "yyrr", "rrGG", "rryy" give four fixed phases and two available ones.
    city::map::v2::TrafficLight* fixed = junction->mutable_fixed_program();
    fixed->set_junction_id(junction->id());
    std::set<std::vector<int>> seen;
    for (const Phase& phase : program->second) {
      city::map::v2::Phase* record = fixed->add_phases();
      record->set_duration(phase.duration);
      std::vector<int> states;
      for (const JunctionLane& lane : lanes) {
        // Lanes without a link index, or with one beyond the end of the state string, stay green
        // throughout.
        LightState state = city::map::v2::LIGHT_STATE_GREEN;
        if (lane.link_index >= 0 && lane.link_index < static_cast<int>(phase.state.size())) {
          state = LightOf(phase.state[lane.link_index]);
        }
        record->add_states(state);
        states.push_back(state);
      }
      // The phases without yellow are the candidates of adaptive control.
      const bool yellow = std::count(states.begin(), states.end(), city::map::v2::LIGHT_STATE_YELLOW) > 0;
      // Compares the translated states lane by lane, so phases that differ only between 'G' and
      // 'g' count as one.
      if (!yellow && seen.insert(states).second) {
        city::map::v2::AvailablePhase* available = junction->add_phases();
        for (int s : states) available->add_states(static_cast<LightState>(s));
      }
    }
  }

  std::string path_;
  SumoNetwork out_;
  // Fixed once the edges are read: connections, `into_` and `out_of_` all point to lanes inside
  // it.
  std::vector<Edge> edges_;
  std::unordered_map<std::string, size_t> edge_index_;
  std::unordered_map<std::string, std::pair<size_t, size_t>> lane_index_;  // -> (edge, index)
  std::vector<Junction> junctions_;
  std::unordered_map<std::string, size_t> junction_index_;
  // Per lane id: the lanes of the connections into it and out of it.
  std::unordered_map<std::string, std::vector<const Lane*>> into_, out_of_;
  std::vector<Connection> connections_;
  // Keyed by edge id and lane index, and pointing into `connections_`. If several connections
  // leave the same internal lane, the last one read is kept.
  std::map<std::pair<std::string, int>, const Connection*> from_internal_;
  std::map<std::string, std::vector<Phase>> programs_;
  std::vector<std::vector<P>> shapes_;  // by map lane id
};

}  // namespace

// Each call uses a new Importer, so nothing carries over from one file to the next.
Result<SumoNetwork> ImportSumoNetwork(const std::string& path) { return Importer(path).Run(); }

}  // namespace veloria::maptool
