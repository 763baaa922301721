/*
 * Copies a BSON document into a protobuf message through reflection, with no code for particular
 * message types. `DecodeBson` opens an iterator and hands it to a `Decoder`, whose `DecodeMessage`
 * looks up each key in the descriptor and passes the value on as a map, a repeated field or a
 * single value. Sub-documents lead back into `DecodeMessage`, so the recursion follows the nesting
 * of the data. The first refused value ends the decoding, and what was set before it stays in the
 * message.
 */
#include "core/bson_decoder.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace veloria::core {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumValueDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// 2^64 as a double: the first value outside uint64.
constexpr double kTwoPow64 = 18446744073709551616.0;

// Walks one document; `path_` names the field being decoded for errors.
class Decoder {
 public:
  // Expects an iterator placed before the first field. A key that occurs twice is decoded twice: a
  // later scalar replaces the earlier one, a sub-message is merged into and a repeated field
  // grows.
  Result<void> DecodeMessage(bson_iter_t* fields, Message* message) {
    const Descriptor* descriptor = message->GetDescriptor();
    while (bson_iter_next(fields)) {
      const FieldDescriptor* field = descriptor->FindFieldByName(bson_iter_key(fields));
      if (field == nullptr || BSON_ITER_HOLDS_NULL(fields)) continue;
      // The length to cut the path back to, so that siblings start from the same prefix: under
      // "home" the field "s" makes "home.s", and then the path is "home" again. An error return
      // skips the cut, so the path is stale after a failure.
      size_t path_size = path_.size();
      if (!path_.empty()) path_ += '.';
      path_ += field->name();
      // A map field also counts as repeated in protobuf, so the map test has to come first.
      Result<void> done = field->is_map()        ? DecodeMap(fields, field, message)
                          : field->is_repeated() ? DecodeRepeated(fields, field, message)
                                                 : DecodeValue(fields, field, message, false);
      if (!done.ok()) return done;
      path_.resize(path_size);
    }
    return {};
  }

 private:
  // Both forms read `path_` as it stands, so they must be called while it still names the refused
  // field.
  Error Refuse(const bson_iter_t* value, const char* expected) const {
    return Error{
        fmt::format("field {}: expected {}, got {}", path_, expected, BsonTypeName(bson_iter_type(value)))};
  }
  Error Refuse(std::string what) const { return Error{fmt::format("field {}: {}", path_, what)}; }

  // Appends the items in array order, counting the index itself instead of reading the array's
  // keys. A null item is not skipped as a null field is: `DecodeValue` refuses it.
  Result<void> DecodeRepeated(bson_iter_t* value, const FieldDescriptor* field, Message* message) {
    if (!BSON_ITER_HOLDS_ARRAY(value)) return Refuse(value, "an array");
    bson_iter_t items;
    if (!bson_iter_recurse(value, &items)) return Refuse("unreadable array");
    size_t path_size = path_.size();
    for (size_t index = 0; bson_iter_next(&items); ++index) {
      path_ += fmt::format("[{}]", index);
      Result<void> done = DecodeValue(&items, field, message, true);
      if (!done.ok()) return done;
      path_.resize(path_size);
    }
    return {};
  }

  // Reflection shows a map as a repeated field of entry messages with a key and a value field. The
  // entry is added first and then filled in place, so a refused key or value leaves an unfinished
  // entry in the message.
  Result<void> DecodeMap(bson_iter_t* value, const FieldDescriptor* field, Message* message) {
    if (!BSON_ITER_HOLDS_DOCUMENT(value)) return Refuse(value, "a document");
    bson_iter_t entries;
    if (!bson_iter_recurse(value, &entries)) return Refuse("unreadable document");
    const FieldDescriptor* key_field = field->message_type()->map_key();
    const FieldDescriptor* value_field = field->message_type()->map_value();
    size_t path_size = path_.size();
    while (bson_iter_next(&entries)) {
      // Tested before `AddMessage`, so a null value leaves no entry at all rather than one with a
      // default value.
      if (BSON_ITER_HOLDS_NULL(&entries)) continue;
      const char* key = bson_iter_key(&entries);
      path_ += fmt::format("[{}]", key);
      Message* entry = message->GetReflection()->AddMessage(message, field);
      Result<void> done = SetMapKey(key, key_field, entry);
      // The value is a singular field of the entry, hence set and not added, even though the map
      // itself is repeated.
      if (done.ok()) done = DecodeValue(&entries, value_field, entry, false);
      if (!done.ok()) return done;
      path_.resize(path_size);
    }
    return {};
  }

