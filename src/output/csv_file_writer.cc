/*
 * Opens a CSV file and writes blocks of text to it, turning system errors into `Result` errors for
 * the writer template to log.
 */
#include "output/csv_file_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veloria::output {

const Logger& CsvLogger() {
  static const Logger* logger = new Logger("sidecar/csv");
  return *logger;
}

Result<std::FILE*> OpenCsvFile(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  std::FILE* file = fd < 0 ? nullptr : fdopen(fd, "w");
  if (file == nullptr) {
    // Saved first, because `close` may change it.
    const int error = errno;
    if (fd >= 0) close(fd);
    return Error{fmt::format("open {}: {}", path, std::strerror(error))};
  }
  return file;
}

Result<void> WriteCsvText(std::FILE* file, const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), file) != text.size() || std::fflush(file) != 0) {
    const int error = errno;
    // The stream's error flag stays set until cleared; clearing it gives later batches a fresh
    // start.
    std::clearerr(file);
    return Error{std::strerror(error)};
  }
  return {};
}

}  // namespace veloria::output
