#ifndef VELORIA_CORE_RECORD_CLASS_H_
#define VELORIA_CORE_RECORD_CLASS_H_

// In a database collection every document names the record type it holds in
// its `class` field: the message name in lower case with a hyphen before
// each inner capital ("PublicTransportSubline" -> "public-transport-subline").

#include <string>
#include <string_view>

namespace veloria::core {

std::string RecordClassName(std::string_view message_name);

}  // namespace veloria::core

#endif  // VELORIA_CORE_RECORD_CLASS_H_
