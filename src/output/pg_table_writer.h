#ifndef VELORIA_OUTPUT_PG_TABLE_WRITER_H_
#define VELORIA_OUTPUT_PG_TABLE_WRITER_H_

// The database writer of one table "<job>_<suffix>": the table is dropped
// and created anew with its index when the writer starts, then a few worker
// threads store the queued batches, a list of rows with one COPY, a single
// row with one INSERT of bound parameters. Batches of different steps may be
// stored in any order; every row carries its step.
//
// A batch that cannot be stored is reported at error rank with the table and
// the step; the run goes on.

#include <fmt/format.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "output/bounded_queue.h"
#include "output/cell_text.h"
#include "output/copy_binary.h"
#include "output/pg_pool.h"
#include "output/rows.h"
#include "output/table_tool.h"
#include "output/table_writer.h"

namespace veloria::output {

const Logger& PgLogger();

enum class BatchShape { kList, kOneRow };

// What a database table is: its suffix, index keys, workers and shape.
struct PgTableOptions {
  std::string suffix;
  std::vector<std::string> index_keys;  // after "step"
  int workers = 4;
  size_t capacity = 10;
  BatchShape shape = BatchShape::kList;
};

// The statements of one table, checked before any database is contacted.
struct PgTableStatements {
  std::string table;
  std::string drop;
  std::string create;
  std::string index;
  std::string copy;
  std::string insert;
};

// The table name is the job name, "_" and the suffix, in lower case. The
// error is the message to stop the process with.
Result<PgTableStatements> MakePgTableStatements(const TableTool& tool, std::string_view job,
                                                const PgTableOptions& options);

// Appends one row in COPY text format (what psql's \copy reads).
template <typename Row>
void AppendCopyRow(std::string& out, int32_t step, const Row& row) {
  AppendCopyField(out, MakeCell(step));
  for (const Column<Row>& column : Columns<Row>()) {
    out += '\t';
    AppendCopyField(out, column.get(row));
  }
  out += '\n';
}

template <typename Row>
TableTool ToolOf() {
  Result<TableTool> tool = TableTool::New(StepAndColumns(Columns<Row>()));
  if (!tool.ok()) PgLogger().PanicLine(tool.error());
  return std::move(tool).value();
}

template <typename Row>
class PgTableWriter final : public TableWriter<Row> {
 public:
  // Checks the names (stopping the process on a bad one) without touching
  // the database.
  PgTableWriter(PgPool* pool, std::string_view job, PgTableOptions options)
      : pool_(pool), options_(std::move(options)), queue_(options_.capacity) {
    Result<PgTableStatements> statements = MakePgTableStatements(ToolOf<Row>(), job, options_);
    if (!statements.ok()) PgLogger().FatalLine(statements.error());
    statements_ = std::move(statements).value();
  }
  ~PgTableWriter() override { Close(); }

  const std::string& table() const { return statements_.table; }

  // Drops and creates the table with its index, then starts the workers; a
  // failure is the error to stop the process with.
  Result<void> Start() {
    for (const std::string* sql : {&statements_.drop, &statements_.create, &statements_.index}) {
      if (Result<void> done = pool_->Exec(*sql); !done.ok()) {
        return Error{fmt::format("create table {}: {}", statements_.table, done.error())};
      }
    }
    for (int i = 0; i < options_.workers; ++i) workers_.emplace_back([this] { Work(); });
    PgLogger().Info("enable postgresql output to {} with {} workers", statements_.table,
                    options_.workers);
    return {};
  }

  void Output(int32_t step, std::vector<Row> rows) override {
    queue_.Push(Batch<Row>{step, std::move(rows)});
  }

  void Close() override {
    queue_.Close();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
  }

 private:
  void Work() {
    std::string data;
    while (std::optional<Batch<Row>> batch = queue_.Pop()) {
      Result<int64_t> stored = Store(*batch, data);
      if (!stored.ok()) {
        PgLogger().Error("write table {} at step {}: {}", statements_.table, batch->step,
                         stored.error());
        continue;
      }
      PgLogger().Debug("upload {} lines into postgresql {}", *stored, statements_.table);
    }
  }

  Result<int64_t> Store(const Batch<Row>& batch, std::string& data) {
    if (options_.shape == BatchShape::kOneRow) {
      int64_t stored = 0;
      for (const Row& row : batch.rows) {
        std::vector<std::optional<std::string>> params;
        params.push_back(SqlText(MakeCell(batch.step)));
        for (const Column<Row>& column : Columns<Row>()) params.push_back(SqlText(column.get(row)));
        if (Result<void> done = pool_->Exec(statements_.insert, params); !done.ok()) {
          return Error{done.error()};
        }
        ++stored;
      }
      return stored;
    }
    data.clear();
    AppendCopyBinaryHeader(data);
    const std::vector<Column<Row>>& columns = Columns<Row>();
    for (const Row& row : batch.rows) AppendCopyBinaryRow(data, batch.step, row, columns);
    AppendCopyBinaryTrailer(data);
    return pool_->Copy(statements_.copy, data);
  }

  PgPool* pool_;
  PgTableOptions options_;
  PgTableStatements statements_;
  BoundedQueue<Batch<Row>> queue_;
  std::vector<std::thread> workers_;
};

}  // namespace veloria::output

#endif  // VELORIA_OUTPUT_PG_TABLE_WRITER_H_
