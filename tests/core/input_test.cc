// Input loading against a real MongoDB wire-protocol server (CongoDB, which
// keeps no BSON numeric types: a stored 21.0 comes back as the int32 21).

#include "core/input.h"

#include <bson/bson.h>
#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/parallel.h"
#include "city/person/v1/person.pb.h"
#include "congodb_server.h"
#include "core/bson_encoder.h"
#include "core/mongo_client.h"
#include "core/proto_file.h"
#include "core/record_download.h"
#include "core/record_upload.h"
#include "input_test_data.h"

namespace veloria::core {
namespace {

namespace fs = std::filesystem;
using google::protobuf::util::MessageDifferencer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class InputLoadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new testing::CongoDbServer(fs::path(VELORIA_TEST_DATA).parent_path() / "congodb");
    start_error_ = new std::string(server_->Start());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete start_error_;
  }

  void SetUp() override {
    ASSERT_EQ(*start_error_, "") << "the MongoDB test server did not start";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    db_ = std::string("t_") + info->name();
    dir_ = fs::temp_directory_path() / fmt::format("veloria_input_{}_{}", info->name(), getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "cache");
  }
  void TearDown() override { fs::remove_all(dir_); }

  const std::string& uri() const { return server_->uri(); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::string CacheDir() const { return Path("cache"); }

  std::unique_ptr<MongoClient> Connect() {
    Result<std::unique_ptr<MongoClient>> client = MongoClient::Connect(uri());
    EXPECT_TRUE(client.ok()) << client.error();
    return client.ok() ? std::move(*client) : nullptr;
  }

  void Upload(const std::string& col, const google::protobuf::Message& record) {
    auto client = Connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->Drop(db_, col).ok());
    Result<int64_t> written = UploadRecord(*client, db_, col, record);
    ASSERT_TRUE(written.ok()) << written.error();
  }

  // Adds one document (relaxed extended JSON) as another writer might store it.
  void InsertJson(const std::string& col, const std::string& json) {
    auto client = Connect();
    ASSERT_TRUE(client);
    bson_error_t error;
    bson_t* document = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), json.size(), &error);
    ASSERT_NE(document, nullptr) << error.message;
    auto insert = client->BulkInsert(db_, col);
    insert->Add(*document);
    bson_destroy(document);
    Result<void> inserted = insert->Execute();
    ASSERT_TRUE(inserted.ok()) << inserted.error();
  }

  InputPath Collection(const std::string& col) const {
    InputPath path;
    path.db = db_;
    path.col = col;
    return path;
  }

  // Map, persons and road statuses from this test's database.
  InputConfig FromDatabase() const {
    InputConfig config;
    config.uri = uri();
    config.map = Collection("map");
    config.person = Collection("person");
    config.route_status = Collection("road");
    return config;
  }

  static testing::CongoDbServer* server_;
  static std::string* start_error_;
  std::string db_;
  fs::path dir_;
};

testing::CongoDbServer* InputLoadTest::server_ = nullptr;
std::string* InputLoadTest::start_error_ = nullptr;

InputPath FileInput(const std::string& file) {
  InputPath path;
  path.file = file;
  return path;
}

void ExpectSameInput(const Input& got, const Input& want) {
  EXPECT_TRUE(MessageDifferencer::Equals(got.map, want.map)) << got.map.ShortDebugString();
  EXPECT_TRUE(MessageDifferencer::Equals(got.persons, want.persons))
      << got.persons.persons_size() << " persons";
  EXPECT_TRUE(MessageDifferencer::Equals(got.road_statuses, want.road_statuses))
      << got.road_statuses.ShortDebugString();
}

