#ifndef VELORIA_CORE_BSON_ENCODER_H_
#define VELORIA_CORE_BSON_ENCODER_H_

// Writes a protocol-buffer message as a BSON document keyed by field name:
// the inverse of `DecodeBson`. Only fields that are set are written (a
// proto3 scalar at zero without presence is left out, which reads back the
// same); enums are written as numbers, maps as sub-documents, 64-bit
// unsigned values above the int64 range as doubles.

#include <bson/bson.h>
#include <google/protobuf/message.h>

namespace veloria::core {

// Appends the fields of `message` to `document`.
void EncodeBson(const google::protobuf::Message& message, bson_t* document);

}  // namespace veloria::core

#endif  // VELORIA_CORE_BSON_ENCODER_H_
