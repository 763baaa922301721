/*
 * Derives a hyphenated lower-case name from a message name, character by character.
 */
#include "core/record_class.h"

namespace veloria::core {

std::string RecordClassName(std::string_view message_name) {
  std::string name;
  name.reserve(message_name.size() + 4);
  for (size_t i = 0; i < message_name.size(); ++i) {
    char c = message_name[i];
    if (c >= 'A' && c <= 'Z') {
      // Every inner capital counts, so "AOIType" gives "a-o-i-type".
      if (i > 0) name += '-';
      name += static_cast<char>(c - 'A' + 'a');
    } else {
      name += c;
    }
  }
  return name;
}

}  // namespace veloria::core
