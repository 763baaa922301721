#ifndef VELORIA_CORE_RECORD_UPLOAD_H_
#define VELORIA_CORE_RECORD_UPLOAD_H_

// Stores a whole record (`Map`, `Persons`, `RoadStatuses`, ...) in a
// collection in the layout the input loader downloads: one document per
// sub-record, `{class: <class of its type>, data: <its fields>}`, the
// sub-records of each field in order, the fields in field-number order.

#include <google/protobuf/message.h>

#include <cstdint>
#include <string>

#include "base/result.h"
#include "core/mongo_client.h"

namespace veloria::core {

// Every field of `record` must be a message or a list of messages. Returns
// the number of documents written.
Result<int64_t> UploadRecord(MongoClient& client, const std::string& db, const std::string& col,
                             const google::protobuf::Message& record);

}  // namespace veloria::core

#endif  // VELORIA_CORE_RECORD_UPLOAD_H_
