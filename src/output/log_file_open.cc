/*
 * Opens log files through a POSIX descriptor, which `fdopen` then wraps in a stdio stream that the
 * caller has to close. Failure of any of the three system calls ends in one error path.
 */
#include "output/log_file_open.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veloria::output {

const Logger& LogFileLogger() {
  static const Logger* logger = new Logger("logfile");
  return *logger;
}

Result<OpenedLogFile> OpenLogFile(const std::string& path, LogOpenMode mode) {
  const int flags =
      O_WRONLY | O_CREAT | O_CLOEXEC | (mode == LogOpenMode::kAppend ? O_APPEND : O_TRUNC);
  const int fd = open(path.c_str(), flags, 0666);
  struct stat info {};
  std::FILE* file = nullptr;
  if (fd >= 0 && fstat(fd, &info) == 0) file = fdopen(fd, "w");
  if (file == nullptr) {
    // Saved before `close`, which may overwrite `errno`.
    const int error = errno;
    if (fd >= 0) close(fd);
    return Error{fmt::format("open {}: {}", path, std::strerror(error))};
  }
  // The size was read after `O_TRUNC` took effect, so truncate mode reports no content.
  return OpenedLogFile{file, info.st_size > 0};
}

}  // namespace veloria::output