TEST_F(InputLoadTest, FileCacheAndDatabaseGiveTheSameRecords) {
  Input original{testing::SmallMap(), testing::SmallPopulation(50), testing::SmallRoadStatuses()};
  ASSERT_TRUE(WriteProtoFile(Path("map.pb"), original.map).ok());
  ASSERT_TRUE(WriteProtoFile(Path("persons.pb"), original.persons).ok());
  ASSERT_TRUE(WriteProtoFile(Path("roads.pb"), original.road_statuses).ok());
  Upload("map", original.map);
  Upload("person", original.persons);
  Upload("road", original.road_statuses);

  // The server really turned whole doubles into integers.
  {
    auto client = Connect();
    auto cursor = client->FindByClass(db_, "map", "lane");
    const bson_t* lane = cursor->Next();
    ASSERT_NE(lane, nullptr);
    bson_iter_t max_speed;
    ASSERT_TRUE(bson_iter_init(&max_speed, lane) &&
                bson_iter_find_descendant(&max_speed, "data.max_speed", &max_speed));
    EXPECT_EQ(bson_iter_type(&max_speed), BSON_TYPE_INT32);
  }

  InputConfig from_files;
  from_files.map.file = Path("map.pb");
  from_files.person = FileInput(Path("persons.pb"));
  from_files.route_status = FileInput(Path("roads.pb"));
  Result<Input> files = LoadInput("", from_files, {});
  ASSERT_TRUE(files.ok()) << files.error();
  ExpectSameInput(*files, original);

  // Downloaded, and written to the cache: the map and persons under their
  // default names, the road statuses under a name of their own.
  InputConfig from_database = FromDatabase();
  from_database.route_status->cache = "roads-cache.pb";
  Result<Input> downloaded = LoadInput(CacheDir(), from_database, {});
  ASSERT_TRUE(downloaded.ok()) << downloaded.error();
  ExpectSameInput(*downloaded, original);
  EXPECT_TRUE(fs::exists(dir_ / "cache" / (db_ + ".map.pb")));
  EXPECT_TRUE(fs::exists(dir_ / "cache" / (db_ + ".person.pb")));
  EXPECT_TRUE(fs::exists(dir_ / "cache" / "roads-cache.pb"));

  // The next run needs no database.
  InputConfig from_cache = from_database;
  from_cache.uri = "";
  from_cache.map.only_cache = true;
  Result<Input> cached = LoadInput(CacheDir(), from_cache, {});
  ASSERT_TRUE(cached.ok()) << cached.error();
  ExpectSameInput(*cached, original);
}

TEST_F(InputLoadTest, CachePathsAndTheirFailures) {
  city::map::v2::Map map = testing::SmallMap();
  ASSERT_TRUE(WriteProtoFile(Path("abs-map.pb"), map).ok());
  InputConfig config;
  config.map = Collection("map");

  // An absolute cache path is read even with the cache directory disabled...
  config.map.cache = Path("abs-map.pb");
  Result<Input> input = LoadInput("", config, {});
  ASSERT_TRUE(input.ok()) << input.error();
  EXPECT_TRUE(MessageDifferencer::Equals(input->map, map));

  // ...a relative one is not, and then nothing else is left.
  ASSERT_TRUE(WriteProtoFile((dir_ / "cache" / "rel-map.pb").string(), map).ok());
  config.map.cache = "rel-map.pb";
  input = LoadInput("", config, {});
  ASSERT_FALSE(input.ok());
  EXPECT_EQ(input.error(),
            "failed to load " + db_ +
                ".map: it must be downloaded, but neither a file, a usable cache nor a database uri "
                "(input.uri) was given");
  EXPECT_TRUE(LoadInput(CacheDir(), config, {}).ok());

  config.map.cache.reset();
  config.map.only_cache = true;
  input = LoadInput(CacheDir(), config, {});
  ASSERT_FALSE(input.ok());
  EXPECT_EQ(input.error(),
            "failed to load with cache: no available source, cache and download are both disabled");

  // A corrupt cache stops the run although the database could serve.
  Upload("map", map);
  std::ofstream(dir_ / "cache" / (db_ + ".map.pb")) << "not a map";
  config.uri = uri();
  config.map.only_cache = false;
  input = LoadInput(CacheDir(), config, {});
  ASSERT_FALSE(input.ok());
  EXPECT_THAT(input.error(), StartsWith("failed to load with cache: read "));

  // A cache directory that is a file disables the cache: downloaded, not written.
  input = LoadInput(Path("abs-map.pb"), config, {});
  ASSERT_TRUE(input.ok()) << input.error();
  EXPECT_TRUE(MessageDifferencer::Equals(input->map, map));
}

