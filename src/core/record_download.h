#ifndef VELORIA_CORE_RECORD_DOWNLOAD_H_
#define VELORIA_CORE_RECORD_DOWNLOAD_H_

// Reads a whole record back from a collection in the layout of
// `UploadRecord`: for each field of the record, the documents whose `class`
// is the class of the field's type, their `data` decoded by field name, in
// the order the server returns them. A field holding one sub-record (the
// map's header) must find exactly one document.
//
// Nothing stops at the first bad document: every problem of the collection
// is returned, so that one run lists them all.

#include <google/protobuf/message.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/mongo_client.h"

namespace veloria::core {

// Runs on each decoded document before it is taken, possibly on several
// threads at once: may rewrite the sub-record (given the BSON bytes of its
// stored `data`) or reject it with the reason.
using DocumentCheck =
    std::function<Result<void>(std::span<const uint8_t> data, google::protobuf::Message* sub_record)>;

// Fills `record` (cleared first). The list is empty when every document
// was taken and every field found what it needs.
std::vector<std::string> DownloadRecord(MongoClient& client, const std::string& db, const std::string& col,
                                        google::protobuf::Message* record, const DocumentCheck& check = {});

}  // namespace veloria::core

#endif  // VELORIA_CORE_RECORD_DOWNLOAD_H_
