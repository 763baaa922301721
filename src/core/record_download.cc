/*
 * Rebuilds a record field by field from a collection, with the decoding spread over worker
 * threads. DownloadRecord clears the record and makes one FieldDownload per sub-record field; its
 * Run reads the cursor on the calling thread, copies the raw BSON into batches and passes each to
 * Take. Workers turn the copies into Decoded values through DecodeDocument, and the calling thread
 * alone attaches them to the record. Problems collect in one shared error list.
 */
#include "core/record_download.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include <memory>

#include "base/parallel.h"
#include "core/bson_decoder.h"
#include "core/record_class.h"

namespace veloria::core {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Documents decoded together: large enough to keep every core busy, small
// enough that the raw copies stay a small share of memory.
constexpr size_t kDecodeBatch = 4096;

// Gives an error message something to find the document by. A missing _id yields "(none)", and an
// _id of a type not printed here yields its type name in parentheses.
std::string DocumentId(const bson_t& document) {
  bson_iter_t id;
  if (!bson_iter_init_find(&id, &document, "_id")) return "(none)";
  switch (bson_iter_type(&id)) {
    case BSON_TYPE_OID: {
      char hex[25];
      bson_oid_to_string(bson_iter_oid(&id), hex);
      return hex;
    }
    case BSON_TYPE_UTF8:
      return bson_iter_utf8(&id, nullptr);
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
      return std::to_string(bson_iter_as_int64(&id));
    default:
      return fmt::format("({})", BsonTypeName(bson_iter_type(&id)));
  }
}

struct Decoded {
  std::unique_ptr<Message> sub_record;  // null when rejected
  std::string error;
};

// Runs on worker threads, so it reads only its const arguments and hands failures back in the
// result. The first step that fails leaves sub_record null.
Decoded DecodeDocument(const std::string& raw, const Message& prototype, const std::string& class_name,
                       const DocumentCheck& check) {
  Decoded out;
  bson_t document;
  // Borrows the bytes of raw without copying, so document, and the data span taken from it below,
  // are valid only while raw is.
  if (!bson_init_static(&document, reinterpret_cast<const uint8_t*>(raw.data()), raw.size())) {
    out.error = fmt::format("class {}: unreadable document", class_name);
    return out;
  }
  bson_iter_t data_iter;
  if (!bson_iter_init_find(&data_iter, &document, "data") || !BSON_ITER_HOLDS_DOCUMENT(&data_iter)) {
    out.error = fmt::format("class {}, _id {}: no data document", class_name, DocumentId(document));
    return out;
  }
  uint32_t length = 0;
  const uint8_t* bytes = nullptr;
  bson_iter_document(&data_iter, &length, &bytes);
  std::span<const uint8_t> data(bytes, length);
  std::unique_ptr<Message> sub_record(prototype.New());
  Result<void> decoded = DecodeBson(data, sub_record.get());
  if (!decoded.ok()) {
    out.error = fmt::format("class {}, _id {}: {}", class_name, DocumentId(document), decoded.error());
    return out;
  }
  if (check) {
    Result<void> checked = check(data, sub_record.get());
    if (!checked.ok()) {
      out.error = checked.error();
      return out;
    }
  }
  // Reached only when decoding and the check, if there is one, both passed; Take treats a null
  // sub_record as a rejection.
  out.sub_record = std::move(sub_record);
  return out;
}

class FieldDownload {
 public:
  FieldDownload(Message* record, const FieldDescriptor* field, const DocumentCheck& check,
                std::vector<std::string>& errors)
      : record_(record),
        field_(field),
        check_(check),
        errors_(errors),
        class_name_(RecordClassName(field->message_type()->name())),
        prototype_(*record->GetReflection()->GetMessageFactory()->GetPrototype(field->message_type())) {}

  // Returns the number of documents found.
  int64_t Run(MongoClient& client, const std::string& db, const std::string& col) {
    std::unique_ptr<MongoCursor> cursor = client.FindByClass(db, col, class_name_);
    // The cursor's document lives until the next read, so each is copied
    // for the decoding that follows the batch.
    std::vector<std::string> raw;
    raw.reserve(kDecodeBatch);
    // With 10000 documents the loop hands over 4096 and 4096, and the call after it takes the
    // remaining 1808.
    while (const bson_t* document = cursor->Next()) {
      raw.emplace_back(reinterpret_cast<const char*>(bson_get_data(document)), document->len);
      if (raw.size() == kDecodeBatch) Take(raw);
    }
    Take(raw);
    // A failed read ends the loop just as the last document does, so the status is needed to tell
    // them apart. Documents read before a failure stay in the record.
    Result<void> status = cursor->status();
    if (!status.ok()) {
      errors_.push_back(fmt::format("query class {} in {}.{}: {}", class_name_, db, col, status.error()));
    }
    // found_ also counts rejected documents, so two documents of which one is bad are reported as
    // count 2.
    if (!field_->is_repeated() && found_ != 1) {
      errors_.push_back(fmt::format("invalid data: {}, count: {}", field_->message_type()->name(), found_));
    }
    return found_;
  }

 private:
  // Decodes the batch on the worker pool, then takes the results in order.
  void Take(std::vector<std::string>& raw) {
    std::vector<Decoded> decoded(raw.size());
    ParallelMapToArray(
        raw,
        [&](const std::string& document) {
          return DecodeDocument(document, prototype_, class_name_, check_);
        },
        decoded);
    const auto* reflection = record_->GetReflection();
    for (Decoded& d : decoded) {
      ++found_;
      if (!d.sub_record) {
        errors_.push_back(std::move(d.error));
      } else if (field_->is_repeated()) {
        reflection->AddAllocatedMessage(record_, field_, d.sub_record.release());
      } else if (found_ == 1) {
        // Only the first document can fill a single field; later ones are freed with decoded and
        // show up in the count error from Run.
        reflection->SetAllocatedMessage(record_, d.sub_record.release(), field_);
      }
    }
    raw.clear();
  }

  Message* record_;
  const FieldDescriptor* field_;
  const DocumentCheck& check_;
  std::vector<std::string>& errors_;
  std::string class_name_;
  const Message& prototype_;
  int64_t found_ = 0;
};

}  // namespace

std::vector<std::string> DownloadRecord(MongoClient& client, const std::string& db, const std::string& col,
                                        Message* record, const DocumentCheck& check) {
  record->Clear();
  std::vector<std::string> errors;
  const auto* descriptor = record->GetDescriptor();
  int64_t found = 0;
  for (int f = 0; f < descriptor->field_count(); ++f) {
    const FieldDescriptor* field = descriptor->field(f);
    // Reflection reports map fields as message fields too, so they need their own test.
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || field->is_map()) {
      errors.push_back(fmt::format("{}.{} is not a sub-record field", descriptor->name(), field->name()));
      continue;
    }
    found += FieldDownload(record, field, check, errors).Run(client, db, col);
  }
  if (found == 0) errors.push_back("no data found in mongodb");
  return errors;
}

}  // namespace veloria::core
