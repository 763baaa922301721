/*
 * Moves whole protobuf messages between memory and files, turning failures into errors that carry
 * the message type.
 */
#include "core/proto_file.h"

#include <fmt/format.h>

#include "base/file.h"

namespace veloria::core {

Result<void> ReadProtoFile(const std::string& path, google::protobuf::Message* message) {
  Result<std::string> bytes = ReadFile(path);
  if (!bytes.ok()) return Error{bytes.error()};
  message->Clear();
  // A failed parse may leave `message` partly filled, whereas a failed read returns before
  // touching it.
  if (!message->ParseFromString(*bytes)) {
    return Error{fmt::format("read {}: not a valid {} record", path, message->GetTypeName())};
  }
  return {};
}

Result<void> WriteProtoFile(const std::string& path, const google::protobuf::Message& message) {
  std::string bytes;
  if (!message.SerializeToString(&bytes)) {
    return Error{fmt::format("write {}: the {} record exceeds the 2 GiB encoding limit", path,
                             message.GetTypeName())};
  }
  // Encoding is complete before the file is touched.
  return WriteFileAtomically(path, bytes);
}

}  // namespace veloria::core
