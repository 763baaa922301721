// SUMO networks and demand made by SUMO's own tools (netgenerate,
// randomTrips.py with duarouter), imported and compared with what SUMO wrote:
// a signalled four-way junction link by link, networks of every kind that
// the simulator builds, and demand that keeps every departure and route.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "tests/app/process.h"
#include "tools/map/map_check.h"
#include "tools/map/network.h"
#include "tools/map/sumo_demand.h"
#include "tools/map/sumo_net.h"

namespace veloria::maptool {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

class SumoTest : public veloria::testing::RunFixture {
 protected:
  // Runs one of SUMO's tools in the scratch directory; fails the test when
  // it does not succeed.
  void Sumo(const std::string& command) {
    // The command runs in a shell inside the scratch directory, so it can name its files without a
    // path. Its whole output goes to sumo.log, which each command overwrites; the message below
    // therefore shows the log of the command that failed.
    const std::string line = fmt::format("cd '{}' && SUMO_HOME=/usr/share/sumo {} > sumo.log 2>&1",
                                         dir_.string(), command);
    // A failed ASSERT leaves only this helper, not the test that called it. The test is stopped by
    // its next step, which finds no usable file.
    ASSERT_EQ(std::system(line.c_str()), 0)
        << command << "\n" << veloria::testing::ReadFile(dir_ / "sumo.log")
        << "\n(SUMO's tools come from the Debian packages sumo and sumo-tools: scripts/install-deps)";
  }
  // The importers run in the test's own process and not in that shell, so they need the full path.
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
};

// SUMO's light characters as the map's states.
city::map::v2::LightState Light(char c) {
  // Upper and lower case green are the same state here, and a light that is off counts as green
  // too. Any character not listed becomes red.
  switch (c) {
    case 'G': case 'g': case 'o': case 'O': return city::map::v2::LIGHT_STATE_GREEN;
    case 'y': case 'Y': case 'u': return city::map::v2::LIGHT_STATE_YELLOW;
    default: return city::map::v2::LIGHT_STATE_RED;
  }
}

// Only the plain l, r and t are turns. Every other value, the partial directions in capitals
// included, counts as straight.
city::map::v2::LaneTurn Turn(const std::string& dir) {
  if (dir == "l") return city::map::v2::LANE_TURN_LEFT;
  if (dir == "r") return city::map::v2::LANE_TURN_RIGHT;
  if (dir == "t") return city::map::v2::LANE_TURN_AROUND;
  return city::map::v2::LANE_TURN_STRAIGHT;
}

// The imported map is compared with SUMO's own file, read a second time with pugixml, in four
// stages: the lanes of each road, the signal program, every controlled link of the middle
// junction, and the points where its lanes cross. The third stage fills link_lanes, which the
// fourth needs to get from our lanes back to SUMO's links.
TEST_F(SumoTest, SignalledFourWayJunctionMatchesSumoLinkByLink) {
  Sumo("netgenerate --grid --grid.number 3 --grid.length 200 --default.lanenumber 2 "
       "--tls.guess true --sidewalks.guess true --crossings.guess true -o grid.net.xml");
  Result<SumoNetwork> imported = ImportSumoNetwork(Path("grid.net.xml"));
  ASSERT_TRUE(imported.ok()) << imported.error();
  const city::map::v2::Map& map = imported->map;
  // The pointers lead into the imported map, so imported must stay alive and unchanged for the
  // rest of the test.
  std::map<int32_t, const city::map::v2::Lane*> lanes;
  for (const auto& lane : map.lanes()) lanes[lane.id()] = &lane;
  // The importer keeps SUMO's edge id as the road's name, which makes the name the key between the
  // two files.
  std::map<std::string, const city::map::v2::Road*> roads;
  for (const auto& road : map.roads()) roads[road.name()] = &road;

  pugi::xml_document net;
  ASSERT_TRUE(net.load_file(Path("grid.net.xml").c_str()));
  const pugi::xml_node root = net.child("net");
  // B1 is the middle junction: four arms, a signal, crossings.
  const auto junction_it = imported->junctions.find("B1");
  ASSERT_NE(junction_it, imported->junctions.end());
  const city::map::v2::Junction* junction = nullptr;
  for (const auto& j : map.junctions())
    if (j.id() == junction_it->second) junction = &j;
  ASSERT_NE(junction, nullptr);
  // The position of a lane in the junction's list is also the position of its light in every
  // phase. Gives -1 for a lane that is not in the junction.
  auto position = [&](int32_t lane) {
    for (int i = 0; i < junction->lane_ids_size(); ++i)
      if (junction->lane_ids(i) == lane) return i;
    return -1;
  };

  // Lane order: leftmost first, SUMO's index counts from the right; the
  // lanes keep their shapes.
  for (pugi::xml_node edge : root.children("edge")) {
    // Streets have no function attribute; the inner lanes, crossings and walking areas of a
    // junction do, and they do not become roads.
    if (*edge.attribute("function").as_string()) continue;
    const auto* road = roads.at(edge.attribute("id").as_string());
    const int n = road->lane_ids_size();
    for (pugi::xml_node lane : edge.children("lane")) {
      const int index = lane.attribute("index").as_int();
      // Turns the order round. On a street with a sidewalk and two driving lanes n is 3: SUMO's
      // lane 0, the sidewalk on the right, is our position 2, and SUMO's lane 2 is our position 0.
      const auto* ours = lanes.at(road->lane_ids(n - 1 - index));
      double x = 0, y = 0;
      // A shape is a list of x,y pairs; sscanf stops after the first one, so only the lane's
      // starting point is compared.
      ASSERT_EQ(std::sscanf(lane.attribute("shape").as_string(), "%lf,%lf", &x, &y), 2);
      EXPECT_NEAR(ours->center_line().nodes(0).x(), x, 1e-9) << lane.attribute("id").as_string();
      EXPECT_NEAR(ours->center_line().nodes(0).y(), y, 1e-9) << lane.attribute("id").as_string();
      // A lane is a walking lane only when pedestrians are the sole class allowed on it.
      EXPECT_EQ(ours->type(), std::string(lane.attribute("allow").as_string()) == "pedestrian"
                                  ? city::map::v2::LANE_TYPE_WALKING
                                  : city::map::v2::LANE_TYPE_DRIVING);
    }
  }
  // The same reversal as above, from SUMO's edge and lane index to our lane id.
  auto our_lane = [&](const std::string& edge, int index) {
    const auto* road = roads.at(edge);
    return road->lane_ids(road->lane_ids_size() - 1 - index);
  };

  std::vector<std::string> program;
  std::vector<double> durations;
  for (pugi::xml_node tl : root.children("tlLogic")) {
    // A network has one program for each signal; only that of B1 is wanted.
    if (std::string(tl.attribute("id").as_string()) != "B1") continue;
    for (pugi::xml_node phase : tl.children("phase")) {
      program.push_back(phase.attribute("state").as_string());
      durations.push_back(phase.attribute("duration").as_double());
    }
  }
  ASSERT_FALSE(program.empty());
  ASSERT_TRUE(junction->has_fixed_program());
  ASSERT_EQ(junction->fixed_program().phases_size(), static_cast<int>(program.size()));
  for (size_t p = 0; p < program.size(); ++p) {
    EXPECT_EQ(junction->fixed_program().phases(p).duration(), durations[p]);
    // SUMO writes one character for each link, our program one state for each lane of the
    // junction, so the length to compare with is the number of lanes and not that of the
    // characters.
    EXPECT_EQ(junction->fixed_program().phases(p).states_size(), junction->lane_ids_size());
  }

  // Every vehicle link of B1: one junction lane from its lane to its lane,
  // with its turn and, phase by phase, its signal.
  std::map<int, int32_t> link_lanes;  // SUMO link index -> junction lane
  int vehicle_links = 0, crossing_links = 0;
  for (pugi::xml_node c : root.children("connection")) {
    // Only connections controlled by this signal carry its name, which also leaves out the links
    // of the other junctions.
    if (std::string(c.attribute("tl").as_string()) != "B1") continue;
    const std::string from = c.attribute("from").as_string();
    const std::string to = c.attribute("to").as_string();
    const int link = c.attribute("linkIndex").as_int();
    int32_t lane_id = -1;
    // SUMO's ids for edges inside a junction begin with a colon. A controlled link that starts on
    // one comes from a walking area; every other link comes from a street.
    if (from[0] != ':') {
      ++vehicle_links;
      const int32_t in = our_lane(from, c.attribute("fromLane").as_int());
      const int32_t out = our_lane(to, c.attribute("toLane").as_int());
      // A vehicle link has no id in our map, so it is found by its ends: a lane of this junction
      // that follows the incoming lane and leads only to the outgoing one.
      for (const auto& succ : lanes.at(in)->successors()) {
        const auto* candidate = lanes.at(succ.id());
        if (candidate->parent_id() == junction->id() && candidate->successors_size() == 1 &&
            candidate->successors(0).id() == out) {
          lane_id = candidate->id();
          // A link forward joins the next lane at its head, and the link back names the tail of
          // the lane before; both directions are checked at both ends of the junction lane.
          EXPECT_EQ(succ.type(), city::map::v2::LANE_CONNECTION_TYPE_HEAD);
          ASSERT_EQ(candidate->predecessors_size(), 1);
          EXPECT_EQ(candidate->predecessors(0).id(), in);
          EXPECT_EQ(candidate->predecessors(0).type(), city::map::v2::LANE_CONNECTION_TYPE_TAIL);
          EXPECT_EQ(candidate->successors(0).type(), city::map::v2::LANE_CONNECTION_TYPE_HEAD);
          EXPECT_EQ(candidate->turn(), Turn(c.attribute("dir").as_string())) << from << " -> " << to;
        }
      }
      // Reached with -1 when no lane joins the two ends, which means that the importer lost a
      // link.
      ASSERT_NE(lane_id, -1) << "no junction lane for link " << link << " " << from << " -> " << to;
    } else {
      ++crossing_links;  // a walking area into a crossing: the crossing's signal
      // Serves only the failure message; the search below goes by the edge's id.
      const std::string crossing = std::string(to) + "_0";
      for (int32_t id : junction->lane_ids()) {
        const auto* lane = lanes.at(id);
        if (lane->type() != city::map::v2::LANE_TYPE_WALKING) continue;
        // The crossing keeps SUMO's shape: find it by its first point.
        for (pugi::xml_node edge : root.children("edge")) {
          if (std::string(edge.attribute("id").as_string()) != to) continue;
          double x = 0, y = 0;
          std::sscanf(edge.child("lane").attribute("shape").as_string(), "%lf,%lf", &x, &y);
          if (std::abs(lane->center_line().nodes(0).x() - x) < 1e-9 &&
              std::abs(lane->center_line().nodes(0).y() - y) < 1e-9) {
            lane_id = id;
          }
        }
      }
      ASSERT_NE(lane_id, -1) << "no lane for crossing " << crossing;
    }
    link_lanes[link] = lane_id;
    for (size_t p = 0; p < program.size(); ++p) {
      // Two different indexes meet here: SUMO's character is found by link number, ours by the
      // lane's position in the junction. Link 7 is the eighth character of the phase, but its lane
      // may stand anywhere in our list.
      EXPECT_EQ(junction->fixed_program().phases(p).states(position(lane_id)), Light(program[p][link]))
          << "link " << link << " phase " << p;
    }
  }
  // Four arms with five links each.
  EXPECT_EQ(vehicle_links, 20);
  EXPECT_EQ(crossing_links, 4);
  // link_lanes has one entry for each link number, so equal sizes mean that 20 vehicle links and 4
  // crossings account for all 24 characters of a phase, with no number used twice.
  EXPECT_EQ(link_lanes.size(), program[0].size());

  // Conflict points: every pair of links whose lanes cross has the overlap on
  // both lanes, and who goes first follows SUMO's right of way.
  std::map<int, std::string> responses;
  for (pugi::xml_node j : root.children("junction")) {
    if (std::string(j.attribute("id").as_string()) != "B1") continue;
    for (pugi::xml_node r : j.children("request"))
      responses[r.attribute("index").as_int()] = r.attribute("response").as_string();
  }
  // True when link i has to give way to link j. The response string is read from its right end:
  // with 24 links, link 0 is character 23 and link 23 is character 0.
  auto yields = [&](int i, int j) { return responses[i][responses[i].size() - 1 - j] == '1'; };
  int crossings = 0, decided = 0;
  for (const auto& [i, lane_i] : link_lanes) {
    for (const auto& overlap : lanes.at(lane_i)->overlaps()) {
      ++crossings;
      const int32_t other = overlap.other().lane_id();
      // Back from the other lane to its SUMO link; the table is small enough for a plain search.
      int j = -1;
      for (const auto& [k, lane_k] : link_lanes)
        if (lane_k == other) j = k;
      ASSERT_NE(j, -1) << "overlap with a lane outside the junction's links";
      // The other lane lists the same point the other way round.
      bool mirrored = false;
      // Each crossing point is stored twice, once on each lane. The two entries must agree on the
      // place, since the other's s here is its own s there, and must disagree on who goes first.
      for (const auto& back : lanes.at(other)->overlaps()) {
        if (back.other().lane_id() == lane_i) {
          mirrored = true;
          EXPECT_NEAR(back.self().s(), overlap.other().s(), 1e-9);
          EXPECT_EQ(back.self_first(), !overlap.self_first());
        }
      }
      EXPECT_TRUE(mirrored);
      // SUMO settles the order only when exactly one of the two gives way. When both or neither
      // do, there is nothing to compare with, and only the mirrored entry is checked.
      if (yields(i, j) != yields(j, i)) {
        ++decided;
        // The lane goes first exactly when the other link yields to it.
        EXPECT_EQ(overlap.self_first(), yields(j, i)) << "links " << i << " and " << j;
      }
    }
  }
  // The loops above would also pass on a map without overlaps; these bounds make sure that they
  // had something to compare. Each crossing point counts twice, once from each lane.
  EXPECT_GT(crossings, 20);
  EXPECT_GT(decided, 10);
}

// The options go between the name of the tool and the arguments that the test adds itself, such as
// the output file, so they should not name an output of their own.
struct NetKind {
  const char* name;
  const char* options;
};

class SumoNetworkKindTest : public SumoTest, public ::testing::WithParamInterface<NetKind> {};

TEST_P(SumoNetworkKindTest, ImportedNetworkPassesTheCheckAndBuilds) {
  Sumo(std::string("netgenerate ") + GetParam().options + " --tls.guess true -o n.net.xml");
  Result<SumoNetwork> imported = ImportSumoNetwork(Path("n.net.xml"));
  ASSERT_TRUE(imported.ok()) << imported.error();
  EXPECT_GT(imported->map.junctions_size(), 3);
  // The check reads the map, while the build hands it to the simulator's managers. Both must
  // accept it, so a rule that only one of them knows still shows up here. Warnings are allowed.
  const CheckReport report = CheckMap(imported->map);
  EXPECT_THAT(report.errors, IsEmpty());
  const Result<void> built = BuildInChild(imported->map);
  EXPECT_TRUE(built.ok()) << built.error();
}

// The random networks have a fixed seed, so the same SUMO gives the same network on every run and
// a failure can be repeated.
INSTANTIATE_TEST_SUITE_P(
    Kinds, SumoNetworkKindTest,
    ::testing::Values(
        NetKind{"Grid", "--grid --grid.number 4 --default.lanenumber 2"},
        NetKind{"GridWithSidewalks",
                "--grid --grid.number 4 --sidewalks.guess true --crossings.guess true"},
        NetKind{"Spider", "--spider --spider.arm-number 6 --spider.circle-number 3"},
        NetKind{"SpiderWithSidewalks",
                "--spider --spider.arm-number 5 --spider.circle-number 3 --sidewalks.guess true "
                "--crossings.guess true"},
        NetKind{"Random", "--rand --rand.iterations 80 --seed 7"},
        NetKind{"RandomWithSidewalks",
                "--rand --rand.iterations 80 --seed 11 --sidewalks.guess true --crossings.guess true"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SumoTest, DemandKeepsEveryDepartureAndRoute) {
  Sumo("netgenerate --grid --grid.number 4 --tls.guess true --sidewalks.guess true -o g.net.xml");
  // One trip every 2 seconds up to second 200 makes about 100 trips. The -o file holds them with
  // only their two ends, the -r file with the routes that duarouter found.
  Sumo("python3 /usr/share/sumo/tools/randomTrips.py -n g.net.xml -e 200 -p 2 --seed 3 "
       "-o g.trips.xml -r g.rou.xml");
  Result<SumoNetwork> network = ImportSumoNetwork(Path("g.net.xml"));
  ASSERT_TRUE(network.ok()) << network.error();
  // Leads from our road ids back to SUMO's edge ids, so that a route can be compared in SUMO's own
  // terms.
  std::map<int32_t, std::string> road_names;
  for (const auto& road : network->map.roads()) road_names[road.id()] = road.name();

  // The same demand in both its forms: vehicles with a full route, and trips that give only from
  // and to.
  for (const char* file : {"g.rou.xml", "g.trips.xml"}) {
    SCOPED_TRACE(file);
    const bool routes = std::string(file) == "g.rou.xml";
    Result<city::person::v2::Persons> persons = ImportSumoDemand(Path(file), *network);
    ASSERT_TRUE(persons.ok()) << persons.error();
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(Path(file).c_str()));
    std::vector<pugi::xml_node> vehicles;
    // Kept in the order of the file, because person i is compared with vehicle i: the importer
    // must neither drop nor reorder anybody.
    for (pugi::xml_node v : doc.child("routes").children(routes ? "vehicle" : "trip")) vehicles.push_back(v);
    // Guards against a nearly empty file, for which the loop below would prove little.
    ASSERT_GT(vehicles.size(), 50u);
    ASSERT_EQ(persons->persons_size(), static_cast<int>(vehicles.size()));
    for (size_t i = 0; i < vehicles.size(); ++i) {
      const auto& person = persons->persons(static_cast<int>(i));
      EXPECT_EQ(person.labels().at("sumo_id"), vehicles[i].attribute("id").as_string());
      ASSERT_EQ(person.schedules_size(), 1);
      const auto& trip = person.schedules(0).trips(0);
      EXPECT_EQ(trip.mode(), city::trip::v2::TRIP_MODE_DRIVE_ONLY);
      // Compared without a tolerance: the departure must come through as the very number read from
      // the file.
      EXPECT_EQ(trip.departure_time(), vehicles[i].attribute("depart").as_double());
      EXPECT_TRUE(person.home().has_lane_position());
      EXPECT_TRUE(trip.end().has_lane_position());
      if (routes) {
        std::vector<std::string> edges;
        // The route is one attribute with the edge ids separated by blanks.
        std::istringstream in(vehicles[i].child("route").attribute("edges").as_string());
        for (std::string edge; in >> edge;) edges.push_back(edge);
        ASSERT_EQ(trip.routes_size(), 1);
        std::vector<std::string> ours;
        for (int32_t road : trip.routes(0).driving().road_ids()) ours.push_back(road_names.at(road));
        EXPECT_EQ(ours, edges);
        // The home must lie on the route's first edge and the end of the trip on its last. The
        // lane id is used as an index, which relies on the importer numbering lanes by their
        // position in the map.
        EXPECT_EQ(network->map.lanes(person.home().lane_position().lane_id()).parent_id(),
                  network->roads.at(edges.front()));
        EXPECT_EQ(network->map.lanes(trip.end().lane_position().lane_id()).parent_id(),
                  network->roads.at(edges.back()));
      } else {
        // A trip from the file without routes must not be given one by the importer.
        EXPECT_EQ(trip.routes_size(), 0);
      }
    }
  }
}

TEST_F(SumoTest, PositionsGivenByNameStartAndEndWhereSumoDefaultsThem) {
  Sumo("netgenerate --grid --grid.number 3 -o g.net.xml");
  Result<SumoNetwork> network = ImportSumoNetwork(Path("g.net.xml"));
  ASSERT_TRUE(network.ok()) << network.error();
  // Vehicle a has a type of its own and positions given by keyword; vehicle b has no type and
  // positions given as numbers. Both drive the same two edges, so any difference between them
  // comes from their attributes.
  veloria::testing::WriteFile(
      dir_ / "v.rou.xml",
      "<routes><vType id=\"bus\" length=\"12\" maxSpeed=\"15\" decel=\"3\" minGap=\"3\" tau=\"2\"/>"
      "<vehicle id=\"a\" type=\"bus\" depart=\"7.5\" departPos=\"random\" arrivalPos=\"max\">"
      "<route edges=\"A0B0 B0C0\"/></vehicle>"
      "<vehicle id=\"b\" depart=\"9\" departPos=\"20\" arrivalPos=\"30.5\">"
      "<route edges=\"A0B0 B0C0\"/></vehicle></routes>");
  Result<city::person::v2::Persons> persons = ImportSumoDemand(Path("v.rou.xml"), *network);
  ASSERT_TRUE(persons.ok()) << persons.error();
  ASSERT_EQ(persons->persons_size(), 2);
  const auto& a = persons->persons(0);
  // The arrival is on the last edge of the route, so "max" has to be the length of that lane and
  // not of the first.
  const double end_length = network->map.lanes(a.schedules(0).trips(0).end().lane_position().lane_id()).length();
  // A random start is not drawn: it becomes 0, the beginning of the lane.
  EXPECT_EQ(a.home().lane_position().s(), 0);
  EXPECT_EQ(a.schedules(0).trips(0).end().lane_position().s(), end_length);
  EXPECT_EQ(a.vehicle_attribute().length(), 12);
  EXPECT_EQ(a.vehicle_attribute().max_speed(), 15);
  // SUMO states braking as a positive deceleration, the map's person as a negative acceleration,
  // so 3 turns into -3.
  EXPECT_EQ(a.vehicle_attribute().usual_braking_acceleration(), -3);
  EXPECT_EQ(a.vehicle_attribute().min_gap(), 3);
  EXPECT_EQ(a.vehicle_attribute().headway(), 2);
  EXPECT_EQ(a.schedules(0).trips(0).departure_time(), 7.5);
  const auto& b = persons->persons(1);
  // Positions given as numbers are taken over unchanged, both at the start and at the end.
  EXPECT_EQ(b.home().lane_position().s(), 20);
  EXPECT_EQ(b.schedules(0).trips(0).end().lane_position().s(), 30.5);
  EXPECT_EQ(b.vehicle_attribute().length(), 5);  // SUMO's default car
}

TEST_F(SumoTest, BadInputsNameWhatIsWrong) {
  Sumo("netgenerate --grid --grid.number 3 -o g.net.xml");
  Result<SumoNetwork> network = ImportSumoNetwork(Path("g.net.xml"));
  ASSERT_TRUE(network.ok()) << network.error();
  struct Case {
    const char* xml;
    const char* error;
  };
  // Each document breaks one rule. In the second both edges exist, but A0B0 ends at B0 and C2C1
  // starts at C2, so it is the missing connection that must be reported. The last one is cut off
  // in the middle and fails in the XML parser, before any rule about demand.
  const Case cases[] = {
      {"<routes><vehicle id=\"v1\" depart=\"3\"><route edges=\"A0B0 nowhere\"/></vehicle></routes>",
       "vehicle v1: edge \"nowhere\" is not in the network"},
      {"<routes><vehicle id=\"v2\" depart=\"3\"><route edges=\"A0B0 C2C1\"/></vehicle></routes>",
       "vehicle v2: its route has no connection from edge A0B0 to edge C2C1"},
      {"<routes><vehicle id=\"v3\" depart=\"soon\"><route edges=\"A0B0\"/></vehicle></routes>",
       "vehicle v3: depart \"soon\" is not a time in seconds"},
      {"<routes><vehicle id=\"v4\" depart=\"1\" route=\"r9\"/></routes>",
       "vehicle v4: route \"r9\" is not defined before it"},
      {"<routes><trip id=\"t1\" depart=\"1\" from=\"A0B0\"/></routes>", "t1: a trip needs both from and to"},
      {"<net/>", "no <routes> element"},
      {"<routes><vehicle", "not a readable XML file"},
  };
  // All cases share the one good network; only the demand file is written anew each time.
  for (const Case& c : cases) {
    veloria::testing::WriteFile(dir_ / "bad.rou.xml", c.xml);
    Result<city::person::v2::Persons> persons = ImportSumoDemand(Path("bad.rou.xml"), *network);
    ASSERT_FALSE(persons.ok()) << c.xml;
    EXPECT_THAT(persons.error(), HasSubstr(c.error));
    // The message must name the file as well as the reason, since a user may pass several.
    EXPECT_THAT(persons.error(), HasSubstr("bad.rou.xml"));
  }
  // Readable XML with the wrong root element: a demand file given where a network is expected.
  veloria::testing::WriteFile(dir_ / "bad.net.xml", "<routes/>");
  Result<SumoNetwork> bad = ImportSumoNetwork(Path("bad.net.xml"));
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error(), HasSubstr("bad.net.xml: no <net> element"));
}

class SumoRunTest : public SumoTest, public ::testing::WithParamInterface<NetKind> {};

// The whole way as a user goes it: SUMO makes a network and its demand, veloria-map imports and
// checks them, and the simulator runs the result. Unlike the tests above it calls the tool and not
// the import functions, so the command line and the written files are covered too.
TEST_P(SumoRunTest, ImportedCityWithItsDemandStepsInTheSimulator) {
  Sumo(std::string("netgenerate ") + GetParam().options + " --tls.guess true -o g.net.xml");
  Sumo("python3 /usr/share/sumo/tools/randomTrips.py -n g.net.xml -e 100 -p 1 --seed 9 "
       "-o g.trips.xml -r g.rou.xml");
  // The names are relative because the tool runs in the scratch directory, where SUMO has just
  // written its files.
  veloria::testing::Process tool("veloria-map",
                                 {"import-sumo", "-net", "g.net.xml", "-routes", "g.rou.xml", "-out", "city"},
                                 dir_, "tool");
  const veloria::testing::Ending imported = tool.Wait(std::chrono::milliseconds(60000));
  ASSERT_TRUE(imported.exited && imported.status == 0) << tool.Stderr();
  veloria::testing::Process check("veloria-map",
                                  {"check", "-map", "city/map.pb", "-persons", "city/persons.pb"},
                                  dir_, "check");
  // The simulator is started only after the check has judged both files together, so a bad import
  // shows up here with its report.
  EXPECT_EQ(check.Wait().status, 0) << check.Stdout();
  city::person::v2::Persons persons;
  ASSERT_TRUE(persons.ParseFromString(veloria::testing::ReadFile(dir_ / "city/persons.pb")));

  // The trips depart up to second 100, so with 120 steps of one second every departure falls
  // within the run.
  WriteConfig(
      "input:\n  map: {file: city/map.pb}\n  person: {file: city/persons.pb}\n"
      "control:\n  step: {start: 0, total: 120, interval: 1}\n");
  auto veloria = StartVeloria({"-config", "run.yaml"});
  auto stepper = StartStepper({"-config", "run.yaml"});
  EXPECT_EQ(stepper->Wait().status, 0) << stepper->Stderr();
  const veloria::testing::Ending ran = veloria->Wait();
  ASSERT_TRUE(ran.exited);
  ASSERT_EQ(ran.status, 0) << veloria->Stdout();
  const std::string log = veloria::testing::ReadFile(RunDir() / "logrus.log");
  // The number loaded must be the number imported: a person the simulator refused would be missing
  // from it. The newline keeps a shorter number from matching the beginning of a longer one.
  EXPECT_THAT(log, HasSubstr("[INFO] Person: " + std::to_string(persons.persons_size()) + "\n"));
  EXPECT_EQ(veloria::testing::ReadFile(RunDir() / "finished.flag"), "ok");
}

// Fewer and smaller networks than in the suite above, since each of these also goes through the
// tool and a full simulation.
INSTANTIATE_TEST_SUITE_P(
    Kinds, SumoRunTest,
    ::testing::Values(
        NetKind{"GridWithSidewalks",
                "--grid --grid.number 4 --sidewalks.guess true --crossings.guess true"},
        NetKind{"Spider", "--spider --spider.arm-number 5 --spider.circle-number 3"},
        NetKind{"RandomWithSidewalks",
                "--rand --rand.iterations 60 --seed 5 --sidewalks.guess true --crossings.guess true"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veloria::maptool
