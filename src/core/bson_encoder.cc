/*
 * Walks the set fields of a protobuf message through reflection and appends them to a BSON
 * document. `EncodeBson` lists the fields, `AppendField` opens an array or sub-document for
 * repeated and map fields, and `AppendValue` writes one value under a given key. A message value
 * calls `EncodeBson` again on a child document. A child must be ended before anything more is
 * appended to its parent.
 */
#include "core/bson_encoder.h"

#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <string>
#include <vector>

namespace veloria::core {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Declared ahead because `AppendField` uses it before its definition.
void AppendValue(const Message& message, const FieldDescriptor* field, int index, const char* key,
                 bson_t* out);

// Here and below, -1 as the key length makes libbson measure the zero-terminated key itself.
void AppendInt64(bson_t* out, const char* key, int64_t v) { bson_append_int64(out, key, -1, v); }

// INT64_MAX itself is still written as an integer; 2^63 is the first value that becomes a double.
// A double holds 53 significant bits, so 2^63 + 1 is stored as 2^63.
void AppendUInt64(bson_t* out, const char* key, uint64_t v) {
  if (v <= static_cast<uint64_t>(INT64_MAX)) {
    bson_append_int64(out, key, -1, static_cast<int64_t>(v));
  } else {
    bson_append_double(out, key, -1, static_cast<double>(v));
  }
}

// The key of a map entry as text, as a BSON key must be.
std::string MapKeyText(const Message& entry, const FieldDescriptor* key_field) {
  // Numbers become plain decimal text and bools "true" or "false", the forms `DecodeBson` parses
  // back. Protobuf allows no other key types than those handled here, so a valid map does not
  // reach the default.
  const Reflection* r = entry.GetReflection();
  switch (key_field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      return r->GetString(entry, key_field);
    case FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(r->GetInt32(entry, key_field));
    case FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(r->GetInt64(entry, key_field));
    case FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(r->GetUInt32(entry, key_field));
    case FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(r->GetUInt64(entry, key_field));
    case FieldDescriptor::CPPTYPE_BOOL:
      return r->GetBool(entry, key_field) ? "true" : "false";
    default:
      return "";
  }
}

void AppendField(const Message& message, const FieldDescriptor* field, bson_t* out) {
  const Reflection* r = message.GetReflection();
  const std::string& name = field->name();
  // Has to be tested before `is_repeated`, which is true for maps as well.
  if (field->is_map()) {
    bson_t entries;
    bson_append_document_begin(out, name.c_str(), -1, &entries);
    const FieldDescriptor* key_field = field->message_type()->map_key();
    const FieldDescriptor* value_field = field->message_type()->map_value();
    // Protobuf gives map entries in no promised order, so equal messages may encode to different
    // bytes.
    for (int i = 0, n = r->FieldSize(message, field); i < n; ++i) {
      const Message& entry = r->GetRepeatedMessage(message, field, i);
      std::string key = MapKeyText(entry, key_field);
      // The value is a singular field of the entry, hence index -1 and not `i`.
      AppendValue(entry, value_field, -1, key.c_str(), &entries);
    }
    bson_append_document_end(out, &entries);
  } else if (field->is_repeated()) {
    bson_t items;
    bson_append_array_begin(out, name.c_str(), -1, &items);
    // Room enough for any uint32: 4294967295 has ten digits, plus the terminator.
    char key_buffer[16];
    for (int i = 0, n = r->FieldSize(message, field); i < n; ++i) {
      const char* key = nullptr;
      // BSON arrays are keyed "0", "1", "2" and so on. For small numbers `key` points at a
      // constant string and the buffer stays unused, so `key` must be passed on, not the buffer.
      bson_uint32_to_string(static_cast<uint32_t>(i), &key, key_buffer, sizeof key_buffer);
      AppendValue(message, field, i, key, &items);
    }
    bson_append_array_end(out, &items);
  } else {
    AppendValue(message, field, -1, name.c_str(), out);
  }
}

// The singular value, or element `index` of a repeated field.
void AppendValue(const Message& message, const FieldDescriptor* field, int index, const char* key,
                 bson_t* out) {
  const Reflection* r = message.GetReflection();
  // A negative index selects the singular getters. Reflection does not allow them on a repeated
  // field, nor the repeated ones on a singular field.
  bool repeated = index >= 0;
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      bson_append_int32(out, key, -1,
                        repeated ? r->GetRepeatedInt32(message, field, index) : r->GetInt32(message, field));
      return;
    case FieldDescriptor::CPPTYPE_INT64:
      AppendInt64(out, key,
                  repeated ? r->GetRepeatedInt64(message, field, index) : r->GetInt64(message, field));
      return;
    case FieldDescriptor::CPPTYPE_UINT32:
      // Written as int64 because the upper half of the uint32 range does not fit BSON's int32.
      AppendInt64(out, key,
                  repeated ? r->GetRepeatedUInt32(message, field, index) : r->GetUInt32(message, field));
      return;
    case FieldDescriptor::CPPTYPE_UINT64:
      AppendUInt64(out, key,
                   repeated ? r->GetRepeatedUInt64(message, field, index) : r->GetUInt64(message, field));
      return;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      bson_append_double(
          out, key, -1,
          repeated ? r->GetRepeatedDouble(message, field, index) : r->GetDouble(message, field));
      return;
    case FieldDescriptor::CPPTYPE_FLOAT:
      // BSON has no single-precision type; widening a float to double is exact.
      bson_append_double(out, key, -1,
                         repeated ? r->GetRepeatedFloat(message, field, index) : r->GetFloat(message, field));
      return;
    case FieldDescriptor::CPPTYPE_BOOL:
      bson_append_bool(out, key, -1,
                       repeated ? r->GetRepeatedBool(message, field, index) : r->GetBool(message, field));
      return;
    case FieldDescriptor::CPPTYPE_ENUM:
      // Reads the number rather than the descriptor, so a number unknown to an open enum is
      // written as it is.
      bson_append_int32(
          out, key, -1,
          repeated ? r->GetRepeatedEnumValue(message, field, index) : r->GetEnumValue(message, field));
      return;
    case FieldDescriptor::CPPTYPE_STRING: {
      // The getter may place the text here and return a reference to it, so `scratch` must live as
      // long as `text` is used.
      std::string scratch;
      const std::string& text = repeated ? r->GetRepeatedStringReference(message, field, index, &scratch)
                                         : r->GetStringReference(message, field, &scratch);
      if (field->type() == FieldDescriptor::TYPE_BYTES) {
        bson_append_binary(out, key, -1, BSON_SUBTYPE_BINARY, reinterpret_cast<const uint8_t*>(text.data()),
                           static_cast<uint32_t>(text.size()));
      } else {
        // The explicit length keeps zero bytes inside the text.
        bson_append_utf8(out, key, -1, text.data(), static_cast<int>(text.size()));
      }
      return;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      const Message& sub =
          repeated ? r->GetRepeatedMessage(message, field, index) : r->GetMessage(message, field);
      bson_t child;
      // Opened even if the sub-message has no set fields: the empty document records that the
      // field is present.
      bson_append_document_begin(out, key, -1, &child);
      EncodeBson(sub, &child);
      bson_append_document_end(out, &child);
      return;
    }
  }
}

}  // namespace

void EncodeBson(const Message& message, bson_t* document) {
  // `ListFields` gives the set fields in order of field number and leaves out empty repeated
  // fields and maps, so those get no key at all.
  std::vector<const FieldDescriptor*> fields;
  message.GetReflection()->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) AppendField(message, field, document);
}

}  // namespace veloria::core