  // Map keys are text in BSON; integer and bool keys are parsed back.
  Result<void> SetMapKey(const char* key, const FieldDescriptor* key_field, Message* entry) {
    // Integer keys are parsed as 64 bits wide and then narrowed. `stoll` and `stoull` throw on
    // text without a number or beyond 64 bits, and `used` catches trailing characters: "12a" gives
    // 12 with 2 of 3 characters used. A failed check breaks out of the switch and meets the caught
    // exceptions at the shared refusal below.
    const Reflection* reflection = entry->GetReflection();
    std::string text(key);
    if (key_field->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
      reflection->SetString(entry, key_field, std::move(text));
      return {};
    }
    if (key_field->cpp_type() == FieldDescriptor::CPPTYPE_BOOL) {
      if (text != "true" && text != "false") return Refuse("map key is not true or false");
      reflection->SetBool(entry, key_field, text == "true");
      return {};
    }
    try {
      size_t used = 0;
      switch (key_field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32: {
          long long v = std::stoll(text, &used);
          // The range is checked on the wide value, so "2147483648" is refused here instead of
          // changing its value in the cast.
          if (used != text.size() || v < INT32_MIN || v > INT32_MAX) break;
          reflection->SetInt32(entry, key_field, static_cast<int32_t>(v));
          return {};
        }
        case FieldDescriptor::CPPTYPE_INT64: {
          long long v = std::stoll(text, &used);
          if (used != text.size()) break;
          reflection->SetInt64(entry, key_field, v);
          return {};
        }
        case FieldDescriptor::CPPTYPE_UINT32: {
          unsigned long long v = std::stoull(text, &used);
          if (used != text.size() || text[0] == '-' || v > UINT32_MAX) break;
          reflection->SetUInt32(entry, key_field, static_cast<uint32_t>(v));
          return {};
        }
        case FieldDescriptor::CPPTYPE_UINT64: {
          unsigned long long v = std::stoull(text, &used);
          // `stoull` accepts a minus sign and wraps, reading "-1" as 2^64 - 1, so the sign has to
          // be looked for in the text.
          if (used != text.size() || text[0] == '-') break;
          reflection->SetUInt64(entry, key_field, v);
          return {};
        }
        default:
          break;
      }
    } catch (const std::exception&) {
    }
    return Refuse("map key is not a number in range");
  }

  // A whole number in [min, max] from any BSON number.
  Result<int64_t> AsInteger(const bson_iter_t* value, int64_t min, int64_t max) {
    // The bounds are inclusive and come from the target field's type. Integers are compared
    // directly; a double must first prove whole, so 21.0 gives 21 and 21.5 is refused.
    switch (bson_iter_type(value)) {
      case BSON_TYPE_INT32:
      case BSON_TYPE_INT64: {
        int64_t v = bson_iter_as_int64(value);
        if (v < min || v > max) return Refuse(fmt::format("{} is out of range", v));
        return v;
      }
      case BSON_TYPE_DOUBLE: {
        double v = bson_iter_double(value);
        // The finite test is needed besides the comparison, because infinity equals its own
        // truncation.
        if (!std::isfinite(v) || v != std::trunc(v))
          return Refuse(fmt::format("{} is not a whole number", v));
        // max + 1 is exact as a double for every bound used here (2^31, 2^32, 2^63).
        if (v < static_cast<double>(min) || v >= static_cast<double>(max) + 1.0)
          return Refuse(fmt::format("{} is out of range", v));
        // The range check has to precede this cast, since converting a double outside int64 is
        // undefined.
        return static_cast<int64_t>(v);
      }
      default:
        return Refuse(value, "a number");
    }
  }

  // BSON has no unsigned 64-bit integer, and the encoder writes values above INT64_MAX as doubles.
  // Doubles are therefore taken up to, but not including, 2^64, while integers go through
  // `AsInteger` and end at INT64_MAX: the double 9223372036854775808.0 gives 2^63.
  Result<uint64_t> AsUnsigned64(const bson_iter_t* value) {
    if (BSON_ITER_HOLDS_DOUBLE(value)) {
      double v = bson_iter_double(value);
      if (!std::isfinite(v) || v != std::trunc(v)) return Refuse(fmt::format("{} is not a whole number", v));
      // 2^64 itself must be refused, as it does not fit the cast below. Negative zero passes the
      // first test and becomes 0.
      if (v < 0 || v >= kTwoPow64) return Refuse(fmt::format("{} is out of range", v));
      return static_cast<uint64_t>(v);
    }
    Result<int64_t> v = AsInteger(value, 0, INT64_MAX);
    if (!v.ok()) return Error{v.error()};
    return static_cast<uint64_t>(*v);
  }

