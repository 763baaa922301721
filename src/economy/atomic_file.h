#ifndef VELORIA_ECONOMY_ATOMIC_FILE_H_
#define VELORIA_ECONOMY_ATOMIC_FILE_H_

// Whole-file reads and crash-safe whole-file writes. Errors read like
// "open /a/b: no such file or directory": the operation, the path and the
// system's reason.

#include <sys/types.h>

#include <string>

#include "base/result.h"

namespace veloria::economy {

// Writes `bytes` to a new temporary file in the directory of `path`, flushes
// it to disk and renames it over `path`, so a reader (or a crash) sees either
// the old file or the whole new one, never a part. The file gets `mode`.
Result<void> WriteFileAtomically(const std::string& path, const std::string& bytes, mode_t mode);

Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace veloria::economy

#endif  // VELORIA_ECONOMY_ATOMIC_FILE_H_
