// Rows per second through the per-step writers: the PostgreSQL writer (COPY
// from its worker threads) next to `psql \copy` of the same rows into the
// same kind of table, in the same run against the same throwaway cluster,
// and the CSV writer into a file.
//
// Rows are simple vehicle rows (ten columns); a step's batch holds
// `rows_per_batch` of them and a run stores 10 batches.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "output/csv_file_writer.h"
#include "output/pg_pool.h"
#include "output/pg_table_writer.h"
#include "output/rows.h"
#include "pg_cluster.h"

namespace veloria::output {
namespace {

constexpr int kBatches = 10;

std::vector<SimpleVehicleRow> MakeRows(int n) {
  std::vector<SimpleVehicleRow> rows(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    SimpleVehicleRow& r = rows[static_cast<size_t>(i)];
    r.id = i;
    r.parent_id = 200000000 + i % 5000;
    r.direction = 0.001 * i;
    r.lng = 116.3 + 1e-6 * i;
    r.lat = 39.9 - 1e-6 * i;
    r.model = i % 3 == 0 ? "bus" : "sedan";
    r.z = 0;
    r.pitch = 0;
    r.v = (i % 170) * 0.1;
    r.num_passengers = i % 4;
  }
  return rows;
}

testing::PgCluster& Cluster() {
  static testing::PgCluster* cluster = new testing::PgCluster();
  return *cluster;
}

void BM_PgWriter(benchmark::State& state) {
  if (!Cluster().ok()) {
    state.SkipWithError("PostgreSQL did not start");
    return;
  }
  const std::vector<SimpleVehicleRow> rows = MakeRows(static_cast<int>(state.range(0)));
  Result<std::unique_ptr<PgPool>> pool = PgPool::Connect(Cluster().uri(), 16);
  for (auto _ : state) {
    state.PauseTiming();
    auto writer = std::make_unique<PgTableWriter<SimpleVehicleRow>>(
        pool->get(), "bench", PgTableOptions{"s_cars", {"lng", "lat"}, 4, 10});
    if (!writer->Start().ok()) state.SkipWithError("create table");
    state.ResumeTiming();
    for (int b = 0; b < kBatches; ++b) writer->Output(b, rows);
    writer->Close();
  }
  state.SetItemsProcessed(state.iterations() * kBatches * static_cast<int64_t>(rows.size()));
}

// The same rows as one COPY text file, loaded by psql's \copy into a table
// with the same columns and index.
void BM_PsqlCopy(benchmark::State& state) {
  if (!Cluster().ok()) {
    state.SkipWithError("PostgreSQL did not start");
    return;
  }
  const std::vector<SimpleVehicleRow> rows = MakeRows(static_cast<int>(state.range(0)));
  const std::string path =
      (std::filesystem::temp_directory_path() / fmt::format("veloria-psql-{}.copy", getpid()))
          .string();
  {
    std::string data;
    for (int b = 0; b < kBatches; ++b) {
      for (const SimpleVehicleRow& row : rows) AppendCopyRow(data, b, row);
    }
    std::ofstream(path, std::ios::binary) << data;
  }
  Result<std::unique_ptr<PgPool>> pool = PgPool::Connect(Cluster().uri(), 2);
  PgTableWriter<SimpleVehicleRow> table(pool->get(), "psql",
                                        PgTableOptions{"s_cars", {"lng", "lat"}, 1, 10});
  if (!table.Start().ok()) state.SkipWithError("create table");
  table.Close();
  const TableTool tool = ToolOf<SimpleVehicleRow>();
  const std::string command = fmt::format(
      "psql -q -v ON_ERROR_STOP=1 '{}' -c '\\copy psql_s_cars ({}) FROM '\"'\"'{}'\"'\"''",
      Cluster().uri(), fmt::join(tool.ColumnNames(), ","), path);
  for (auto _ : state) {
    state.PauseTiming();
    Cluster().Exec("TRUNCATE psql_s_cars");
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) state.SkipWithError("psql \\copy failed");
  }
  std::filesystem::remove(path);
  state.SetItemsProcessed(state.iterations() * kBatches * static_cast<int64_t>(rows.size()));
}

void BM_CsvWriter(benchmark::State& state) {
  const std::vector<SimpleVehicleRow> rows = MakeRows(static_cast<int>(state.range(0)));
  const std::string path =
      (std::filesystem::temp_directory_path() / fmt::format("veloria-bench-{}.csv", getpid()))
          .string();
  for (auto _ : state) {
    CsvFileWriter<SimpleVehicleRow> writer(path, 4);
    for (int b = 0; b < kBatches; ++b) writer.Output(b, rows);
    writer.Close();
  }
  std::filesystem::remove(path);
  state.SetItemsProcessed(state.iterations() * kBatches * static_cast<int64_t>(rows.size()));
}

BENCHMARK(BM_PgWriter)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PsqlCopy)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CsvWriter)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace veloria::output
