/*
 * Moves whole files between disk and memory through raw POSIX descriptors, and flattens an
 * argument vector into one string. Both file functions retry calls that a signal interrupted, and
 * stop at the first other failure. They turn errno into the returned error through a shared
 * helper.
 */
#include "app/run_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace veloria::app {
namespace {

Error SystemError(std::string_view operation, const std::string& path) {
  return Error{fmt::format("{} {}: {}", operation, path, std::strerror(errno))};
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", path);
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Built before close, which may itself overwrite errno.
      Error error = SystemError("read", path);
      close(fd);
      return error;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return bytes;
}

Result<void> WriteRunFile(const std::string& path, std::string_view bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return SystemError("open", path);
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error error = SystemError("write", path);
      close(fd);
      return error;
    }
    // A write may take fewer bytes than offered, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result counts here.
  if (close(fd) != 0) return SystemError("close", path);
  return {};
}

std::string JoinCommandLine(int argc, char** argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) {
    if (i > 0) line += ' ';
    line += argv[i];
  }
  return line;
}

}  // namespace veloria::app
