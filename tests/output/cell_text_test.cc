// Text forms of cells: CSV numbers and quoting, COPY escapes, parameters.

#include "output/cell_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "output/csv_file_writer.h"
#include "output/rows.h"

namespace veloria::output {
namespace {

std::string Csv(const Cell& cell) {
  std::string out;
  AppendCsvField(out, cell);
  return out;
}

std::string Copy(const Cell& cell) {
  std::string out;
  AppendCopyField(out, cell);
  return out;
}

TEST(CellTextTest, CsvRealsAreShortestWithExponentOutsideTheUsualRange) {
  const std::pair<double, const char*> cases[] = {
      {12.5, "12.5"},
      {2345678.5, "2.3456785e+06"},
      {0.00001, "1e-05"},
      {0.0001, "0.0001"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {-0.25, "-0.25"},
      {0, "0"},
      {1.0 / 3, "0.3333333333333333"},
      {1e21, "1e+21"},
      {-1.5e-7, "-1.5e-07"},
  };
  for (auto [value, text] : cases) EXPECT_EQ(Csv(MakeCell(value)), text) << value;
}

TEST(CellTextTest, CsvQuotesOnlyWhatAReaderNeedsQuoted) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {" lead", "\" lead\""},
      {"trail ", "trail "},
      {"", ""},
  };
  for (auto [text, field] : cases) EXPECT_EQ(Csv(MakeCell(std::string(text))), field) << text;
  EXPECT_EQ(Csv(MakeCell(true)), "true");
  EXPECT_EQ(Csv(MakeCell(int32_t{-7})), "-7");
}

TEST(CellTextTest, CopyTextEscapesControlCharactersAndWritesNullAndArrays) {
  EXPECT_EQ(Copy(MakeCell(std::string("a\tb\\c\nd\re"))), "a\\tb\\\\c\\nd\\re");
  EXPECT_EQ(Copy(Cell{}), "\\N");
  EXPECT_EQ(Copy(MakeCell(std::vector<int32_t>{1, -2, 3})), "{1,-2,3}");
  EXPECT_EQ(Copy(MakeCell(std::vector<int32_t>{})), "\\N");
  EXPECT_EQ(Copy(MakeCell(std::vector<std::string>{"x", "a\"b", "c\\d"})),
            "{\"x\",\"a\\\\\"b\",\"c\\\\\\\\d\"}");
  EXPECT_EQ(Copy(MakeCell(false)), "f");
  EXPECT_EQ(*SqlText(MakeCell(std::vector<int64_t>{4, 5})), "{4,5}");
  EXPECT_FALSE(SqlText(MakeCell(std::optional<std::string>())).has_value());
}

TEST(CellTextTest, CsvHeadersFollowTheRowColumns) {
  EXPECT_EQ(CsvHeader<map::SimpleRoadRow>(),
            "step,id,level,v,in_vehicle_cnt,out_vehicle_cnt,cnt\n");
  EXPECT_EQ(CsvHeader<map::TrafficLightRow>(), "step,id,state,lng,lat\n");
  std::string line;
  AppendCsvRow(line, 5, map::SimpleRoadRow{3, 2, 12.5, 1, 0, 4});
  EXPECT_EQ(line, "5,3,2,12.5,1,0,4\n");
}

}  // namespace
}  // namespace veloria::output
