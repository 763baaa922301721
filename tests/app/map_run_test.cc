// Runs of the simulator on real maps: a generated grid city whose signals
// cycle through a day, and maps it must refuse before the first step.

#include <regex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "city/map/v2/map.pb.h"
#include "process.h"
#include "tools/citygen/grid_city.h"

namespace veloria::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class MapRunTest : public RunFixture {
 protected:
  void WriteMap(const city::map::v2::Map& map) {
    WriteFile(Dir() / "city.map", map.SerializeAsString());
    WriteConfig(
        "input:\n  map: {file: city.map}\ncontrol:\n  step: {start: 0, total: 300, interval: 1}\n");
  }
  const std::filesystem::path& Dir() const { return dir_; }
};

TEST_F(MapRunTest, GridCityStepsADayWithCyclingSignals) {
  citygen::GridCityOptions options;
  options.rows = 3;
  options.cols = 3;
  const city::map::v2::Map map = citygen::MakeGridCity(options);
  WriteMap(map);
  auto veloria = StartVeloria({"-config", "run.yaml", "-log.heartbeat_interval", "1"});
  auto stepper = StartStepper({"-config", "run.yaml"});
  EXPECT_EQ(stepper->Wait().status, 0) << stepper->Stderr();
  const Ending ran = veloria->Wait();
  ASSERT_TRUE(ran.exited);
  ASSERT_EQ(ran.status, 0) << veloria->Stderr();

  const std::string log = ReadFile(RunDir() / "logrus.log");
  EXPECT_THAT(log, HasSubstr("[INFO] Lane: " + std::to_string(map.lanes_size()) + "\n"));
  EXPECT_THAT(log, HasSubstr("[INFO] Road: " + std::to_string(map.roads_size()) + "\n"));
  EXPECT_THAT(log, HasSubstr("[INFO] Junction: " + std::to_string(map.junctions_size()) + "\n"));
  EXPECT_THAT(log, HasSubstr("[INFO] AOI: " + std::to_string(map.aois_size()) + "\n"));

  // One light summary per step; the junctions with three or four arms switch
  // phases (through yellow) while the corners stay green.
  const std::regex summary(R"(\[junction/tl\] \[[^\]]+\] \[INFO\] lights: (\d+) green, (\d+) yellow, (\d+) red)");
  std::set<std::string> reds;
  int summaries = 0, with_yellow = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), summary); it != std::sregex_iterator();
       ++it) {
    ++summaries;
    if ((*it)[2] != "0") ++with_yellow;
    reds.insert((*it)[3]);
  }
  EXPECT_EQ(summaries, 299);
  EXPECT_GT(with_yellow, 0);
  EXPECT_GT(reds.size(), 1u);
  EXPECT_EQ(ReadFile(RunDir() / "finished.flag"), "ok");
}

TEST_F(MapRunTest, MapWithADanglingReferenceStopsBeforeTheFirstStep) {
  city::map::v2::Map map = citygen::MakeGridCity({.rows = 2, .cols = 2});
  city::map::v2::Lane* lane = map.mutable_lanes(0);
  ASSERT_GT(lane->successors_size(), 0);
  lane->mutable_successors(0)->set_id(987654);
  WriteMap(map);
  auto veloria = StartVeloria({"-config", "run.yaml", "-log.level", "debug"});
  const Ending ran = veloria->Wait();
  EXPECT_FALSE(ran.exited && ran.status == 0);
  EXPECT_THAT(veloria->Stdout(), HasSubstr("no id 987654 in lane data"));
  EXPECT_THAT(veloria->Stdout(), Not(HasSubstr("step 1 complete")));
}

}  // namespace
}  // namespace veloria::testing
