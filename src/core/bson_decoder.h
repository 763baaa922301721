#ifndef VELORIA_CORE_BSON_DECODER_H_
#define VELORIA_CORE_BSON_DECODER_H_

// Fills a protocol-buffer message from a BSON document whose keys are the
// message's field names, driven by the message's descriptor alone, so every
// record type decodes the same way.
//
// What is accepted, because other writers (and servers that do not keep
// BSON's numeric types, turning 21.0 into the int32 21) store values in more
// than one way:
// - a numeric field takes any BSON number (int32, int64, double); an
//   integer field takes a double only when it is a whole number in range;
// - an enum takes its number or its value name;
// - a message field takes a sub-document, a repeated field an array, a map
//   field a sub-document whose keys are the map keys;
// - null counts as absent; keys the message does not know are skipped (older
//   records carry fields that only a migration reads).
// Anything else is refused with the path of the field ("home.lane_position.s",
// "schedules[1].trips[0].mode") and what was found there. A field set from
// the document keeps its presence even when the value is zero.

#include <bson/bson.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <span>

#include "base/result.h"

namespace veloria::core {

// Decodes into `message` without clearing it first.
Result<void> DecodeBson(const bson_t& document, google::protobuf::Message* message);
// The same from the document's raw bytes.
Result<void> DecodeBson(std::span<const uint8_t> document, google::protobuf::Message* message);

// The BSON type as a word for messages ("double", "string", "int32", ...).
const char* BsonTypeName(bson_type_t type);

}  // namespace veloria::core

#endif  // VELORIA_CORE_BSON_DECODER_H_
