#ifndef VELORIA_OUTPUT_AVRO_LOG_FILE_H_
#define VELORIA_OUTPUT_AVRO_LOG_FILE_H_

// The carbon log: Avro object container files with the record schema
// "CarbonFootprint" (the fields of `CarbonFootprint`, "automatic" named
// "auto"), no compression, each record in a block of its own followed by a
// sync marker. Records are queued by any number of threads and appended by
// one writer thread per file in queue order.
//
// The log moves from file to file (`NextFile`); each file gets a new queue
// and writer. A move to the file already open keeps writing to it, so two
// steps whose times share a file name do not wipe each other's records.

#include <memory>
#include <string>

#include "base/result.h"
#include "output/carbon_footprint.h"
#include "output/log_file_open.h"

namespace veloria::output {

class AvroLogFile {
 public:
  // Opens `path` as a container; with `kAppend` an existing container (of
  // an earlier day of the run) is continued, and so is every later file of
  // this log. The error names the file and what failed.
  static Result<std::unique_ptr<AvroLogFile>> Open(const std::string& path, LogOpenMode mode);
  ~AvroLogFile();
  AvroLogFile(const AvroLogFile&) = delete;
  AvroLogFile& operator=(const AvroLogFile&) = delete;

  // Waits only while the queue is full. After `Close` the record is
  // dropped with an error line.
  void Write(const CarbonFootprint& record);

  // Closes the current file (everything queued written) and opens `path`.
  // Called while no `Write` runs. After a failure the log is closed.
  Result<void> NextFile(const std::string& path);

  // Idempotent.
  void Close();

  // The file written now; empty once closed.
  const std::string& path() const;

 private:
  struct Schema;
  struct Container;

  AvroLogFile(std::unique_ptr<Schema> schema, LogOpenMode mode);
  Result<void> OpenContainer(const std::string& path);

  std::unique_ptr<Schema> schema_;
  const LogOpenMode mode_;
  std::unique_ptr<Container> current_;
};

}  // namespace veloria::output

#endif  // VELORIA_OUTPUT_AVRO_LOG_FILE_H_
