// The day's output sets chosen from the configuration, and a simple output
// into PostgreSQL written step by step from a signalled junction's network:
// its run description row is replaced by the next run of the same job and
// rows of other jobs stay.

#include "output/step_outputs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tbb/task_group.h>

#include "../map/four_way_junction.h"
#include "../map/test_context.h"
#include "map/junction_manager.h"
#include "map/road_manager.h"
#include "map/road_network.h"
#include "pg_cluster.h"

namespace veloria::output {
namespace {

using ::testing::ElementsAre;
using testing::PgCluster;

core::RuntimeConfig ConfigWith(const std::string& sql, const std::string& csv, bool common,
                               bool simple) {
  core::RuntimeConfig config;
  config.All.output.target.sql = sql;
  config.All.output.target.csv = csv;
  config.All.output.enable_common = common;
  if (simple) config.All.output.simple = core::SimpleOutputConfig{0, 2, false};
  config.All.control.step.start = 10;
  config.All.control.step.total = 4;
  config.All.control.step.interval = 0.5;
  config.All.control.microscopic_range = core::LngLatRange{-500, -500, 500, 500};
  config.All.input.map.db = "db";
  config.All.input.map.col = "junction";
  return config;
}

TEST(StepOutputsTest, OnlyConfiguredTargetsMakeOutputs) {
  // No server listens here: an output that tried to connect would stop the test.
  const std::string nowhere = "postgresql://127.0.0.1:1/none";
  EXPECT_EQ(StepOutputs::New("job0", 0, ConfigWith("", "", true, true)), nullptr);
  EXPECT_EQ(StepOutputs::New("job0", 0, ConfigWith(nowhere, "", false, false)), nullptr);
  // CSV has no common form: with common output only, there is nothing.
  EXPECT_EQ(StepOutputs::New("job0", 0, ConfigWith("", "/nonexistent/csv", true, false)), nullptr);
}

TEST(StepOutputsTest, SimpleDatabaseOutputPerStepAndItsRunDescription) {
  PgCluster pg;
  ASSERT_TRUE(pg.ok());
  map::testing::TestContext ctx;
  ctx.mutable_runtime_config().MicroscopicRange =
      geometry::BBox{geometry::Point{-500, -500, 0}, geometry::Point{500, 500, 0}};
  map::RoadNetwork network(&ctx);
  network.Init(map::testing::FourWayJunctionMap());
  const size_t lanes = network.junctions().LanesInJunction().size();
  const size_t roads = network.roads().Roads().size();

  for (int run = 0; run < 2; ++run) {
    std::unique_ptr<StepOutputs> outputs =
        StepOutputs::New("job0", 12 + run, ConfigWith(pg.uri(), "", false, true));
    ASSERT_NE(outputs, nullptr);
    EXPECT_TRUE(outputs->has_simple());
    EXPECT_FALSE(outputs->has_common());
    tbb::task_group tasks;
    for (int step = 11; step <= 13; ++step) {
      outputs->StartStep(step, network, nullptr, tasks);
      tasks.wait();
    }
    outputs->Close();
  }
  std::unique_ptr<StepOutputs> other =
      StepOutputs::New("other", 1, ConfigWith(pg.uri(), "", false, true));
  other->Close();

  EXPECT_THAT(
      pg.Query("SELECT step, count(*) FROM job0_s_traffic_light GROUP BY step ORDER BY step"),
      ElementsAre("11|" + std::to_string(lanes), "12|" + std::to_string(lanes),
                  "13|" + std::to_string(lanes)));
  EXPECT_THAT(pg.Query("SELECT step, count(*) FROM job0_s_road GROUP BY step"),
              ElementsAre("12|" + std::to_string(roads)));
  EXPECT_THAT(pg.Query("SELECT count(*) FROM job0_s_people"), ElementsAre("0"));
  EXPECT_THAT(pg.Query("SELECT name, start, steps, time, total_agents, map, min_lng, max_lat, "
                       "road_status_interval, version FROM meta_simple ORDER BY name"),
              ElementsAre("job0|10|4|0.5|13|db.junction|-500|500|2|2",
                          "other|10|4|0.5|1|db.junction|-500|500|2|2"));
}

}  // namespace
}  // namespace veloria::output
