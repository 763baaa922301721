#ifndef VELORIA_OUTPUT_CSV_FILE_WRITER_H_
#define VELORIA_OUTPUT_CSV_FILE_WRITER_H_

// The CSV writer of one per-step file: a header line ("step" and the row's
// column names), then one line per row, written by one worker thread in the
// order the batches were queued. Write errors are reported at error rank
// and the run goes on.

#include <cstdio>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/result.h"
#include "output/bounded_queue.h"
#include "output/cell_text.h"
#include "output/rows.h"
#include "output/table_writer.h"

namespace veloria::output {

const Logger& CsvLogger();

// Opens `path` for writing (created or truncated); the error names it.
Result<std::FILE*> OpenCsvFile(const std::string& path);
// Writes `text` and pushes it to the file; the error is the system's.
Result<void> WriteCsvText(std::FILE* file, const std::string& text);

template <typename Row>
std::string CsvHeader() {
  std::string line = "step";
  for (const Column<Row>& column : Columns<Row>()) {
    line += ',';
    AppendCsvText(line, column.name);
  }
  line += '\n';
  return line;
}

template <typename Row>
void AppendCsvRow(std::string& out, int32_t step, const Row& row) {
  AppendCsvField(out, MakeCell(step));
  for (const Column<Row>& column : Columns<Row>()) {
    out += ',';
    AppendCsvField(out, column.get(row));
  }
  out += '\n';
}

template <typename Row>
class CsvFileWriter final : public TableWriter<Row> {
 public:
  // Stops the process when the file cannot be opened.
  CsvFileWriter(const std::string& path, size_t capacity) : path_(path), queue_(capacity) {
    Result<std::FILE*> file = OpenCsvFile(path);
    if (!file.ok()) CsvLogger().FatalLine(file.error());
    file_ = *file;
    worker_ = std::thread([this] { Work(); });
  }
  ~CsvFileWriter() override { Close(); }

  void Output(int32_t step, std::vector<Row> rows) override {
    queue_.Push(Batch<Row>{step, std::move(rows)});
  }

  void Close() override {
    if (file_ == nullptr) return;
    CsvLogger().Debug("start close csv output");
    queue_.Close();
    worker_.join();
    if (std::fclose(file_) != 0) CsvLogger().Error("close csv {} error", path_);
    file_ = nullptr;
    CsvLogger().Debug("close csv output done");
  }

 private:
  void Work() {
    if (Result<void> r = WriteCsvText(file_, CsvHeader<Row>()); !r.ok()) {
      CsvLogger().Error("write csv header error: {}", r.error());
    }
    std::string text;
    while (std::optional<Batch<Row>> batch = queue_.Pop()) {
      if (batch->rows.empty()) continue;
      text.clear();
      for (const Row& row : batch->rows) AppendCsvRow(text, batch->step, row);
      if (Result<void> r = WriteCsvText(file_, text); !r.ok()) {
        CsvLogger().Error("write csv error: {} ({} at step {})", r.error(), path_, batch->step);
      }
    }
  }

  std::string path_;
  BoundedQueue<Batch<Row>> queue_;
  std::FILE* file_ = nullptr;
  std::thread worker_;
};

}  // namespace veloria::output

#endif  // VELORIA_OUTPUT_CSV_FILE_WRITER_H_
