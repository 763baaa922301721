#ifndef VELORIA_CORE_PROTO_FILE_H_
#define VELORIA_CORE_PROTO_FILE_H_

// Whole records stored as files in protocol-buffer binary encoding: the
// input files and the input cache.

#include <google/protobuf/message.h>

#include <string>

#include "base/result.h"

namespace veloria::core {

// Reads and decodes the file into `message` (cleared first). The error
// names the path and says whether reading or decoding failed.
Result<void> ReadProtoFile(const std::string& path, google::protobuf::Message* message);

// Replaces `path` atomically (`WriteFileAtomically`), so that a reader
// never sees a half-written record: a torn cache file would stop every
// later run.
Result<void> WriteProtoFile(const std::string& path, const google::protobuf::Message& message);

}  // namespace veloria::core

#endif  // VELORIA_CORE_PROTO_FILE_H_
