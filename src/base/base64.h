#ifndef VELORIA_BASE_BASE64_H_
#define VELORIA_BASE_BASE64_H_

// Standard base64 (RFC 4648 alphabet) with '=' padding, decoded strictly:
// the text must be whole 4-character groups, padding only at the very end.
// Line breaks (CR, LF) are skipped, so wrapped text decodes too.

#include <string>
#include <string_view>

#include "base/result.h"

namespace veloria {

// The error names the offset of the first bad character, counted in `text`.
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace veloria

#endif  // VELORIA_BASE_BASE64_H_
