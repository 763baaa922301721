#include "core/proto_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace veloria::core {

namespace {

std::string ErrnoText() { return std::strerror(errno); }

}  // namespace

Result<void> ReadProtoFile(const std::string& path, google::protobuf::Message* message) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{fmt::format("open {}: {}", path, ErrnoText())};
  struct stat info;
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(fd);
    return Error{fmt::format("read {}: is a directory", path)};
  }
  message->Clear();
  bool parsed = message->ParseFromFileDescriptor(fd);
  ::close(fd);
  if (!parsed) return Error{fmt::format("read {}: not a valid {} record", path, message->GetTypeName())};
  return {};
}

Result<void> WriteProtoFile(const std::string& path, const google::protobuf::Message& message) {
  std::string temp = fmt::format("{}.tmp{}", path, ::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Error{fmt::format("create {}: {}", temp, ErrnoText())};
  bool written = message.SerializeToFileDescriptor(fd);
  std::string write_error = written ? "" : ErrnoText();
  if (::close(fd) != 0 && written) {
    written = false;
    write_error = ErrnoText();
  }
  if (!written) {
    std::remove(temp.c_str());
    return Error{fmt::format("write {}: {}", temp, write_error)};
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    std::string error = ErrnoText();
    std::remove(temp.c_str());
    return Error{fmt::format("rename {} to {}: {}", temp, path, error)};
  }
  return {};
}

}  // namespace veloria::core
