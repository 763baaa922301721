#ifndef VELORIA_BASE_FILE_H_
#define VELORIA_BASE_FILE_H_

// Whole-file reads and crash-safe whole-file writes, for every file the
// process reads or leaves behind. Errors read like
// "open /a/b: no such file or directory": the operation, the path as given
// and the system's reason.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace veloria {

Result<std::string> ReadFile(const std::string& path);

// Writes `bytes` to a new temporary file beside `path`, flushes it to disk
// and renames it over `path`, so that a reader (or a crash) sees either the
// old file or the whole new one, never a part. The file gets `mode` less the
// process's umask, as a newly created file does.
Result<void> WriteFileAtomically(const std::string& path, std::string_view bytes,
                                 mode_t mode = 0644);

}  // namespace veloria

#endif  // VELORIA_BASE_FILE_H_
