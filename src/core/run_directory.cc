/*
 * Builds the path of a run directory from a start time and a job name, and holds the path chosen
 * for the process in one static string that FSLogDir reads and SetFSLogDir replaces; nothing here
 * touches the disk.
 */
#include "core/run_directory.h"

#include <filesystem>

#include <fmt/format.h>

namespace veloria::core {
namespace {

std::string& ProcessRunDirectory() {
  static std::string path;
  return path;
}

}  // namespace

std::string RunDirectoryPath(std::string_view output, std::time_t start, std::string_view job) {
  std::tm local{};
  localtime_r(&start, &local);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 give 202403.
  const std::string name =
      fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}-{}", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, job);
  std::string path =
      (std::filesystem::path(output) / std::filesystem::path(name)).lexically_normal().string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

const std::string& FSLogDir() { return ProcessRunDirectory(); }

void SetFSLogDir(std::string path) { ProcessRunDirectory() = std::move(path); }

}  // namespace veloria::core
