// veloria-router as users run it: the real binary over a map file (or a
// configuration), called by third-party clients: Python grpcio, Connect-ES
// (Connect JSON and binary, gRPC-Web) and `buf curl` through reflection.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "../app/process.h"
#include "city/routing/v2/routing_service.pb.h"
#include "routing/route_request.h"
#include "routing_test_util.h"
#include "transit_city.h"

namespace veloria::routing {
namespace {

namespace fs = std::filesystem;
namespace pb = ::city::routing::v2;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Climbing two levels from the test data path gives the directory that holds the client scripts
// (economy/peers, rpc/peers), so moving the data directory changes where they are looked up.
const fs::path kTests = fs::path(VELORIA_TEST_DATA).parent_path().parent_path();

using veloria::testing::CommandResult;
using veloria::testing::InstallNpmPeers;
using veloria::testing::Lines;
using veloria::testing::RunCommand;

// Returns compact, single-line JSON that can be pasted into the calls file or a shell command. A
// failed conversion marks the test as failed but still returns, since an ASSERT cannot be used in
// a function with a result.
std::string Json(const google::protobuf::Message& message) {
  std::string json;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(message, &json).ok());
  return json;
}

// One call and the line a client must print for it: "ok <response>" (the
// response compared as a message) or "error <code> <message>".
struct Call {
  // Bare RPC name; WriteCalls and ExpectOutcomes each put the service name in front.
  std::string method;
  // Must be valid JSON, because WriteCalls inserts it unquoted as an object.
  std::string request;
  // Expected response as JSON, ignored when `error` is set.
  std::string ok;
  // gRPC status code number, a space and the exact message, as in "5 lane 999999 not found". Being
  // non-empty is what marks the call as one that must fail.
  std::string error = {};
};

// Runs the router binary over city.pb while an in-process Router built from the same map supplies
// the expected routes. A test calls Start, writes its calls to a file for a client program, and
// hands the client's output to ExpectOutcomes. The destructor stops the server, so a clean
// shutdown is checked at the end of each test that started one.
class RouterServerTest : public veloria::testing::RunFixture {
 protected:
  // The line must be added before the map is taken, or the served file would have no subline for
  // the bus request. The file goes into dir_, which is also given to the process, so tests can
  // name it simply as city.pb.
  RouterServerTest() : lines_(5, 5) {
    const auto h = lines_.StationsAlong({{2, 0}, {2, 1}, {2, 2}, {2, 3}, {2, 4}});
    lines_.AddLine(1, "H", city::map::v2::SUBLINE_TYPE_BUS, h, 30);
    stations_ = h;
    map_ = lines_.map();
    veloria::testing::WriteFile(dir_ / "city.pb", map_.SerializeAsString());
    // The cost calls need the id of a road that exists, so the map must have at least eight roads.
    road_ = map_.roads(7).id();
  }
  // router_ is null when a test never called Start, and then there is nothing to stop. Otherwise
  // SIGTERM must lead to a normal exit with status 0; death by the signal itself counts as a
  // failure.
  ~RouterServerTest() override {
    if (router_) {
      router_->Signal(SIGTERM);
      const veloria::testing::Ending ending = router_->Wait();
      EXPECT_TRUE(ending.exited && ending.status == 0) << router_->Stderr();
    }
  }

  // Waits for the serving message so that clients do not connect too early. The ASSERT leaves only
  // this function, so a test continues after a failed start.
  void Start(std::vector<std::string> args) {
    args.insert(args.end(), {"-listen", listen_});
    router_ = std::make_unique<veloria::testing::Process>("veloria-router", args, dir_, "router");
    ASSERT_TRUE(router_->WaitForOutput("serving city.routing.v2.RoutingService"))
        << router_->Stdout() << router_->Stderr();
  }

  pb::GetRouteRequest Request(pb::RouteType type, const city::geo::v2::Position& start,
                              const city::geo::v2::Position& end) {
    pb::GetRouteRequest request;
    request.set_type(type);
    *request.mutable_start() = start;
    *request.mutable_end() = end;
    // 28800 s, which falls in 300-second slice 96. Fixing the time makes the server and the
    // in-process router answer the same question.
    request.set_time(8 * 3600);
    return request;
  }

  // What the in-process router answers.
  std::string Expected(const pb::GetRouteRequest& request) {
    // Built on the first call and shared by later tests in this process, which works because each
    // fixture builds the same map. A test that altered map_ would still get answers for the first
    // one. Costs set through the server do not reach this router.
    static const std::unique_ptr<Router> router = testing::MustBuild(map_);
    pb::GetRouteResponse response;
    AnswerRoute(*router, request, &response);
    // Two empty answers would compare as equal and prove nothing, so a route must be found.
    EXPECT_GT(response.journeys_size(), 0);
    return Json(response);
  }

