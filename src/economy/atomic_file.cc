/*
 * Writes a whole file by way of a temporary one in the same directory, and reads a whole file into
 * a string. A write goes through a fixed sequence: create, fill, set the mode, sync, close,
 * rename, then sync the directory. Both functions turn a failing system call into an error built
 * from errno, so nothing may change errno between the failed call and that conversion.
 */
#include "economy/atomic_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace veloria::economy {
namespace {

// "open /a/b: no such file or directory" from the current errno.
Error SystemError(std::string_view operation, const std::string& path) {
  std::string reason = std::strerror(errno);
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return Error{fmt::format("{} {}: {}", operation, path, reason)};
}

class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

  int get() const { return fd_; }
  bool Close() {
    // The member is cleared before the close, so the destructor cannot close the same number
    // again, even when this close reports a failure.
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

}  // namespace

Result<void> WriteFileAtomically(const std::string& path, const std::string& bytes, mode_t mode) {
  std::filesystem::path target(path);
  std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
  // For "/a/b" the template is "/a/.b.tmp-XXXXXX", and mkstemp replaces the X's in place. Staying
  // in the target's directory keeps the later rename within one file system.
  std::string temp_path = dir / ("." + target.filename().string() + ".tmp-XXXXXX");
  // Errors name the target: the temporary name means nothing to the caller.
  ScopedFd fd(::mkstemp(temp_path.data()));
  if (fd.get() < 0) return SystemError("open", path);
  bool renamed = false;
  // Holds references, so it sees the flag set after the rename. On an early return the error is
  // built first, then the temporary file is removed.
  struct RemoveUnlessRenamed {
    const std::string& path;
    const bool& renamed;
    ~RemoveUnlessRenamed() {
      if (!renamed) ::unlink(path.c_str());
    }
  } cleanup{temp_path, renamed};

  for (std::size_t written = 0; written < bytes.size();) {
    ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError("write", path);
    // write may accept fewer bytes than asked, so the next pass continues from here.
    written += static_cast<std::size_t>(n);
  }
  // mkstemp creates the file 0600; fchmod sets the mode regardless of umask.
  if (::fchmod(fd.get(), mode) != 0) return SystemError("chmod", path);
  if (::fsync(fd.get()) != 0) return SystemError("sync", path);
  if (!fd.Close()) return SystemError("close", path);
  if (::rename(temp_path.c_str(), path.c_str()) != 0) return SystemError("rename", path);
  renamed = true;
  // Makes the rename itself durable; the data is safe either way.
  ScopedFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return {};
}

Result<std::string> ReadWholeFile(const std::string& path) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return SystemError("open", path);
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError("read", path);
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace veloria::economy
