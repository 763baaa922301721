// What a running simulator serves: the reflection listing is fixed when
// start-up has finished, the same on every run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "grpc/reflection/v1/reflection.pb.h"
#include "process.h"
#include "rpc/grpc_client.h"

namespace veloria::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

class ServingTest : public RunFixture {};

// Start-up goes on only once the sidecar serves, so the economy service,
// registered after start-up, is never listed, however the threads run.
TEST_F(ServingTest, ReflectionListsTheServicesOfStartUp) {
  WriteConfig(EmptyCityInput() + "control:\n  step: {total: 2, interval: 1}\n");
  auto veloria = StartVeloria({"-config", "run.yaml"});
  ASSERT_TRUE(veloria->WaitForOutput("sidecar rpc listening at http://" + listen_ + "/"));

  rpc::GrpcClient client(listen_);
  grpc::reflection::v1::ServerReflectionRequest request;
  request.set_list_services("");
  grpc::reflection::v1::ServerReflectionResponse response;
  const rpc::Status status = client.Call(
      "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo", request, &response, 5s);
  ASSERT_TRUE(status.ok()) << status.message;
  std::vector<std::string> names;
  for (const auto& service : response.list_services_response().service()) {
    names.push_back(service.name());
  }
  EXPECT_THAT(names, ElementsAre("city.ping.v1.PingService", "city.clock.v1.ClockService",
                                 "city.map.v2.LaneService", "city.map.v2.AoiService",
                                 "city.map.v2.RoadService", "city.map.v2.TrafficLightService",
                                 "city.person.v2.PersonService"));

  auto stepper = StartStepper({"-config", "run.yaml"});
  EXPECT_EQ(stepper->Wait().status, 0) << stepper->Stderr();
  const Ending ran = veloria->Wait();
  EXPECT_TRUE(ran.exited);
  EXPECT_EQ(ran.status, 0) << veloria->Stderr();
}

}  // namespace
}  // namespace veloria::testing