  // The order matters: routes come before the first cost change, and the cost read comes after
  // both the accepted change and the rejected batch.
  std::vector<Call> Scenario() {
    const auto drive = Request(pb::ROUTE_TYPE_DRIVING, testing::AoiPos(map_.aois(2).id()),
                               testing::AoiPos(map_.aois(30).id()));
    const auto walk = Request(pb::ROUTE_TYPE_WALKING, testing::AoiPos(map_.aois(4).id()),
                              testing::AoiPos(map_.aois(11).id()));
    // Both stations are stops of line H, the first and the fourth, so the line links them
    // directly.
    const auto bus =
        Request(pb::ROUTE_TYPE_BUS, testing::AoiPos(stations_[0]), testing::AoiPos(stations_[3]));
    // The AOI is removed so that the unknown lane is the only end given; 999999 must stay an id
    // the map does not use.
    auto bad_lane = drive;
    bad_lane.mutable_end()->clear_aoi_position();
    bad_lane.mutable_end()->mutable_lane_position()->set_lane_id(999999);
    auto no_type = drive;
    no_type.set_type(pb::ROUTE_TYPE_UNSPECIFIED);
    const std::string road = std::to_string(road_);
    // The first change gives no time, and the later read expects 1234 at time 3600 as well. The
    // second batch pairs a valid entry (cost 77 at 3600) with unknown road 5; reading 1234 rather
    // than 77 at 3600 shows that a rejected batch changes nothing.
    return {
        {"GetRoute", Json(drive), Expected(drive)},
        {"GetRoute", Json(walk), Expected(walk)},
        {"GetRoute", Json(bus), Expected(bus)},
        {"GetRoute", Json(bad_lane), "", "5 lane 999999 not found"},
        {"GetRoute", Json(no_type), "", "3 wrong routing type 0"},
        {"SetDrivingCosts", R"({"costs":[{"id":)" + road + R"(,"cost":1234}]})", "{}"},
        {"SetDrivingCosts",
         R"({"costs":[{"id":)" + road + R"(,"cost":77,"time":3600},{"id":5,"cost":1}]})", "",
         "5 road(id=5) not found"},
        {"GetDrivingCosts",
         R"({"costs":[{"id":)" + road + R"(},{"id":)" + road + R"(,"time":3600}]})",
         R"({"costs":[{"id":)" + road + R"(,"cost":1234},{"id":)" + road +
             R"(,"cost":1234,"time":3600}]})"},
        {"SetDrivingCosts", R"({"costs":[{"id":)" + road + R"(,"cost":-1}]})", "",
         "3 road(id=" + road + ") cost -1 is not a non-negative number of seconds"},
    };
  }

  // Expects exactly one output line per call, in call order. The count is checked before the loop
  // because lines are read by the index of their call.
  void ExpectOutcomes(const std::vector<Call>& calls, const CommandResult& result) {
    ASSERT_EQ(result.exit_code, 0) << result.out;
    const std::vector<std::string> lines = Lines(result.out);
    ASSERT_EQ(lines.size(), calls.size()) << result.out;
    for (size_t i = 0; i < calls.size(); ++i) {
      SCOPED_TRACE(fmt::format("call {}: {} {}", i, calls[i].method, calls[i].request));
      if (!calls[i].error.empty()) {
        EXPECT_EQ(lines[i], "error " + calls[i].error);
        continue;
      }
      ASSERT_THAT(lines[i], StartsWith("ok "));
      // Looking up the response type by method name lets one loop compare the answers of different
      // RPCs.
      const auto* method = google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(
          std::string("city.routing.v2.RoutingService.") + calls[i].method);
      ASSERT_NE(method, nullptr);
      const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(
          method->output_type());
      std::unique_ptr<google::protobuf::Message> got(prototype->New()), want(prototype->New());
      // Skips the three characters of "ok ".
      ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(lines[i].substr(3), got.get()).ok());
      ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(calls[i].ok, want.get()).ok());
      google::protobuf::util::MessageDifferencer differ;
      // Clients print floating-point numbers in their own way, so values are compared with a
      // tolerance rather than as text.
      differ.set_float_comparison(google::protobuf::util::MessageDifferencer::APPROXIMATE);
      std::string difference;
      // Must come before Compare, which fills the string as it finds differences.
      differ.ReportDifferencesToString(&difference);
      EXPECT_TRUE(differ.Compare(*want, *got)) << difference;
    }
  }

  std::string WriteCalls(const std::vector<Call>& calls, const std::string& protocol,
                         const std::string& http, bool binary) {
    std::string json = "[";
    for (const Call& call : calls) {
      // A size above 1 means an element already follows the opening bracket, so a comma is needed.
      if (json.size() > 1) json += ",\n";
      // Doubled braces are literal braces to fmt. The flag prints as a bare true or false, which
      // is a JSON boolean.
      json += fmt::format(R"({{"protocol":"{}","httpVersion":"{}","binary":{},)"
                          R"("method":"city.routing.v2.RoutingService/{}","request":{}}})",
                          protocol, http, binary, call.method, call.request);
    }
    json += "]";
    // The transport is part of the name, so the rounds of one test write separate files.
    const fs::path path = dir_ / fmt::format("calls-{}-{}-{}.json", protocol, http, binary);
    veloria::testing::WriteFile(path, json);
    return path.string();
  }

  testing::TransitCity lines_;
  // AOI ids of the stops, in the order the line serves them.
  std::vector<int32_t> stations_;
  city::map::v2::Map map_;
  int32_t road_ = 0;
  std::unique_ptr<veloria::testing::Process> router_;
};

