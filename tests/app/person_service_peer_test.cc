// The person service of the running simulator with a real outside
// controller: Python grpcio (gRPC over HTTP/2) takes a car under remote
// control while the stepper drives the steps, and in each step fetches the
// car's environment and answers with an acceleration. The car's speed
// follows the given accelerations step by step; refused calls come back
// with their codes and messages.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "../map/four_way_junction.h"
#include "city/person/v2/person.pb.h"
#include "process.h"

namespace veloria::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;

const fs::path kTests = fs::path(VELORIA_TEST_DATA).parent_path().parent_path();

class PersonServicePeerTest : public RunFixture {
 protected:
  void TearDown() override {
    if (veloria_) {
      veloria_->Signal(SIGTERM);
      const Ending ran = veloria_->Wait();
      EXPECT_TRUE(ran.exited);
      EXPECT_EQ(ran.status, 0) << veloria_->Stderr();
    }
    if (stepper_) stepper_->Wait(10s);
  }

  std::unique_ptr<Process> veloria_;
  std::unique_ptr<Process> stepper_;
};

TEST_F(PersonServicePeerTest, GrpcioDrivesACarByGivenAccelerations) {
  // A city of one person who stays at home, on a 400 m road towards a
  // junction; the controller adds a car (id 2) that drives along it.
  const city::map::v2::Map map =
      map::testing::FourWayJunctionMap({.road_length = 400, .fixed_program = true});
  WriteFile(dir_ / "junction.map", map.SerializeAsString());
  const int32_t in_lane = map::testing::FourWayRoadLaneId(map::testing::FourWayInRoadId(0), 0);
  const int32_t out_lane = map::testing::FourWayRoadLaneId(map::testing::FourWayOutRoadId(2), 0);
  city::person::v2::Person car;
  car.mutable_home()->mutable_lane_position()->set_lane_id(in_lane);
  car.mutable_home()->mutable_lane_position()->set_s(10);
  city::person::v2::VehicleAttribute* attr = car.mutable_vehicle_attribute();
  attr->set_length(5);
  attr->set_width(2);
  attr->set_max_speed(15);
  attr->set_max_acceleration(3);
  attr->set_max_braking_acceleration(-10);
  attr->set_usual_acceleration(2);
  attr->set_usual_braking_acceleration(-4.5);
  attr->set_min_gap(1);
  attr->set_headway(1.5);
  city::trip::v2::Trip* trip = car.add_schedules()->add_trips();
  trip->set_mode(city::trip::v2::TRIP_MODE_DRIVE_ONLY);
  trip->mutable_end()->mutable_lane_position()->set_lane_id(out_lane);
  trip->mutable_end()->mutable_lane_position()->set_s(200);
  // The city starts without persons: the car added through the service is
  // its only one.
  WriteFile(dir_ / "persons.pb", city::person::v2::Persons().SerializeAsString());
  std::string car_json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(car, &car_json).ok());
  WriteFile(dir_ / "car.json", car_json);
  WriteConfig(
      "input:\n  map: {file: junction.map}\n  person: {file: persons.pb}\n"
      "control:\n  step: {total: 1000000, interval: 1}\n  prefer_fixed_light: true\n");
  // Without the acceleration noise, which the car adds to a remote
  // driver's acceleration as to its own.
  veloria_ = StartVeloria(
      {"-config", "run.yaml", "-run.min_step_time", "1", "-veh.max_noise_a", "0"});
  stepper_ = StartStepper({"-config", "run.yaml"});

  const std::vector<double> accelerations = {2, 2, 1, -1.5};
  std::string command =
      fmt::format("/usr/bin/python3 '{}' '{}' '{}' 1",
                  (kTests / "app" / "peers" / "person_remote_driver.py").string(),
                  VELORIA_DESCRIPTOR_SET, listen_);
  for (double a : accelerations) command += fmt::format(" {}", a);
  command += " < '" + (dir_ / "car.json").string() + "'";
  const CommandResult result = RunCommand(command);
  ASSERT_EQ(result.exit_code, 0) << result.out << veloria_->Stdout();

  std::vector<std::string> errors;
  std::vector<double> speeds;
  for (const std::string& line : Lines(result.out)) {
    if (line.rfind("v ", 0) == 0) {
      speeds.push_back(std::stod(line.substr(2)));
    } else {
      errors.push_back(line);
    }
  }
  EXPECT_THAT(errors, ElementsAre("error 3 vehicleIds and routeVehicleIds overlap: [99]",
                                  "error 3 no action for controlled vehicles [1]"));
  ASSERT_EQ(speeds.size(), accelerations.size() + 1) << result.out;
  for (size_t i = 0; i < accelerations.size(); ++i) {
    EXPECT_NEAR(speeds[i + 1] - speeds[i], accelerations[i], 1e-6) << "step " << i;
  }
}

}  // namespace
}  // namespace veloria::testing
