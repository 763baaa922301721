/*
 * Writes a record out as one BSON document per sub-record. UploadRecord walks the fields through
 * reflection and passes each sub-record to Add, which wraps it and queues it on a shared
 * MongoBulkInsert, sending whenever the batch is full. The Execute after the loop sends what is
 * left, so 2500 documents go out as 1000, 1000 and 500.
 */
#include "core/record_upload.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include "core/bson_encoder.h"
#include "core/record_class.h"

namespace veloria::core {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Documents go out in requests of this many, so that a large population is
// never held in memory twice.
constexpr size_t kBatchSize = 1000;

Result<void> Add(MongoBulkInsert& insert, const std::string& class_name, const Message& sub_record) {
  bson_t document;
  bson_init(&document);
  BSON_APPEND_UTF8(&document, "class", class_name.c_str());
  bson_t data;
  // data is written in place inside document, so nothing else may be appended to document until
  // the matching end call.
  BSON_APPEND_DOCUMENT_BEGIN(&document, "data", &data);
  EncodeBson(sub_record, &data);
  bson_append_document_end(&document, &data);
  insert.Add(document);
  bson_destroy(&document);
  return insert.pending() >= kBatchSize ? insert.Execute() : Result<void>();
}

}  // namespace

Result<int64_t> UploadRecord(MongoClient& client, const std::string& db, const std::string& col,
                             const Message& record) {
  const auto* descriptor = record.GetDescriptor();
  const auto* reflection = record.GetReflection();
  std::unique_ptr<MongoBulkInsert> insert = client.BulkInsert(db, col);
  int64_t written = 0;
  for (int f = 0; f < descriptor->field_count(); ++f) {
    const FieldDescriptor* field = descriptor->field(f);
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || field->is_map()) {
      return Error{fmt::format("{}.{} is not a sub-record field", descriptor->name(), field->name())};
    }
    std::string class_name = RecordClassName(field->message_type()->name());
    if (!field->is_repeated()) {
      // An absent single field gives no document at all, rather than one with empty data.
      if (!reflection->HasField(record, field)) continue;
      Result<void> added = Add(*insert, class_name, reflection->GetMessage(record, field));
      if (!added.ok()) return Error{added.error()};
      ++written;
      continue;
    }
    for (int i = 0, n = reflection->FieldSize(record, field); i < n; ++i) {
      Result<void> added = Add(*insert, class_name, reflection->GetRepeatedMessage(record, field, i));
      if (!added.ok()) return Error{added.error()};
      ++written;
    }
  }
  Result<void> sent = insert->Execute();
  if (!sent.ok()) return Error{sent.error()};
  // Documents are counted as they are queued, which is the number sent only because every Execute
  // up to here succeeded.
  return written;
}

}  // namespace veloria::core