TEST_F(RouterServerTest, PythonGrpcio) {
  Start({"-map", "city.pb"});
  const std::vector<Call> calls = Scenario();
  ExpectOutcomes(calls, RunCommand(fmt::format("/usr/bin/python3 {} {} {} < {}",
                                               (kTests / "economy/peers/grpcio_calls.py").string(),
                                               VELORIA_DESCRIPTOR_SET, listen_,
                                               WriteCalls(calls, "grpc", "2", true))));
}

TEST_F(RouterServerTest, ConnectEsJsonBinaryAndGrpcWeb) {
  ASSERT_TRUE(InstallNpmPeers());
  Start({"-map", "city.pb"});
  struct Transport {
    const char* protocol;
    const char* http;
    bool binary;
  };
  for (const Transport& t : {Transport{"connect", "1.1", false}, Transport{"connect", "2", true},
                             Transport{"grpcweb", "1.1", true}}) {
    SCOPED_TRACE(fmt::format("{} http/{} binary={}", t.protocol, t.http, t.binary));
    // All rounds share one server, so from the second round on road_ already costs 1234 there but
    // not in the in-process router. The driving route must therefore come out the same with and
    // without that cost.
    const std::vector<Call> calls = Scenario();  // each run sets the same costs again
    ExpectOutcomes(calls, RunCommand(fmt::format("node {} {} http://{} < {}",
                                                 (kTests / "rpc/peers/connect_calls.mjs").string(),
                                                 VELORIA_DESCRIPTOR_SET, listen_,
                                                 WriteCalls(calls, t.protocol, t.http, t.binary))));
  }
}

TEST_F(RouterServerTest, BufCurlThroughReflection) {
  ASSERT_TRUE(InstallNpmPeers());
  Start({"-map", "city.pb"});
  const std::string buf = (kTests / "rpc/peers/node_modules/.bin/buf").string();
  // gRPC needs HTTP/2, and a plain http address has no TLS handshake to negotiate it, hence prior
  // knowledge. No schema is passed, so buf has to ask the server through reflection.
  const CommandResult list = RunCommand(
      fmt::format("{} curl --protocol grpc --http2-prior-knowledge --list-services http://{} 2>&1",
                  buf, listen_));
  EXPECT_EQ(list.exit_code, 0) << list.out;
  EXPECT_THAT(list.out, HasSubstr("city.routing.v2.RoutingService"));
  const auto request = Request(pb::ROUTE_TYPE_DRIVING, testing::AoiPos(map_.aois(1).id()),
                               testing::AoiPos(map_.aois(20).id()));
  const CommandResult call =
      RunCommand(fmt::format("{} curl --protocol grpc --http2-prior-knowledge -d '{}' "
                             "http://{}/city.routing.v2.RoutingService/GetRoute 2>&1",
                             buf, Json(request), listen_));
  ASSERT_EQ(call.exit_code, 0) << call.out;
  pb::GetRouteResponse got, want;
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(call.out, &got).ok()) << call.out;
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(Expected(request), &want).ok());
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::ApproximatelyEquals(got, want))
      << call.out;
}

