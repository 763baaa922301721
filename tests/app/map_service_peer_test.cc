// The map services of the running simulator, called by real third-party
// clients while the stepper drives its steps: Python grpcio (gRPC over
// HTTP/2) changes a lane and a signal program; Connect-ES (Connect JSON over
// HTTP/1.1) then sees the changes in later steps. Errors come with their
// codes and messages.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "../map/four_way_junction.h"
#include "city/map/v2/lane_service.pb.h"
#include "process.h"
#include "rpc/grpc_client.h"

namespace veloria::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const fs::path kTests = fs::path(VELORIA_TEST_DATA).parent_path().parent_path();

struct Call {
  std::string method;   // "Service/Method" under city.map.v2
  std::string request;  // protobuf JSON
};

std::string CallsJson(const std::vector<Call>& calls) {
  std::string json = "[";
  for (const Call& c : calls) {
    if (json.size() > 1) json += ",\n";
    json += fmt::format(
        R"({{"protocol":"connect","httpVersion":"1.1","binary":false,"method":"city.map.v2.{}","request":{}}})",
        c.method, c.request);
  }
  return json + "]";
}

class MapServicePeerTest : public RunFixture {
 protected:
  void SetUp() override {
    map_ = map::testing::FourWayJunctionMap({.fixed_program = true});
    WriteFile(dir_ / "junction.map", map_.SerializeAsString());
    WriteConfig(
        "input:\n  map: {file: junction.map}\ncontrol:\n  step: {total: 1000000, interval: 1}\n"
        "  prefer_fixed_light: true\n");
    veloria_ = StartVeloria({"-config", "run.yaml", "-run.min_step_time", "1"});
    stepper_ = StartStepper({"-config", "run.yaml"});
    ASSERT_TRUE(WaitForLanes()) << veloria_->Stdout();
  }

  void TearDown() override {
    veloria_->Signal(SIGTERM);
    const Ending ran = veloria_->Wait();
    EXPECT_TRUE(ran.exited);
    EXPECT_EQ(ran.status, 0) << veloria_->Stderr();
    stepper_->Wait(10s);
  }

  // The services answer from the built network once the first day began.
  bool WaitForLanes() {
    rpc::GrpcClient client(listen_);
    for (int i = 0; i < 200; ++i) {
      city::map::v2::GetLaneResponse response;
      if (client
              .Call("/city.map.v2.LaneService/GetLane", city::map::v2::GetLaneRequest(), &response,
                    1s)
              .ok() &&
          response.states_size() > 0) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::vector<std::string> RunPeer(const std::string& command, const std::vector<Call>& calls) {
    WriteFile(dir_ / "calls.json", CallsJson(calls));
    const CommandResult result = RunCommand(command + " < " + (dir_ / "calls.json").string());
    EXPECT_EQ(result.exit_code, 0) << result.out;
    std::vector<std::string> lines = Lines(result.out);
    EXPECT_EQ(lines.size(), calls.size()) << result.out;
    lines.resize(calls.size());
    return lines;
  }

  city::map::v2::Map map_;
  std::unique_ptr<Process> veloria_;
  std::unique_ptr<Process> stepper_;
};

TEST_F(MapServicePeerTest, GrpcioChangesAndConnectEsSeesTheChanges) {
  ASSERT_TRUE(InstallNpmPeers()) << "npm peers";

  const int32_t road = map::testing::FourWayInRoadId(0);
  const int32_t lane = map::testing::FourWayRoadLaneId(road, 0);
  const int32_t junction_lane =
      map::testing::FourWayJunctionLaneId(0, map::testing::FourWayTurn::kStraight, 0);
  const int32_t junction = map_.junctions(0).id();
  city::map::v2::TrafficLight program = map_.junctions(0).fixed_program();
  for (auto& phase : *program.mutable_phases()) phase.set_duration(33);
  std::string program_json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(program, &program_json).ok());

  const std::string grpcio = fmt::format(
      "/usr/bin/python3 '{}' '{}' '{}'",
      (kTests / "economy" / "peers" / "grpcio_calls.py").string(), VELORIA_DESCRIPTOR_SET, listen_);
  std::vector<std::string> changed = RunPeer(
      grpcio,
      {
          {"LaneService/GetLane", fmt::format(R"({{"laneIds":[{},7,9]}})", lane)},
          {"LaneService/SetLaneMaxV", fmt::format(R"({{"laneId":{},"maxV":0}})", lane)},
          {"LaneService/SetLaneMaxV", fmt::format(R"({{"laneId":{},"maxV":5}})", junction_lane)},
          {"TrafficLightService/SetTrafficLight",
           fmt::format(R"({{"trafficLight":{},"phaseIndex":2,"timeRemaining":100000}})",
                       program_json)},
          {"TrafficLightService/SetTrafficLight",
           fmt::format(R"({{"trafficLight":{},"phaseIndex":4,"timeRemaining":1}})", program_json)},
          {"RoadService/GetRuinInfo", "{}"},
      });
  EXPECT_EQ(changed[0], "error 3 lane [7 9] not found");
  EXPECT_EQ(changed[1], "ok {}");
  EXPECT_EQ(changed[2], "error 3 lane is not in road");
  EXPECT_EQ(changed[3], "ok {}");
  EXPECT_EQ(changed[4], "error 3 phase index 4 out of range [0, 4)");
  EXPECT_EQ(changed[5], "error 12 city.map.v2.RoadService.GetRuinInfo is not implemented");

  const std::string connect = fmt::format("node '{}' '{}' 'http://{}'",
                                          (kTests / "rpc" / "peers" / "connect_calls.mjs").string(),
                                          VELORIA_DESCRIPTOR_SET, listen_);
  std::vector<std::string> seen = RunPeer(
      connect,
      {
          {"LaneService/GetLane", fmt::format(R"({{"laneIds":[{}],"excludePerson":true}})", lane)},
          {"RoadService/GetRoad", fmt::format(R"({{"roadIds":[{}],"excludeLane":true}})", road)},
          {"TrafficLightService/GetTrafficLight", fmt::format(R"({{"junctionId":{}}})", junction)},
          {"TrafficLightService/SetTrafficLightPhase",
           fmt::format(R"({{"junctionId":{},"phaseIndex":1,"timeRemaining":-1}})", junction)},
          {"TrafficLightService/SetTrafficLightStatus", R"({"junctionId":42,"ok":true})"},
          {"AoiService/GetAoi", R"({"aoiIds":[42]})"},
      });
  EXPECT_THAT(seen[0], StartsWith("ok "));
  EXPECT_THAT(seen[0], HasSubstr("\"restriction\":true"));
  EXPECT_THAT(seen[1], HasSubstr("\"level\":\"ROAD_LEVEL_RESTRICTED\""));
  EXPECT_THAT(seen[1], HasSubstr("\"reason\":\"INTERRUPTION_REASON_RUINED\""));
  EXPECT_THAT(seen[2], HasSubstr("\"phaseIndex\":2"));
  EXPECT_THAT(seen[2], HasSubstr("\"duration\":33"));
  EXPECT_EQ(seen[3], "error 3 invalid remaining time");
  EXPECT_EQ(seen[4], "error 3 junction id does not exist");
  EXPECT_EQ(seen[5], "error 3 aoi [42] not found");
}

}  // namespace
}  // namespace veloria::testing