  // NaN and the infinities pass unchanged. An int64 beyond 2^53 may be rounded to the nearest
  // double.
  Result<double> AsDouble(const bson_iter_t* value) {
    switch (bson_iter_type(value)) {
      case BSON_TYPE_DOUBLE:
      case BSON_TYPE_INT32:
      case BSON_TYPE_INT64:
        return bson_iter_as_double(value);
      default:
        return Refuse(value, "a number");
    }
  }

  // Text is looked up as a value name, exactly as spelled in the enum. Anything else must be a
  // whole number in the int32 range, so the double 2.0 counts as 2.
  Result<int32_t> AsEnumNumber(const bson_iter_t* value, const FieldDescriptor* field) {
    const auto* type = field->enum_type();
    if (BSON_ITER_HOLDS_UTF8(value)) {
      const char* name = bson_iter_utf8(value, nullptr);
      const EnumValueDescriptor* named = type->FindValueByName(name);
      if (named == nullptr)
        return Refuse(fmt::format("\"{}\" is not a value of {}", name, type->full_name()));
      return named->number();
    }
    Result<int64_t> number = AsInteger(value, INT32_MIN, INT32_MAX);
    // Replaces the message from `AsInteger`, which would not say that a name is accepted too.
    if (!number.ok()) return Refuse(value, "an enum number or name");
    // Open enums keep numbers they do not know; closed ones cannot.
    bool open = field->file()->syntax() == FileDescriptor::SYNTAX_PROTO3;
    // Reflection would not store an unknown number as the value of a closed enum, so it is refused
    // here with the number named.
    if (!open && type->FindValueByNumber(static_cast<int>(*number)) == nullptr)
      return Refuse(fmt::format("{} is not a value of {}", *number, type->full_name()));
    return static_cast<int32_t>(*number);
  }

  // Sets the singular field, or appends to the repeated one when `add`.
  Result<void> DecodeValue(bson_iter_t* value, const FieldDescriptor* field, Message* message, bool add) {
    // Chooses the conversion by the field's C++ type, then calls the Set or Add function of the
    // same type. The value is checked before the message is touched, except for a sub-message,
    // which is created first and filled by recursion. `add` must be true for elements of a
    // repeated field and false otherwise, as reflection treats a mismatch as a usage error.
    const Reflection* r = message->GetReflection();
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: {
        Result<int64_t> v = AsInteger(value, INT32_MIN, INT32_MAX);
        // The error is wrapped anew because the result types differ; its text already holds the
        // path.
        if (!v.ok()) return Error{v.error()};
        add ? r->AddInt32(message, field, static_cast<int32_t>(*v))
            : r->SetInt32(message, field, static_cast<int32_t>(*v));
        return {};
      }
      case FieldDescriptor::CPPTYPE_INT64: {
        Result<int64_t> v = AsInteger(value, INT64_MIN, INT64_MAX);
        if (!v.ok()) return Error{v.error()};
        add ? r->AddInt64(message, field, *v) : r->SetInt64(message, field, *v);
        return {};
      }
      case FieldDescriptor::CPPTYPE_UINT32: {
        // The helper works in int64, which holds the whole uint32 range, so 4294967295 passes and
        // -1 is refused before the cast.
        Result<int64_t> v = AsInteger(value, 0, UINT32_MAX);
        if (!v.ok()) return Error{v.error()};
        add ? r->AddUInt32(message, field, static_cast<uint32_t>(*v))
            : r->SetUInt32(message, field, static_cast<uint32_t>(*v));
        return {};
      }
      case FieldDescriptor::CPPTYPE_UINT64: {
        Result<uint64_t> v = AsUnsigned64(value);
        if (!v.ok()) return Error{v.error()};
        add ? r->AddUInt64(message, field, *v) : r->SetUInt64(message, field, *v);
        return {};
      }
      case FieldDescriptor::CPPTYPE_DOUBLE: {
        Result<double> v = AsDouble(value);
        if (!v.ok()) return Error{v.error()};
        add ? r->AddDouble(message, field, *v) : r->SetDouble(message, field, *v);
        return {};
      }
      case FieldDescriptor::CPPTYPE_FLOAT: {
        Result<double> v = AsDouble(value);
        if (!v.ok()) return Error{v.error()};
        // Narrowing rounds to float precision, so a stored 0.1 becomes the float nearest to it.
        auto f = static_cast<float>(*v);
        add ? r->AddFloat(message, field, f) : r->SetFloat(message, field, f);
        return {};
      }
      case FieldDescriptor::CPPTYPE_BOOL: {
        // Numbers are not taken as truth values: an int32 1 is refused.
        if (!BSON_ITER_HOLDS_BOOL(value)) return Refuse(value, "a bool");
        bool v = bson_iter_bool(value);
        add ? r->AddBool(message, field, v) : r->SetBool(message, field, v);
        return {};
      }
      case FieldDescriptor::CPPTYPE_ENUM: {
        Result<int32_t> v = AsEnumNumber(value, field);
        if (!v.ok()) return Error{v.error()};
        add ? r->AddEnumValue(message, field, *v) : r->SetEnumValue(message, field, *v);
        return {};
      }
      case FieldDescriptor::CPPTYPE_STRING: {
        std::string text;
        // Text and bytes share one C++ type in protobuf, so the declared type has to tell them
        // apart. Each takes its own BSON type only: a string is refused for a bytes field and
        // binary data for a string field.
        if (field->type() == FieldDescriptor::TYPE_BYTES) {
          if (!BSON_ITER_HOLDS_BINARY(value)) return Refuse(value, "binary data");
          uint32_t length = 0;
          const uint8_t* data = nullptr;
          // The null argument leaves the binary subtype unread, so any subtype is accepted.
          bson_iter_binary(value, nullptr, &length, &data);
          text.assign(reinterpret_cast<const char*>(data), length);
        } else {
          if (!BSON_ITER_HOLDS_UTF8(value)) return Refuse(value, "a string");
          uint32_t length = 0;
          const char* data = bson_iter_utf8(value, &length);
          // Copied by length, so zero bytes inside the text are kept and the message does not
          // depend on the document's memory.
          text.assign(data, length);
        }
        add ? r->AddString(message, field, std::move(text)) : r->SetString(message, field, std::move(text));
        return {};
      }
      case FieldDescriptor::CPPTYPE_MESSAGE: {
        if (!BSON_ITER_HOLDS_DOCUMENT(value)) return Refuse(value, "a document");
        bson_iter_t fields;
        if (!bson_iter_recurse(value, &fields)) return Refuse("unreadable document");
        // Creating the sub-message marks it as present, so an empty sub-document still gives a
        // field that is set.
        Message* sub = add ? r->AddMessage(message, field) : r->MutableMessage(message, field);
        return DecodeMessage(&fields, sub);
      }
    }
    return Refuse("unsupported field type");
  }

  // Empty at the root. The methods that lengthen it cut it back after each value that decodes.
  std::string path_;
};

}  // namespace

