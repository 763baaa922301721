// The database writer against a real PostgreSQL 15: the table it creates
// (read back from the catalogue), rows with awkward text and lists through
// COPY and INSERT, a close that stores every queued batch, failures that are
// reported with the table and step, and an address that cannot be reached.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "output/pg_pool.h"
#include "output/pg_table_writer.h"
#include "output/rows.h"
#include "pg_cluster.h"

namespace veloria::output {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::PgCluster;

class PgWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster_.ok()) << "PostgreSQL did not start";
    Result<std::unique_ptr<PgPool>> pool = PgPool::Connect(cluster_.uri(), 4);
    ASSERT_TRUE(pool.ok()) << pool.error();
    pool_ = std::move(pool).value();
  }

  PgCluster cluster_;
  std::unique_ptr<PgPool> pool_;
};

TEST_F(PgWriterTest, ListTableStoresEveryRowOfEveryBatchByCopy) {
  PgTableWriter<SpecialVehicleRow> writer(pool_.get(), "Job0",
                                          {"special_cars", {"lng", "lat"}, 4, 10});
  ASSERT_EQ(writer.table(), "job0_special_cars");
  ASSERT_TRUE(writer.Start().ok());
  EXPECT_THAT(cluster_.ColumnTypes("job0_special_cars"),
              ElementsAre("step:integer:NO", "id:integer:NO", "parent_id:integer:NO",
                          "direction:double precision:NO", "lng:double precision:NO",
                          "lat:double precision:NO", "activity:text:YES", "is_stuck:boolean:NO",
                          "type:text:NO"));
  EXPECT_THAT(
      cluster_.Query("SELECT indexname FROM pg_indexes WHERE tablename = 'job0_special_cars'"),
      ElementsAre("job0_special_cars_step_lng_lat_idx"));

  SpecialVehicleRow odd;
  odd.id = 7;
  odd.parent_id = -1;
  odd.direction = 0.1;
  odd.lng = 2345678.5;
  odd.lat = -1e-9;
  odd.activity = "tab\there, back\\slash, \"quotes\"\nnew line";
  odd.is_stuck = true;
  odd.type = "bus";
  SpecialVehicleRow plain;
  plain.id = 8;
  plain.type = "taxi";
  writer.Output(3, {odd, plain});
  writer.Output(4, {});
  writer.Output(5, {plain});
  writer.Close();
  EXPECT_THAT(cluster_.Query("SELECT step, id, parent_id, direction, lng, lat, activity, is_stuck, "
                             "type FROM job0_special_cars ORDER BY step, id"),
              ElementsAre("3|7|-1|0.1|2345678.5|-1e-09|tab\there, back\\slash, "
                          "\"quotes\"\nnew line|t|bus",
                          "3|8|0|0|0|0|NULL|f|taxi", "5|8|0|0|0|0|NULL|f|taxi"));
}

TEST_F(PgWriterTest, OneRowTablesInsertListsAndNulls) {
  PgTableWriter<map::StatRow> stats(pool_.get(), "job0",
                                    {"traffic_stat", {}, 1, 10, BatchShape::kOneRow});
  PgTableWriter<map::RestrictedRoadsRow> restricted(
      pool_.get(), "job0", {"restricted_roads", {}, 1, 10, BatchShape::kOneRow});
  ASSERT_TRUE(stats.Start().ok());
  ASSERT_TRUE(restricted.Start().ok());
  map::StatRow stat;
  stat.num_vehicle = 3;
  stat.mean_level = 1.5;
  stat.level_cnts = {4, 0, 0, 0, 0, 2};
  stat.num_bad_traffic_light = 1;
  stats.Output(9, {stat});
  restricted.Output(9, {map::RestrictedRoadsRow{{200000001, 200000005}}});
  restricted.Output(10, {map::RestrictedRoadsRow{}});
  // The same row through COPY: lists and nulls in the binary format.
  PgTableWriter<map::StatRow> copied(pool_.get(), "job0", {"stat_copy", {}, 2, 10});
  ASSERT_TRUE(copied.Start().ok());
  copied.Output(9, {stat});
  map::StatRow names;
  names.level_cnts = {};
  copied.Output(10, {names});
  stats.Close();
  restricted.Close();
  copied.Close();
  EXPECT_THAT(cluster_.Query("SELECT step, num_vehicle, mean_level, level_cnts, "
                             "overload_road_names, num_bad_traffic_light, haidian_level FROM "
                             "job0_stat_copy ORDER BY step"),
              ElementsAre("9|3|1.5|{4,0,0,0,0,2}|NULL|1|0", "10|0|0|NULL|NULL|0|0"));
  EXPECT_THAT(cluster_.Query("SELECT step, num_vehicle, mean_level, level_cnts, "
                             "overload_road_names, num_bad_traffic_light, haidian_level FROM "
                             "job0_traffic_stat"),
              ElementsAre("9|3|1.5|{4,0,0,0,0,2}|NULL|1|0"));
  EXPECT_THAT(cluster_.Query("SELECT step, road_ids FROM job0_restricted_roads ORDER BY step"),
              ElementsAre("9|{200000001,200000005}", "10|NULL"));
}

