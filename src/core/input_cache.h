#ifndef VELORIA_CORE_INPUT_CACHE_H_
#define VELORIA_CORE_INPUT_CACHE_H_

// The input cache: whole downloaded records kept as protocol-buffer files so
// that the next run needs no database. The directory comes from the
// command line; each input names its file (`cache`, or "<db>.<col>.pb").
// A relative name lives in the cache directory and means no cache when the
// directory is disabled; an absolute name is used as it is, always.

#include <filesystem>
#include <optional>
#include <string>

#include "core/config.h"

namespace veloria::core {

// The usable cache directory: none when `dir` is empty (logged at info
// rank) or is not an existing directory (logged at error rank).
std::optional<std::filesystem::path> OpenCacheDir(const std::string& dir);

std::optional<std::filesystem::path> CacheFilePath(const InputPath& input,
                                                   const std::optional<std::filesystem::path>& cache_dir);

}  // namespace veloria::core

#endif  // VELORIA_CORE_INPUT_CACHE_H_