Result<void> DecodeBson(const bson_t& document, Message* message) {
  bson_iter_t fields;
  if (!bson_iter_init(&fields, &document)) return Error{"unreadable document"};
  // A fresh decoder for each call starts with an empty path, untouched by an earlier failure.
  Decoder decoder;
  return decoder.DecodeMessage(&fields, message);
}

Result<void> DecodeBson(std::span<const uint8_t> document, Message* message) {
  bson_t view;
  // The view borrows the caller's bytes without copying them, so it needs no destroy call and the
  // bytes must stay in place until decoding ends. It fails when the length stored in the document
  // does not agree with the size given.
  if (!bson_init_static(&view, document.data(), document.size())) return Error{"unreadable document"};
  return DecodeBson(view, message);
}

// The words are string literals, so the caller never frees them. A value outside the enumeration
// matches no case and gives "unknown".
const char* BsonTypeName(bson_type_t type) {
  switch (type) {
    case BSON_TYPE_EOD:
      return "end of document";
    case BSON_TYPE_DOUBLE:
      return "double";
    case BSON_TYPE_UTF8:
      return "string";
    case BSON_TYPE_DOCUMENT:
      return "document";
    case BSON_TYPE_ARRAY:
      return "array";
    case BSON_TYPE_BINARY:
      return "binary";
    case BSON_TYPE_UNDEFINED:
      return "undefined";
    case BSON_TYPE_OID:
      return "objectId";
    case BSON_TYPE_BOOL:
      return "bool";
    case BSON_TYPE_DATE_TIME:
      return "date";
    case BSON_TYPE_NULL:
      return "null";
    case BSON_TYPE_REGEX:
      return "regex";
    case BSON_TYPE_DBPOINTER:
      return "dbPointer";
    case BSON_TYPE_CODE:
      return "javascript";
    case BSON_TYPE_SYMBOL:
      return "symbol";
    case BSON_TYPE_CODEWSCOPE:
      return "javascriptWithScope";
    case BSON_TYPE_INT32:
      return "int32";
    case BSON_TYPE_TIMESTAMP:
      return "timestamp";
    case BSON_TYPE_INT64:
      return "int64";
    case BSON_TYPE_DECIMAL128:
      return "decimal128";
    case BSON_TYPE_MAXKEY:
      return "maxKey";
    case BSON_TYPE_MINKEY:
      return "minKey";
  }
  return "unknown";
}

}  // namespace veloria::core
