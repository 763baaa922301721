/*
 * Output helpers for the map commands: messages on stderr, protobuf files with repeatable bytes,
 * and replacement of MongoDB collections. Writing and uploading hand failures back as a Result,
 * which a command turns into its exit status through Fail.
 */
#include <fmt/format.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <cstdio>
#include <memory>

#include "base/file.h"
#include "core/config.h"
#include "core/mongo_client.h"
#include "core/record_upload.h"
#include "tools/map/commands.h"

namespace veloria::maptool {

// Hands `status` back so that a command can end with `return Fail(...)`.
int Fail(std::string_view command, int status, const std::string& message) {
  fmt::print(stderr, "veloria-map {}: {}\n", command, message);
  return status;
}

void Progress(std::string_view command, const std::string& message) {
  fmt::print(stderr, "veloria-map {}: {}\n", command, message);
  std::fflush(stderr);
}

Result<void> WriteRecord(const std::string& path, const google::protobuf::Message& message) {
  // The inner block destroys both streams before `bytes` is used: the coded stream returns its
  // unused buffer space only then, and until that happens the string can be longer than the
  // message.
  std::string bytes;
  {
    google::protobuf::io::StringOutputStream stream(&bytes);
    google::protobuf::io::CodedOutputStream coded(&stream);
    // Map fields, such as a person's labels, otherwise have no fixed order, and equal records
    // could give different files.
    coded.SetSerializationDeterministic(true);
    if (!message.SerializeToCodedStream(&coded)) {
      return Error{fmt::format("cannot encode {} for {}", message.GetTypeName(), path)};
    }
  }
  return WriteFileAtomically(path, bytes);
}

// The map goes first and an error returns at once, so the persons' collection is untouched when
// the map fails. A null `persons` leaves that collection alone altogether.
Result<void> Upload(const std::string& uri, const std::string& db, const std::string& map_col,
                    const std::string& person_col, const google::protobuf::Message& map,
                    const google::protobuf::Message* persons) {
  Result<std::unique_ptr<core::MongoClient>> client = core::MongoClient::Connect(uri);
  if (!client.ok()) return Error{client.error()};
  auto put = [&](const std::string& col, const google::protobuf::Message& record) -> Result<void> {
    // Dropped first so that records of an earlier upload do not mix with the new ones.
    Result<void> dropped = (*client)->Drop(db, col);
    if (!dropped.ok()) return dropped;
    Result<int64_t> written = core::UploadRecord(**client, db, col, record);
    if (!written.ok()) return Error{written.error()};
    return {};
  };
  if (Result<void> done = put(map_col, map); !done.ok()) {
    // The URI can carry a password and this text ends up on the terminal, hence the mask.
    return Error{fmt::format("upload to {}.{} at {}: {}", db, map_col, core::MaskUriPassword(uri),
                             done.error())};
  }
  if (persons) {
    if (Result<void> done = put(person_col, *persons); !done.ok()) {
      return Error{fmt::format("upload to {}.{} at {}: {}", db, person_col,
                               core::MaskUriPassword(uri), done.error())};
    }
  }
  return {};
}

}  // namespace veloria::maptool
