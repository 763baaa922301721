/*
 * Reads and writes whole files with POSIX calls and turns a failed call into an Error that carries
 * the system's reason. Both entry points hold their descriptor in a ScopedFd, so early returns
 * close it. The write path runs in a fixed order: temporary file, write, fsync, close, rename,
 * then fsync of the directory. Until the rename succeeds, a cleanup object removes the temporary
 * file on the way out.
 */
#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace veloria {
namespace {

// "open /a/b: no such file or directory" for the error `error_number`.
Error SystemError(std::string_view operation, std::string_view path, int error_number) {
  std::string reason = std::strerror(error_number);
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return Error{fmt::format("{} {}: {}", operation, path, reason)};
}

// Reads errno, so it must come right after the failing call; in a return statement it runs before
// the destructors, whose close or unlink could change errno.
Error SystemError(std::string_view operation, std::string_view path) {
  return SystemError(operation, path, errno);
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
    const int fd = fd_;
    // Given up before the close, so that the destructor does not close the same number again, even
    // when this close fails.
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Creates a temporary file beside `path` with `mode` (the kernel applies the
// umask); `*temp_path` receives its name.
int CreateTemporary(const std::filesystem::path& path, mode_t mode, std::string* temp_path) {
  // The process id and this counter, shared by all threads, keep names apart: for "/a/b" in
  // process 42 the first is "/a/.b.tmp-42-0". O_EXCL refuses a name that exists, and the loop then
  // tries the next number.
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  for (;;) {
    *temp_path = (dir / fmt::format(".{}.tmp-{}-{}", path.filename().string(), ::getpid(),
                                    counter.fetch_add(1)))
                     .string();
    const int fd = ::open(temp_path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return SystemError("open", path);
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError("read", path);
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

Result<void> WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t mode) {
  // A temporary file could be made beside "", but never renamed to it.
  if (path.empty()) return SystemError("open", path, ENOENT);
  std::string temp_path;
  ScopedFd fd(CreateTemporary(path, mode, &temp_path));
  // Errors name the target: the temporary name means nothing to the caller.
  if (fd.get() < 0) return SystemError("open", path);
  bool renamed = false;
  struct RemoveUnlessRenamed {
    const std::string& path;
    const bool& renamed;
    ~RemoveUnlessRenamed() {
      if (!renamed) ::unlink(path.c_str());
    }
  } cleanup{temp_path, renamed};

  // write may take fewer bytes than offered, so each round drops what was written and offers the
  // rest.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError("write", path);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return SystemError("sync", path);
  if (!fd.Close()) return SystemError("close", path);
  if (::rename(temp_path.c_str(), path.c_str()) != 0) return SystemError("rename", path);
  renamed = true;
  // Makes the rename itself durable; the data is safe either way.
  const std::filesystem::path target(path);
  const std::string dir = target.has_parent_path() ? target.parent_path().string() : ".";
  ScopedFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return {};
}

}  // namespace veloria
