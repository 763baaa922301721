// The table mapper: column definitions and statements from row
// descriptions, and the names it refuses.

#include "output/table_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "output/rows.h"

namespace veloria::output {
namespace {

struct ActivityRow {
  int32_t id = 0;
  int32_t parent_id = 0;
  std::optional<std::string> activity;
};

struct ListRow {
  std::vector<int64_t> counts;
  std::vector<std::string> names;
};

std::vector<Column<ActivityRow>> ActivityColumns() {
  using T = ActivityRow;
  return {Field<T, &T::id>("id", SqlType::kInt4),
          Field<T, &T::parent_id>("parent_id", SqlType::kInt4),
          Field<T, &T::activity>("activity", SqlType::kText)};
}

TEST(TableToolTest, StepThenRowColumnsWithTheirTypesAndNullability) {
  Result<TableTool> tool = TableTool::New(StepAndColumns(ActivityColumns()));
  ASSERT_TRUE(tool.ok()) << tool.error();
  EXPECT_EQ(tool->ColumnDefinitions(),
            "STEP INT4 NOT NULL,ID INT4 NOT NULL,PARENT_ID INT4 NOT NULL,ACTIVITY TEXT");
  EXPECT_THAT(tool->ColumnNames(), ::testing::ElementsAre("step", "id", "parent_id", "activity"));
  EXPECT_EQ(tool->BuildInsertSQL("job0_people"),
            "INSERT INTO \"job0_people\"(STEP,ID,PARENT_ID,ACTIVITY) VALUES ($1,$2,$3,$4)");
  EXPECT_EQ(tool->BuildCreateTableSQL("job0_people"),
            "CREATE TABLE \"job0_people\"(STEP INT4 NOT NULL,ID INT4 NOT NULL,PARENT_ID INT4 NOT "
            "NULL,ACTIVITY TEXT)");
  EXPECT_EQ(tool->BuildCopySQL("job0_people"),
            "COPY \"job0_people\" (step,id,parent_id,activity) FROM STDIN");

  using L = ListRow;
  Result<TableTool> lists = TableTool::New(
      StepAndColumns(std::vector<Column<L>>{Field<L, &L::counts>("counts", SqlType::kInt),
                                            Field<L, &L::names>("names", SqlType::kText)}));
  ASSERT_TRUE(lists.ok());
  EXPECT_EQ(lists->ColumnDefinitions(), "STEP INT4 NOT NULL,COUNTS INT[],NAMES TEXT[]");
}

TEST(TableToolTest, EmbeddedVehicleColumnsComeBeforeTheKind) {
  Result<TableTool> tool = TableTool::New(StepAndColumns(Columns<SpecialVehicleRow>()));
  ASSERT_TRUE(tool.ok());
  EXPECT_THAT(tool->ColumnNames(),
              ::testing::ElementsAre("step", "id", "parent_id", "direction", "lng", "lat",
                                     "activity", "is_stuck", "type"));
  EXPECT_EQ(TableTool::New(StepAndColumns(Columns<map::StatRow>()))->ColumnDefinitions(),
            "STEP INT4 NOT NULL,NUM_VEHICLE INT4 NOT NULL,NUM_PERSON_OUT_OF_AOI INT4 NOT "
            "NULL,NUM_PERSON_IN_AOI INT4 NOT NULL,VEHICLE_AVERAGE_SPEED FLOAT8 NOT NULL,MEAN_LEVEL "
            "FLOAT8 NOT NULL,LEVEL_CNTS INT[],OVERLOAD_ROAD_NAMES TEXT[],HAIDIAN_LEVEL FLOAT8 NOT "
            "NULL,CHAOYANG_LEVEL FLOAT8 NOT NULL,DONGCHENG_LEVEL FLOAT8 NOT NULL,XICHENG_LEVEL "
            "FLOAT8 NOT NULL,FENGTAI_LEVEL FLOAT8 NOT NULL,SHIJINGSHAN_LEVEL FLOAT8 NOT "
            "NULL,NUM_BAD_TRAFFIC_LIGHT INT NOT NULL,HAIDIAN_PERSON INT4 NOT NULL,CHAOYANG_PERSON "
            "INT4 NOT NULL,DONGCHENG_PERSON INT4 NOT NULL,XICHENG_PERSON INT4 NOT "
            "NULL,FENGTAI_PERSON INT4 NOT NULL,SHIJINGSHAN_PERSON INT4 NOT NULL");
}

TEST(TableToolTest, NamesOutsideTheIdentifierRulesAreRefused) {
  struct Case {
    std::string name;
    bool column_ok;
    bool table_ok;
  };
  const Case cases[] = {
      {"job0_cars", true, true},
      {"_x1", true, true},
      {"job-1_cars", false, false},
      {"1st", false, false},
      {"\"two words\"", true, false},  // a quoted column name; never a table
      {"a;drop table x", false, false},
      {"", false, false},
      {std::string(63, 'a'), true, true},
      {std::string(64, 'a'), true, false},  // the database would cut it short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidColumnName(c.name), c.column_ok);
    EXPECT_EQ(CheckTableName(c.name).ok(), c.table_ok);
  }
  EXPECT_EQ(CheckTableName("job-1_cars").error(), "table job-1_cars is not valid table name.");

  std::vector<ColumnDef> repeated = {{"id", SqlType::kInt4}, {"ID", SqlType::kInt4}};
  EXPECT_EQ(TableTool::New(repeated).error(), "tag ID is repeated.");
  EXPECT_EQ(TableTool::New({{"1st", SqlType::kInt4}}).error(), "tag 1st is not valid column name.");
  EXPECT_EQ(TableTool::New({}).error(), "values has no one field with tag \"db\"");
  Result<TableTool> quoted = TableTool::New({{"\"two words\"", SqlType::kText}});
  ASSERT_TRUE(quoted.ok());
  EXPECT_EQ(quoted->ColumnDefinitions(), "\"TWO WORDS\" TEXT NOT NULL");
}

TEST(TableToolTest, IndexOverStepAndKnownKeys) {
  Result<TableTool> tool = TableTool::New(StepAndColumns(Columns<CommonVehicleRow>()));
  ASSERT_TRUE(tool.ok());
  EXPECT_EQ(*tool->BuildCreateIndexSQL("job0_cars", {"lng", "lat"}),
            "CREATE INDEX \"job0_cars_step_lng_lat_idx\" ON \"job0_cars\" (step,lng,lat);");
  EXPECT_EQ(tool->BuildCreateIndexSQL("job0_cars", {"speed"}).error(),
            "speed is not in [step id parent_id direction lng lat activity is_stuck]");
  EXPECT_EQ(tool->BuildCreateIndexSQL("job0_cars", {"lng", "lng"}).error(),
            "[step lng lng] has duplicated key");
}

}  // namespace
}  // namespace veloria::output
