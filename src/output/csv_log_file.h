#ifndef VELORIA_OUTPUT_CSV_LOG_FILE_H_
#define VELORIA_OUTPUT_CSV_LOG_FILE_H_

// A CSV record log: records of one type, described by `Columns<Row>()`,
// queued by any number of threads and written by one writer thread in the
// order they got into the queue.
//
// The header line (the column names) is written with the first record, and
// only when the file holds nothing yet: a file no record reached stays
// empty, and a file continued by a later day keeps its one header in the
// first line. Reals are written in the shortest plain decimal form (no
// exponent), fields quoted as RFC 4180 says. Text is handed to the file in
// pieces of about 4096 bytes and at `Close`.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"
#include "output/bounded_queue.h"
#include "output/cell_text.h"
#include "output/column.h"
#include "output/log_file_open.h"

namespace veloria::output {

// Bytes collected before they are written.
inline constexpr size_t kCsvLogChunk = 4096;

// Writes `text` to `file` and reports failures at error rank.
void WriteCsvLogText(std::FILE* file, const std::string& text);

template <typename Row>
void AppendCsvLogHeader(std::string& out, const std::vector<Column<Row>>& columns) {
  for (size_t k = 0; k < columns.size(); ++k) {
    if (k > 0) out += ',';
    AppendCsvText(out, columns[k].name);
  }
  out += '\n';
}

template <typename Row>
void AppendCsvLogRow(std::string& out, const std::vector<Column<Row>>& columns, const Row& row) {
  for (size_t k = 0; k < columns.size(); ++k) {
    if (k > 0) out += ',';
    AppendPlainCsvField(out, columns[k].get(row));
  }
  out += '\n';
}

template <typename Row>
class CsvLogFile {
 public:
  // Opens the file and starts the writer; the error names the file.
  // `columns` is kept by reference: a table that lives for the process.
  static Result<std::unique_ptr<CsvLogFile>> Open(const std::string& path,
                                                  const std::vector<Column<Row>>& columns,
                                                  LogOpenMode mode) {
    Result<OpenedLogFile> opened = OpenLogFile(path, mode);
    if (!opened.ok()) return Error{opened.error()};
    return std::unique_ptr<CsvLogFile>(new CsvLogFile(path, columns, *opened));
  }
  ~CsvLogFile() { Close(); }
  CsvLogFile(const CsvLogFile&) = delete;
  CsvLogFile& operator=(const CsvLogFile&) = delete;

  // Waits only while the queue is full. After `Close` the record is
  // dropped with an error line.
  void Write(Row row) {
    if (!queue_.Push(std::move(row))) {
      LogFileLogger().Error("write to closed log {}: record dropped", path_);
    }
  }

  // Writes everything queued, ends the writer and closes the file.
  // Idempotent; called by one thread while no `Write` runs.
  void Close() {
    if (file_ == nullptr) return;
    queue_.Close();
    worker_.join();
    if (std::fclose(file_) != 0) LogFileLogger().Error("close {} failed", path_);
    file_ = nullptr;
  }

 private:
  CsvLogFile(std::string path, const std::vector<Column<Row>>& columns, OpenedLogFile opened)
      : path_(std::move(path)),
        columns_(columns),
        file_(opened.file),
        has_header_(opened.had_content),
        queue_(kLogQueueCapacity) {
    worker_ = std::thread([this] { Work(); });
  }

  void Work() {
    std::optional<Row> row = queue_.Pop();
    if (!row) return;  // no record: the file stays as it was
    std::string text;
    if (!has_header_) AppendCsvLogHeader(text, columns_);
    do {
      AppendCsvLogRow(text, columns_, *row);
      if (text.size() >= kCsvLogChunk) {
        WriteCsvLogText(file_, text);
        text.clear();
      }
      row = queue_.Pop();
    } while (row);
    if (!text.empty()) WriteCsvLogText(file_, text);
  }

  const std::string path_;
  const std::vector<Column<Row>>& columns_;
  std::FILE* file_;
  const bool has_header_;
  BoundedQueue<Row> queue_;
  std::thread worker_;
};

}  // namespace veloria::output

#endif  // VELORIA_OUTPUT_CSV_LOG_FILE_H_