// Bodies that are not requests get an error; the server goes on serving.
TEST_F(RouterServerTest, MalformedRequestsDoNotStopTheServer) {
  Start({"-map", "city.pb"});
  const std::string url = fmt::format("http://{}/city.routing.v2.RoutingService/GetRoute", listen_);
  for (const char* body : {"-H 'Content-Type: application/proto' --data-binary $'\\xff\\xff\\xff'",
                           "-H 'Content-Type: application/json' -d '{\"type\": [1, 2]}'",
                           "-H 'Content-Type: application/json' -d '{\"start\": 5'"}) {
    SCOPED_TRACE(body);
    // The $'...' quoting in the first body is a bash form, so bash is called explicitly. The
    // ten-second limit turns a hanging server into a failure.
    const CommandResult result =
        RunCommand(fmt::format("bash -c \"curl -s -m 10 -w ' %{{http_code}}' {} {}\"", body, url));
    EXPECT_THAT(result.out, HasSubstr("invalid_argument")) << result.out;
  }
  // Sent to the same process after the bad bodies, so a routed answer shows that it survived them.
  const auto request = Request(pb::ROUTE_TYPE_WALKING, testing::AoiPos(map_.aois(1).id()),
                               testing::AoiPos(map_.aois(2).id()));
  const CommandResult good = RunCommand(fmt::format(
      "curl -s -m 10 -H 'Content-Type: application/json' -d '{}' {}", Json(request), url));
  EXPECT_THAT(good.out, HasSubstr("JOURNEY_TYPE_WALKING"));
}

// A configuration with the simulator's input keys: the map and the road
// statuses from files; the statuses price the roads.
TEST_F(RouterServerTest, ConfigurationWithRoadStatuses) {
  pb::RoadStatuses statuses;
  double lanes = 0;
  for (const auto& road : map_.roads()) {
    if (road.id() != road_) continue;
    for (int32_t id : road.lane_ids()) {
      const auto& lane = testing::LaneOf(map_, id);
      if (lane.type() != city::map::v2::LANE_TYPE_DRIVING) continue;
      // Statuses are keyed by lane id, one for each driving lane of the road.
      auto* status = statuses.add_road_statuses();
      status->set_id(id);
      // 288 slices of 300 s cover a day. Time is length over speed, so a lane of length L takes
      // L/2 in slice 100 and L/10 in slice 101; the ratio is 5 whatever the lane lengths.
      for (int slice = 0; slice < 288; ++slice) status->add_speed(slice == 100 ? 2 : 10);
      lanes += 1;
    }
  }
  ASSERT_GT(lanes, 0);
  veloria::testing::WriteFile(dir_ / "status.pb", statuses.SerializeAsString());
  WriteConfig("input:\n  map: {file: city.pb}\n  route_status: {file: status.pb}\n");
  Start({"-config", "run.yaml", "-cache", ""});
  const std::string road = std::to_string(road_);
  // The expected answer stays empty because ExpectOutcomes is not used here; the two costs are
  // parsed and compared with each other below.
  const std::vector<Call> calls = {
      {"GetDrivingCosts",
       R"({"costs":[{"id":)" + road + R"(,"time":30000},{"id":)" + road + R"(,"time":30300}]})",
       ""}};
  const CommandResult result = RunCommand(fmt::format(
      "/usr/bin/python3 {} {} {} < {}", (kTests / "economy/peers/grpcio_calls.py").string(),
      VELORIA_DESCRIPTOR_SET, listen_, WriteCalls(calls, "grpc", "2", true)));
  ASSERT_THAT(result.out, StartsWith("ok ")) << result.out << router_->Stdout();
  pb::GetDrivingCostsResponse costs;
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(result.out.substr(3), &costs).ok());
  ASSERT_EQ(costs.costs_size(), 2);
  // Slice 100 (30000 s) at 2 m/s, slice 101 at 10 m/s.
  EXPECT_NEAR(costs.costs(0).cost() / costs.costs(1).cost(), 5, 1e-9);
}

// These processes are started directly rather than through Start, since they must end by
// themselves without ever serving. Status 1 stands for an input that cannot be read, 2 for a
// command line that names no input.
TEST_F(RouterServerTest, UnusableInputsStopWithAMessage) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // Each 0xff byte says that another byte follows, so the data ends inside a field tag and cannot
  // be parsed as a map.
  veloria::testing::WriteFile(dir_ / "broken.pb", "\xff\xff\xff");
  for (const Case& c : std::vector<Case>{
           {{"-map", "missing.pb"}, 1, "failed to load map from file"},
           {{"-map", "broken.pb"}, 1, "failed to load map from file"},
           {{}, 2, "give either a map file (-map) or a configuration (-config)"},
           {{"-config", "missing.yaml"}, 1, "cannot read the configuration"},
       }) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    veloria::testing::Process process("veloria-router", c.args, dir_, "bad");
    // Waiting first means the error output is complete when it is searched.
    const veloria::testing::Ending ending = process.Wait();
    EXPECT_TRUE(ending.exited);
    EXPECT_EQ(ending.status, c.status);
    EXPECT_THAT(process.Stderr(), HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace veloria::routing
