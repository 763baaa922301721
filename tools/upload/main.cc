// veloria-upload: stores a map, a population or road statuses from a
// protocol-buffer file in a MongoDB collection, in the layout the simulator
// downloads (one document per record: `class` and `data`).
//
//   veloria-upload -uri mongodb://localhost:27017 -db city -col map -type map -file map.pb
//
// The collection is emptied first unless -append is given, so that an
// upload never leaves two map headers behind. Exit status: 0 on success,
// 1 when reading or uploading failed, 2 for a bad command line.

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <string>

#include "base/flags.h"
#include "city/map/v2/map.pb.h"
#include "city/person/v2/person.pb.h"
#include "city/routing/v2/routing.pb.h"
#include "core/config.h"
#include "core/mongo_client.h"
#include "core/proto_file.h"
#include "core/record_upload.h"

namespace veloria::upload {
namespace {

struct Options {
  std::string uri;
  std::string db;
  std::string col;
  std::string type;
  std::string file;
  bool append = false;
};

[[noreturn]] void Fail(int status, const std::string& message) {
  fmt::print(stderr, "veloria-upload: {}\n", message);
  std::exit(status);
}

std::unique_ptr<google::protobuf::Message> NewRecord(const std::string& type) {
  if (type == "map") return std::make_unique<city::map::v2::Map>();
  if (type == "person") return std::make_unique<city::person::v2::Persons>();
  if (type == "road-status") return std::make_unique<city::routing::v2::RoadStatuses>();
  return nullptr;
}

int Run(int argc, char** argv) {
  Options options;
  FlagSet flags("veloria-upload");
  flags.String(&options.uri, "uri", "MongoDB URI, e.g. mongodb://localhost:27017");
  flags.String(&options.db, "db", "database name");
  flags.String(&options.col, "col", "collection name");
  flags.String(&options.type, "type", "what the file holds: map, person or road-status");
  flags.String(&options.file, "file", "protocol-buffer file (Map, Persons or RoadStatuses)");
  flags.Bool(&options.append, "append", "keep the documents already in the collection");
  flags.ParseOrExit(argc, argv);

  for (const auto& [name, value] : {std::pair{"uri", &options.uri},
                                    {"db", &options.db},
                                    {"col", &options.col},
                                    {"type", &options.type},
                                    {"file", &options.file}}) {
    if (value->empty()) Fail(2, fmt::format("-{} is required\n{}", name, flags.Usage()));
  }
  std::unique_ptr<google::protobuf::Message> record = NewRecord(options.type);
  if (!record) Fail(2, fmt::format("-type must be map, person or road-status, not \"{}\"", options.type));

  Result<void> read = core::ReadProtoFile(options.file, record.get());
  if (!read.ok()) Fail(1, read.error());
  Result<std::unique_ptr<core::MongoClient>> client = core::MongoClient::Connect(options.uri);
  if (!client.ok()) Fail(1, client.error());
  if (!options.append) {
    Result<void> dropped = (*client)->Drop(options.db, options.col);
    if (!dropped.ok()) Fail(1, dropped.error());
  }
  Result<int64_t> written = core::UploadRecord(**client, options.db, options.col, *record);
  if (!written.ok()) Fail(1, written.error());
  fmt::print("uploaded {} documents to {}.{} at {}\n", *written, options.db, options.col,
             core::MaskUriPassword(options.uri));
  return 0;
}

}  // namespace
}  // namespace veloria::upload

int main(int argc, char** argv) { return veloria::upload::Run(argc, argv); }
