#include "core/input_cache.h"

#include <system_error>

#include "base/log.h"

namespace veloria::core {

std::optional<std::filesystem::path> OpenCacheDir(const std::string& dir) {
  Logger log("input");
  if (dir.empty()) {
    log.Info("disable input cache");
    return std::nullopt;
  }
  std::error_code error;
  if (!std::filesystem::is_directory(dir, error)) {
    log.Error("disable input cache because invalid dir {} (not exist or file)", dir);
    return std::nullopt;
  }
  log.Info("enable input cache at {}", dir);
  return std::filesystem::path(dir);
}

std::optional<std::filesystem::path> CacheFilePath(const InputPath& input,
                                                   const std::optional<std::filesystem::path>& cache_dir) {
  std::filesystem::path name = input.GetCachePath();
  if (name.is_absolute()) return name;
  if (!cache_dir) return std::nullopt;
  return *cache_dir / name;
}

}  // namespace veloria::core