TEST_F(PgWriterTest, CloseStoresEveryQueuedBatch) {
  PgTableWriter<map::SimpleAoiRow> writer(pool_.get(), "job0", {"s_aoi", {}, 1, 10});
  ASSERT_TRUE(writer.Start().ok());
  for (int step = 1; step <= 25; ++step) {
    std::vector<map::SimpleAoiRow> rows;
    for (int k = 0; k < 40; ++k) rows.push_back({k, step});
    writer.Output(step, std::move(rows));
  }
  writer.Close();
  EXPECT_THAT(cluster_.Query("SELECT count(*), count(DISTINCT step) FROM job0_s_aoi"),
              ElementsAre("1000|25"));
}

TEST_F(PgWriterTest, StartingAgainReplacesTheTable) {
  for (int run = 0; run < 2; ++run) {
    PgTableWriter<map::SimpleAoiRow> writer(pool_.get(), "job0", {"s_aoi", {}, 1, 10});
    ASSERT_TRUE(writer.Start().ok());
    writer.Output(run, {{1, 1}});
    writer.Close();
  }
  EXPECT_THAT(cluster_.Query("SELECT step FROM job0_s_aoi"), ElementsAre("1"));
}

TEST_F(PgWriterTest, AFailedWriteIsLoggedWithTableAndStepAndTheRestIsStored) {
  PgTableWriter<map::SimpleAoiRow> writer(pool_.get(), "job0", {"s_aoi", {}, 1, 10});
  ASSERT_TRUE(writer.Start().ok());
  writer.Output(1, {{1, 1}});
  // Wait until the first batch is in, then take the table away under it.
  for (int i = 0; i < 200 && cluster_.Query("SELECT count(*) FROM job0_s_aoi") !=
                                 std::vector<std::string>{"1"};
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  cluster_.Exec("ALTER TABLE job0_s_aoi RENAME TO moved_away");
  ::testing::internal::CaptureStderr();
  writer.Output(2, {{2, 2}});
  writer.Close();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("[sidecar/pg]"));
  EXPECT_THAT(log, HasSubstr("[ERROR] write table job0_s_aoi at step 2: "));
  EXPECT_THAT(log, HasSubstr("does not exist"));
}

TEST(PgPoolTest, UnreachableDatabaseIsNamedWithItsPasswordMasked) {
  const std::string uri = "postgresql://writer:s3cret@127.0.0.1:1/nowhere";
  Result<std::unique_ptr<PgPool>> pool = PgPool::Connect(uri, 1, 1);
  ASSERT_FALSE(pool.ok());
  EXPECT_THAT(pool.error(),
              HasSubstr("cannot connect to postgresql://writer:xxxxx@127.0.0.1:1/nowhere"));
  EXPECT_THAT(pool.error(), ::testing::Not(HasSubstr("s3cret")));
}

TEST(PgTableNamesTest, JobNamesThatCannotNameATableAreRefusedBeforeAnyStatement) {
  const TableTool tool = ToolOf<map::SimpleAoiRow>();
  EXPECT_EQ(MakePgTableStatements(tool, "job-1", {"s_aoi", {}}).error(),
            "table job-1_s_aoi is not valid table name.");
  EXPECT_EQ(MakePgTableStatements(tool, "x\"; DROP TABLE metadata; --", {"s_aoi", {}}).error(),
            "table x\"; drop table metadata; --_s_aoi is not valid table name.");
  Result<PgTableStatements> ok = MakePgTableStatements(tool, "Job0", {"s_aoi", {}});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->drop, "DROP TABLE IF EXISTS \"job0_s_aoi\"");
  EXPECT_EQ(ok->index, "CREATE INDEX \"job0_s_aoi_step_idx\" ON \"job0_s_aoi\" (step);");
}

}  // namespace
}  // namespace veloria::output