TEST_F(InputLoadTest, EveryProblemOfACollectionIsListed) {
  // Uploading again replaces the collection rather than adding a second header.
  Upload("map", testing::SmallMap());
  Upload("map", testing::SmallMap());
  InsertJson("map", R"({"class": "header", "data": {"name": "again"}})");
  InsertJson(
      "map",
      R"({"_id": {"$oid": "64b7f0c2a1b2c3d4e5f60718"}, "class": "lane", "data": {"id": 6, "max_speed": "fast"}})");
  InsertJson(
      "map",
      R"({"_id": {"$oid": "64b7f0c2a1b2c3d4e5f60719"}, "class": "aoi", "data": {"id": 12, "positions": [{"x": 1, "y": true}]}})");
  InsertJson("map", R"({"class": "lane", "data": {"id": 7, "type": "LANE_TYPE_WALKING", "length": 2.0}})");
  auto client = Connect();
  city::map::v2::Map map;
  std::vector<std::string> errors = DownloadRecord(*client, db_, "map", &map);
  EXPECT_THAT(
      errors,
      ::testing::ElementsAre(
          "invalid data: Header, count: 2",
          "class lane, _id 64b7f0c2a1b2c3d4e5f60718: field max_speed: expected a number, got string",
          "class aoi, _id 64b7f0c2a1b2c3d4e5f60719: field positions[0].y: expected a number, got bool"));
  ASSERT_EQ(map.lanes_size(), testing::SmallMap().lanes_size() + 1)
      << "the good lane after the bad one is taken";
  EXPECT_EQ(map.lanes().rbegin()->type(), city::map::v2::LANE_TYPE_WALKING);

  city::person::v2::Persons persons;
  EXPECT_THAT(DownloadRecord(*client, db_, "nothing", &persons),
              ::testing::ElementsAre("no data found in mongodb"));
  EXPECT_THAT(DownloadRecord(*client, db_, "nothing", &map),
              ::testing::ElementsAre("invalid data: Header, count: 0", "no data found in mongodb"));
}

TEST_F(InputLoadTest, BadPersonsStopTheRunAfterEveryOneIsLogged) {
  Upload("map", testing::SmallMap());
  city::person::v2::Persons persons = testing::SmallPopulation(6);
  // Person 3 walks first from a home on a driving lane; person 5 drives to a walking lane.
  persons.mutable_persons(2)->mutable_home()->Clear();
  persons.mutable_persons(2)->mutable_home()->mutable_lane_position()->set_lane_id(2);
  persons.mutable_persons(2)->mutable_schedules(0)->mutable_trips(0)->set_mode(
      city::trip::v2::TRIP_MODE_WALK_ONLY);
  persons.mutable_persons(4)->mutable_schedules(0)->mutable_trips(0)->mutable_end()->Clear();
  persons.mutable_persons(4)
      ->mutable_schedules(0)
      ->mutable_trips(0)
      ->mutable_end()
      ->mutable_lane_position()
      ->set_lane_id(4);
  Upload("person", persons);
  InputConfig config = FromDatabase();
  config.route_status.reset();
  EXPECT_DEATH(
      {
        SetNoParallel(true);  // no worker pool in the forked child
        Init("", config, {});
      },
      "failed to download: ignore person 3 due to bad \\(position: lane_position \\{ lane_id: 2 \\}, trip "
      "0-0: "
      ".*failed to download: ignore person 5 due to bad \\(position: lane_position \\{ lane_id: 4 \\}, trip "
      "0-0: "
      ".*\\[input\\] .*\\[PANIC\\] failed to download");
}

