/*
 * Appends carbon records to Avro container files through one background thread per file. `Write`
 * only queues a copy; the container's worker pops records, fills one reusable Avro value and
 * appends it. The schema and record class are built once in `Open` and shared by every container,
 * so they must outlive the workers: the destructor closes the current container before the members
 * are destroyed. Moving to another file drains and closes the old container before the new one is
 * opened.
 */
#include "output/avro_log_file.h"

#include <avro.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cstring>
#include <thread>

#include "output/bounded_queue.h"

namespace veloria::output {
namespace {

// Field order is the order of `CarbonFootprint`; `FillRecord` relies on it.
constexpr char kCarbonSchema[] = R"({
  "type": "record",
  "name": "CarbonFootprint",
  "fields": [
    {"name": "t", "type": "float"},
    {"name": "id", "type": "int"},
    {"name": "auto", "type": "boolean"},
    {"name": "lane", "type": "int"},
    {"name": "s", "type": "float"},
    {"name": "x", "type": "float"},
    {"name": "y", "type": "float"},
    {"name": "d", "type": "float"},
    {"name": "v", "type": "float"},
    {"name": "a", "type": "float"},
    {"name": "uacc", "type": "float"},
    {"name": "uroll", "type": "float"},
    {"name": "uaero", "type": "float"},
    {"name": "cd", "type": "float"}
  ]
})";

// The library's message of its last failure on this thread.
std::string AvroError() { return avro_strerror(); }

// The library's setters are macros that evaluate their value argument
// several times: each field is looked up first.
void FillRecord(avro_value_t& record, const CarbonFootprint& c) {
  // The same record value is reused for each row, so all 14 fields have to be set here, or the
  // previous row's value would remain.
  avro_value_t field;
  avro_value_get_by_index(&record, 0, &field, nullptr);
  avro_value_set_float(&field, c.t);
  avro_value_get_by_index(&record, 1, &field, nullptr);
  avro_value_set_int(&field, c.id);
  avro_value_get_by_index(&record, 2, &field, nullptr);
  avro_value_set_boolean(&field, c.automatic ? 1 : 0);
  avro_value_get_by_index(&record, 3, &field, nullptr);
  avro_value_set_int(&field, c.lane);
  // The ten remaining fields are floats at indexes 4 to 13. The list must keep the schema's order,
  // as swapping two of them would still write without an error.
  size_t index = 4;
  for (float f : {c.s, c.x, c.y, c.d, c.v, c.a, c.uacc, c.uroll, c.uaero, c.cd}) {
    avro_value_get_by_index(&record, index++, &field, nullptr);
    avro_value_set_float(&field, f);
  }
}

// An existing but empty file counts as having no content: it holds no container header to
// continue, so `OpenContainer` starts it anew.
bool HasContent(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && info.st_size > 0;
}

}  // namespace

struct AvroLogFile::Schema {
  avro_schema_t schema = nullptr;
  avro_value_iface_t* record_class = nullptr;

  ~Schema() {
    if (record_class != nullptr) avro_value_iface_decref(record_class);
    if (schema != nullptr) avro_schema_decref(schema);
  }
};

// One open container file with its queue and writer thread.
struct AvroLogFile::Container {
  std::string path;
  avro_file_writer_t writer = nullptr;
  BoundedQueue<CarbonFootprint> queue{kLogQueueCapacity};
  std::thread worker;

  // Each record is appended and its block ended at once, so every record
  // has its own block and sync marker.
  void Work(avro_value_iface_t* record_class) {
    avro_value_t record;
    if (avro_generic_value_new(record_class, &record) != 0) {
      LogFileLogger().Error("Avro: append data failed: {}", AvroError());
      // Keeps taking records without writing them until the queue is closed; otherwise `Push`
      // would block its callers once the queue is full.
      while (queue.Pop()) {
      }
      return;
    }
    // Ends once the queue is closed and empty. A failed append is logged and the loop goes on with
    // the next record.
    while (std::optional<CarbonFootprint> c = queue.Pop()) {
      FillRecord(record, *c);
      if (avro_file_writer_append_value(writer, &record) != 0 ||
          avro_file_writer_flush(writer) != 0) {
        LogFileLogger().Error("Avro: append data failed: {}", AvroError());
      }
    }
    avro_value_decref(&record);
  }

