// veloria-map as users run it: generated files that are the same for the
// same seed, that `check` accepts and `veloria` loads and steps with its
// population; reports and exit statuses for bad maps and bad command lines;
// GeoJSON a viewer can read.

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "city/map/v2/map.pb.h"
#include "city/person/v2/person.pb.h"
#include "tests/app/process.h"
#include "tests/core/congodb_server.h"

namespace veloria::testing {
namespace {

using ::testing::HasSubstr;

// Runs veloria-map in the scratch directory of the fixture, so that relative names such as
// town/map.pb on its command line are the files the tests read back under dir_.
class MapToolTest : public RunFixture {
 protected:
  std::unique_ptr<Process> Tool(std::vector<std::string> args, const std::string& tag = "tool") {
    return std::make_unique<Process>("veloria-map", std::move(args), dir_, tag);
  }
  // Runs the tool to its end; the exit status.
  int RunTool(std::vector<std::string> args, std::string* out = nullptr, std::string* err = nullptr) {
    auto tool = Tool(std::move(args));
    const Ending ending = tool->Wait(std::chrono::milliseconds(60000));
    if (out) *out = tool->Stdout();
    if (err) *err = tool->Stderr();
    EXPECT_TRUE(ending.exited) << tool->Stderr();
    return ending.status;
  }
};

// The text fields go to the command line as they are. steps is a number because it is used twice,
// as the length of the generated day and as the length of the simulation.
struct Town {
  const char* rows;
  const char* cols;
  const char* persons;
  const char* seed;
  int steps;
};

class GeneratedTownTest : public MapToolTest, public ::testing::WithParamInterface<Town> {};

// A whole day of the generated town's timetable and trips.
TEST_P(GeneratedTownTest, LoadsAndStepsADayInTheSimulator) {
  const Town& town = GetParam();
  // One value feeds both -day-length and the run's total, so the simulation covers just the day
  // that was generated: 3600 steps of one second for the first town.
  const std::string steps = std::to_string(town.steps);
  std::string err;
  // Fatal on failure, since everything below reads the two files written here.
  ASSERT_EQ(RunTool({"gen", "-rows", town.rows, "-cols", town.cols, "-persons", town.persons, "-seed",
                     town.seed, "-out", "town", "-day-length", steps},
                    nullptr, &err),
            0)
      << err;
  // The generator tells its progress on stderr, whereas check prints its report on stdout; the two
  // expectations look at different streams for that reason.
  EXPECT_THAT(err, HasSubstr("wrote town/map.pb and town/persons.pb"));
  std::string out;
  EXPECT_EQ(RunTool({"check", "-map", "town/map.pb", "-persons", "town/persons.pb"}, &out, &err), 0)
      << out << err;
  // Warnings must be zero too: a generated town may not even contain what merely makes traffic
  // bad.
  EXPECT_THAT(out, HasSubstr("town/map.pb: 0 errors, 0 warnings"));

  city::map::v2::Map map;
  ASSERT_TRUE(map.ParseFromString(ReadFile(dir_ / "town/map.pb")));
  city::person::v2::Persons persons;
  ASSERT_TRUE(persons.ParseFromString(ReadFile(dir_ / "town/persons.pb")));
  // More persons than were asked for, not just as many: -persons 300 must give at least 301. That
  // is why the log is compared below with the file's own count and not with the option.
  ASSERT_GT(persons.persons_size(), std::stoi(town.persons));

  WriteConfig(
      "input:\n  map: {file: town/map.pb}\n  person: {file: town/persons.pb}\n"
      "control:\n  step: {start: 0, total: " + steps + ", interval: 1}\n");
  // Simulator and stepper run side by side from the same configuration. The stepper is waited for
  // first, and only then is the simulator expected to end by itself with status 0.
  auto veloria = StartVeloria({"-config", "run.yaml"});
  auto stepper = StartStepper({"-config", "run.yaml"});
  EXPECT_EQ(stepper->Wait(std::chrono::milliseconds(60000)).status, 0) << stepper->Stderr();
  const Ending ran = veloria->Wait();
  ASSERT_TRUE(ran.exited);
  ASSERT_EQ(ran.status, 0) << veloria->Stdout();
  const std::string log = ReadFile(RunDir() / "logrus.log");
  // The newline is part of the expected text. Without it a count of 12 would also be found in a
  // line that says 120.
  EXPECT_THAT(log, HasSubstr("[INFO] Lane: " + std::to_string(map.lanes_size()) + "\n"));
  EXPECT_THAT(log, HasSubstr("[INFO] AOI: " + std::to_string(map.aois_size()) + "\n"));
  EXPECT_THAT(log, HasSubstr("[INFO] Person: " + std::to_string(persons.persons_size()) + "\n"));
  // Status 0 is not the only sign of a full run; the simulator also has to leave this file in its
  // run directory.
  EXPECT_EQ(ReadFile(RunDir() / "finished.flag"), "ok");
}

INSTANTIATE_TEST_SUITE_P(Towns, GeneratedTownTest,
                         ::testing::Values(Town{"3", "3", "300", "4", 3600},
                                           Town{"6", "5", "2000", "2", 1800},
                                           Town{"4", "9", "1000", "77", 900}),
                         [](const auto& info) {
                           // Gives names such as 3x3_seed4. GoogleTest allows only letters, digits
                           // and underscores here, and no name may occur twice, so a new town must
                           // differ in size or seed.
                           return std::string(info.param.rows) + "x" + info.param.cols + "_seed" +
                                  info.param.seed;
                         });

// Uploaded to a MongoDB server, the town goes through the loader's download
// path, which checks every person against the map: all of them are taken.
TEST_F(MapToolTest, UploadedTownPassesTheLoadersPersonChecks) {
  // Goes up two levels from the test data directory and down into core: data in x/y/z means a
  // server in x/core/congodb.
  CongoDbServer server(std::filesystem::path(VELORIA_TEST_DATA).parent_path().parent_path() / "core" /
                       "congodb");
  ASSERT_EQ(server.Start(), "") << "the MongoDB test server did not start";
  std::string err;
  ASSERT_EQ(RunTool({"gen", "-rows", "4", "-cols", "4", "-persons", "400", "-seed", "8", "-out", "town",
                     "-mongo", server.uri(), "-db", "gen_town"},
                    nullptr, &err),
            0)
      << err;
  EXPECT_THAT(err, HasSubstr("uploaded to gen_town.map and gen_town.person"));
  // The generator writes its files even when it uploads, so the expected number of persons can be
  // taken from the local copy.
  city::person::v2::Persons persons;
  ASSERT_TRUE(persons.ParseFromString(ReadFile(dir_ / "town/persons.pb")));

  // The inputs are named by database and collection under a uri instead of by file, which sends
  // the simulator down the download path. The names must match the -db option above.
  WriteConfig("input:\n  uri: \"" + server.uri() +
              "\"\n  map: {db: gen_town, col: map}\n  person: {db: gen_town, col: person}\n"
              "control:\n  step: {start: 0, total: 20, interval: 1}\n");
  auto veloria = StartVeloria({"-config", "run.yaml", "-cache", ""});
  auto stepper = StartStepper({"-config", "run.yaml"});
  EXPECT_EQ(stepper->Wait().status, 0) << stepper->Stderr();
  const Ending ran = veloria->Wait();
  ASSERT_TRUE(ran.exited);
  ASSERT_EQ(ran.status, 0) << veloria->Stdout();
  const std::string log = ReadFile(RunDir() / "logrus.log");
  EXPECT_THAT(log, HasSubstr("[INFO] Person: " + std::to_string(persons.persons_size()) + "\n"));
  // The loader drops a bad person and goes on, so the run would still end with status 0. The full
  // count and the absence of this message together show that nobody was dropped.
  EXPECT_THAT(log, ::testing::Not(HasSubstr("ignore person")));
}

TEST_F(MapToolTest, SameSeedGivesByteIdenticalFiles) {
  for (const char* out : {"a", "b"}) {
    // Both runs differ only in their output directory, so any difference between the files would
    // come from the generator itself.
    ASSERT_EQ(RunTool({"gen", "-rows", "5", "-cols", "4", "-persons", "2000", "-seed", "17", "-out", out}), 0);
  }
  ASSERT_EQ(RunTool({"gen", "-rows", "5", "-cols", "4", "-persons", "2000", "-seed", "18", "-out", "c"}), 0);
  // Raw bytes are compared, which is stricter than comparing messages: protobuf does not promise
  // by itself that equal messages serialize alike.
  EXPECT_EQ(ReadFile(dir_ / "a/map.pb"), ReadFile(dir_ / "b/map.pb"));
  EXPECT_EQ(ReadFile(dir_ / "a/persons.pb"), ReadFile(dir_ / "b/persons.pb"));
  // Only the persons must change with the seed. Nothing is asked of the map of the third run.
  EXPECT_NE(ReadFile(dir_ / "a/persons.pb"), ReadFile(dir_ / "c/persons.pb"));
}

TEST_F(MapToolTest, CheckFailsOnAMapTheSimulatorCannotRun) {
  ASSERT_EQ(RunTool({"gen", "-rows", "3", "-cols", "3", "-persons", "0", "-out", "t"}), 0);
  city::map::v2::Map map;
  ASSERT_TRUE(map.ParseFromString(ReadFile(dir_ / "t/map.pb")));
  // One dangling link in an otherwise good map, so the messages below can have no other cause.
  map.mutable_lanes(0)->mutable_successors(0)->set_id(987654);
  WriteFile(dir_ / "bad.pb", map.SerializeAsString());
  std::string out, err;
  // Status 1 means that the input is bad; a bad command line gives 2.
  EXPECT_EQ(RunTool({"check", "-map", "bad.pb"}, &out, &err), 1);
  EXPECT_THAT(out, HasSubstr("error: lane 0: successor 987654 is not in the map"));
  EXPECT_THAT(out, HasSubstr("the simulator cannot run this map"));
  // geojson refuses it too, with the reason, instead of stopping in a manager.
  EXPECT_EQ(RunTool({"geojson", "-map", "bad.pb", "-out", "bad.json"}, &out, &err), 1);
  EXPECT_THAT(err, HasSubstr("successor 987654 is not in the map"));
  // A person going where the map has no place.
  city::person::v2::Persons persons;
  // The home is a real AOI, so the trip's end at AOI 123 is the only bad position. Of the vehicle
  // only the length is set, and the other attributes stay at zero, which puts them out of range.
  auto* person = persons.add_persons();
  person->set_id(7);
  person->mutable_home()->mutable_aoi_position()->set_aoi_id(map.aois(0).id());
  person->mutable_vehicle_attribute()->set_length(5);
  auto* trip = person->add_schedules()->add_trips();
  trip->set_mode(city::trip::v2::TRIP_MODE_WALK_ONLY);
  trip->mutable_end()->mutable_aoi_position()->set_aoi_id(123);
  WriteFile(dir_ / "persons.pb", persons.SerializeAsString());
  // The good map is used here, so the status comes from the persons alone.
  EXPECT_EQ(RunTool({"check", "-map", "t/map.pb", "-persons", "persons.pb"}, &out, &err), 1);
  EXPECT_THAT(out, HasSubstr("error: ignore person 7 due to bad (position: aoi_position { aoi_id: 123 }"));
  // Both findings concern person 7: the check goes on after the first one.
  EXPECT_THAT(out, HasSubstr("error: person 7: vehicle attribute out of range"));
  // Not a map at all.
  WriteFile(dir_ / "garbage.pb", "\xff\xff\xff\xff not a map");
  // A file that does not parse must fail with its name in the message, as bad content and not as a
  // bad command line.
  EXPECT_EQ(RunTool({"check", "-map", "garbage.pb"}, &out, &err), 1);
  EXPECT_THAT(err, HasSubstr("garbage.pb"));
}

TEST_F(MapToolTest, BadCommandLinesNameWhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  // Status 2 stands for a wrong command line and 1 for a file that cannot be used. The two rows
  // with missing.pb show the order: check has all its options and gets as far as the file, while
  // geojson lacks -out and is refused before the missing file matters.
  const Case cases[] = {
      {{"gen", "-rows", "3", "-cols", "3"}, 2, "-out is required"},
      {{"gen", "-rows", "1", "-cols", "3", "-out", "x"}, 2, "-rows must be 3 to 200, not 1"},
      {{"gen", "-persons", "-5", "-out", "x"}, 2, "-persons must be 0 to 1000000, not -5"},
      {{"gen", "-lanes", "2", "-block", "30", "-out", "x"}, 2, "-block must be"},
      {{"gen", "-colz", "3", "-out", "x"}, 2, "colz"},
      {{"check"}, 2, "-map is required"},
      {{"check", "-map", "missing.pb"}, 1, "missing.pb"},
      {{"geojson", "-map", "missing.pb"}, 2, "-out is required"},
      {{"frobnicate"}, 2, "unknown command \"frobnicate\""},
      {{}, 2, "usage: veloria-map <command>"},
  };
  for (const Case& c : cases) {
    std::string out, err;
    EXPECT_EQ(RunTool(c.args, &out, &err), c.status) << ::testing::PrintToString(c.args);
    EXPECT_THAT(err, HasSubstr(c.message)) << ::testing::PrintToString(c.args);
  }
  // Help that was asked for is no failure: status 0, and the text on stdout, where usage after a
  // mistake goes to stderr.
  for (const char* command : {"gen", "import-sumo", "check", "geojson"}) {
    std::string out;
    EXPECT_EQ(RunTool({command, "-h"}, &out), 0) << command;
    EXPECT_THAT(out, HasSubstr("-")) << command;
  }
}

TEST_F(MapToolTest, GeoJsonHoldsEveryLayer) {
  // The road layer holds the roads of at least 16 m/s, as the road manager
  // gives them.
  ASSERT_EQ(RunTool({"gen", "-rows", "3", "-cols", "3", "-persons", "0", "-speed", "20", "-out", "t"}), 0);
  std::string err;
  ASSERT_EQ(RunTool({"geojson", "-map", "t/map.pb", "-out", "t/map.geojson"}, nullptr, &err), 0) << err;
  city::map::v2::Map map;
  ASSERT_TRUE(map.ParseFromString(ReadFile(dir_ / "t/map.pb")));
  const nlohmann::json json = nlohmann::json::parse(ReadFile(dir_ / "t/map.geojson"));
  EXPECT_EQ(json["type"], "FeatureCollection");
  // Looking up a layer that never occurred gives 0, so a missing layer fails the comparisons below
  // as a plain wrong count.
  std::map<std::string, int> layers;
  for (const auto& feature : json["features"]) {
    EXPECT_EQ(feature["type"], "Feature");
    ++layers[feature["properties"]["layer"].get<std::string>()];
    const std::string type = feature["geometry"]["type"];
    EXPECT_TRUE(type == "LineString" || type == "Polygon") << type;
  }
  EXPECT_EQ(layers["lane"], map.lanes_size());
  int street_roads = 0;
  // Only roads whose name starts with "road " are expected in the layer; the map's other roads are
  // left out of the count.
  for (const auto& road : map.roads()) street_roads += road.name().starts_with("road ") ? 1 : 0;
  EXPECT_EQ(layers["road"], street_roads);
  EXPECT_GT(layers["junction"], 0);
  EXPECT_EQ(layers["aoi"], map.aois_size());  // every generated AOI is a polygon
}

}  // namespace
}  // namespace veloria::testing