TEST_F(InputLoadTest, EarlierPersonsInTheDatabaseAreMigrated) {
  Upload("map", testing::SmallMap());
  InsertJson("person", R"({"class": "person", "data": {
      "id": 8, "home": {"aoi_position": {"aoi_id": 10}},
      "attribute": {"length": 5, "width": 2, "max_speed": 30, "max_acceleration": 3.5,
                    "max_braking_acceleration": -8, "usual_acceleration": 2, "usual_braking_acceleration": -4.5},
      "vehicle_attribute": {"lane_change_length": 12, "min_gap": 1.5, "model": "old"},
      "schedules": [{"trips": [{"mode": 2, "end": {"lane_position": {"lane_id": 1, "s": 3}}}]}]}})");
  InputConfig config = FromDatabase();
  config.route_status.reset();
  Result<Input> input = LoadInput("", config, {});
  ASSERT_TRUE(input.ok()) << input.error();
  ASSERT_EQ(input->persons.persons_size(), 1);
  auto want = testing::ParseText<city::person::v2::VehicleAttribute>(R"(
      length: 5 width: 2 max_speed: 30 max_acceleration: 3.5 max_braking_acceleration: -8 usual_acceleration: 2
      usual_braking_acceleration: -4.5 lane_change_length: 12 min_gap: 1.5 model: "old" headway: 1.5
      lane_max_speed_recognition_deviation: 1)");
  EXPECT_TRUE(MessageDifferencer::Equals(input->persons.persons(0).vehicle_attribute(), want))
      << input->persons.persons(0).vehicle_attribute().ShortDebugString();
}

TEST_F(InputLoadTest, PersonIdsWithABlankStopTheRun) {
  ASSERT_TRUE(WriteProtoFile(Path("map.pb"), testing::SmallMap()).ok());
  ASSERT_TRUE(WriteProtoFile(Path("persons.pb"), testing::SmallPopulation(8)).ok());
  InputConfig config;
  config.map.file = Path("map.pb");
  config.person = FileInput(Path("persons.pb"));
  InputOptions options;
  options.person_ids = "5,7";
  Input input = Init("", config, options);
  EXPECT_EQ(input.persons.persons_size(), 2);
  options.person_ids = "5, 7";
  EXPECT_DEATH(Init("", config, options), "\\[PANIC\\] invalid person id in input.person_ids  7");
}

// A port on which nothing listens, or on which a socket listens and never answers.
int LoopbackSocket(bool listening, int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  if (listening) listen(fd, 8);
  return fd;
}

TEST_F(InputLoadTest, ConnectingFailsWithinThreeSecondsAndHidesThePassword) {
  for (bool listening : {false, true}) {
    int port = 0;
    int fd = LoopbackSocket(listening, &port);
    if (!listening) close(fd);
    auto start = std::chrono::steady_clock::now();
    Result<std::unique_ptr<MongoClient>> client =
        MongoClient::Connect(fmt::format("mongodb://alice:s3cret@127.0.0.1:{}/?authSource=admin", port));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (listening) close(fd);
    ASSERT_FALSE(client.ok()) << "listening " << listening;
    EXPECT_THAT(client.error(), StartsWith("failed to connect to mongodb mongodb://alice:xxxxx@127.0.0.1:"));
    EXPECT_THAT(client.error(), ::testing::Not(HasSubstr("s3cret")));
    EXPECT_LT(seconds, 4.5) << client.error();
  }
  InputConfig config;
  config.uri = "mongodb://alice:s3cret@127.0.0.1:1/";
  Result<Input> input = LoadInput("", config, {});
  ASSERT_FALSE(input.ok());
  EXPECT_THAT(input.error(),
              ::testing::AllOf(HasSubstr("alice:xxxxx@"), ::testing::Not(HasSubstr("s3cret"))));
}

}  // namespace
}  // namespace veloria::core