  // The order matters: closing the queue lets the worker finish what is queued, the join waits for
  // its last append, and only then can the writer be closed.
  void Close() {
    queue.Close();
    worker.join();
    if (avro_file_writer_close(writer) != 0) {
      LogFileLogger().Error("Avro: close {} failed: {}", path, AvroError());
    }
  }
};

Result<std::unique_ptr<AvroLogFile>> AvroLogFile::Open(const std::string& path, LogOpenMode mode) {
  auto schema = std::make_unique<Schema>();
  // The length leaves out the literal's terminating zero.
  if (avro_schema_from_json_length(kCarbonSchema, sizeof kCarbonSchema - 1, &schema->schema) != 0) {
    return Error{fmt::format("Avro: build schema failed: {}", AvroError())};
  }
  schema->record_class = avro_generic_class_from_schema(schema->schema);
  if (schema->record_class == nullptr) {
    return Error{fmt::format("Avro: build schema failed: {}", AvroError())};
  }
  std::unique_ptr<AvroLogFile> log(new AvroLogFile(std::move(schema), mode));
  if (Result<void> opened = log->OpenContainer(path); !opened.ok()) return Error{opened.error()};
  return log;
}

AvroLogFile::AvroLogFile(std::unique_ptr<Schema> schema, LogOpenMode mode)
    : schema_(std::move(schema)), mode_(mode) {}

AvroLogFile::~AvroLogFile() { Close(); }

Result<void> AvroLogFile::OpenContainer(const std::string& path) {
  auto container = std::make_unique<Container>();
  container->path = path;
  // Appending to a missing or empty file takes the other branch, where truncating loses nothing.
  if (mode_ == LogOpenMode::kAppend && HasContent(path)) {
    if (avro_file_writer_open(path.c_str(), &container->writer) != 0) {
      return Error{fmt::format("Avro: continue {} failed: {}", path, AvroError())};
    }
  } else {
    Result<OpenedLogFile> opened = OpenLogFile(path, LogOpenMode::kTruncate);
    if (!opened.ok()) return Error{opened.error()};
    // The writer closes the file when it is closed.
    if (avro_file_writer_create_with_codec_fp(opened->file, path.c_str(), /*should_close=*/1,
                                              schema_->schema, &container->writer, "null",
                                              /*block_size=*/0) != 0) {
      return Error{fmt::format("Avro: start container {} failed: {}", path, AvroError())};
    }
  }
  avro_value_iface_t* record_class = schema_->record_class;
  // The thread gets the raw pointer because ownership moves to `current_` below, while the
  // container's heap address stays the same. It starts last, so an earlier error return never
  // destroys a joinable thread.
  Container* raw = container.get();
  container->worker = std::thread([raw, record_class] { raw->Work(record_class); });
  current_ = std::move(container);
  return {};
}

void AvroLogFile::Write(const CarbonFootprint& record) {
  if (current_ == nullptr || !current_->queue.Push(record)) {
    LogFileLogger().Error("write to closed carbon log: record of {} dropped", record.id);
  }
}

Result<void> AvroLogFile::NextFile(const std::string& path) {
  if (current_ != nullptr && current_->path == path) return {};
  Close();
  return OpenContainer(path);
}

void AvroLogFile::Close() {
  if (current_ == nullptr) return;
  current_->Close();
  current_.reset();
}

const std::string& AvroLogFile::path() const {
  // Gives the returned reference something to refer to when no container is open.
  static const std::string kNone;
  return current_ != nullptr ? current_->path : kNone;
}

}  // namespace veloria::output
