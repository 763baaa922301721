/*
 * Encodes a record in memory first and then writes it to a file named after its time, so a failed
 * encoding leaves an existing file untouched.
 */
#include "output/statistics_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace veloria::output {

// Times that agree to two decimals share a name: 0.001 and 0.004 both give "0.00.pb".
std::string StatisticsFileName(double t) { return fmt::format("{:.2f}.pb", t); }

Result<void> WriteStatisticsFile(const std::string& dir, double t,
                                 const google::protobuf::MessageLite& record) {
  const std::string path = (std::filesystem::path(dir) / StatisticsFileName(t)).string();
  std::string bytes;
  if (!record.SerializeToString(&bytes)) return Error{fmt::format("encode {}", path)};
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error{fmt::format("open {}: {}", path, std::strerror(errno))};
  size_t written = 0;
  // write may store fewer bytes than asked, so the loop resumes at `written`; an interrupted call
  // is repeated.
  while (written < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved because close may change errno.
      const int error = errno;
      close(fd);
      return Error{fmt::format("write {}: {}", path, std::strerror(error))};
    }
    written += static_cast<size_t>(n);
  }
  if (close(fd) != 0) return Error{fmt::format("close {}: {}", path, std::strerror(errno))};
  return {};
}

}  // namespace veloria::output
