#ifndef VELORIA_BASE_BASE64_H_
#define VELORIA_BASE_BASE64_H_

// Standard base64 (RFC 4648 alphabet, '=' padding): configuration text on
// the command line, and the bodies of the gRPC-Web text content types.
// Line breaks (CR, LF) are skipped when decoding, so wrapped text decodes
// too.

#include <string>
#include <string_view>

#include "base/result.h"

namespace veloria {

std::string EncodeBase64(std::string_view bytes);

// One whole text, strictly: whole 4-character groups, padding only at the
// very end. The error names the offset of the first bad character, counted
// in `text`.
Result<std::string> DecodeBase64(std::string_view text);

// Base64url without padding, as the HTTP/2 upgrade carries its settings.
// The standard alphabet's '+' and '/' are taken too, and padding ends the
// text; any other character fails.
Result<std::string> DecodeBase64Url(std::string_view text);

// Decodes a text that arrives in arbitrary pieces. Senders may pad at every
// flush, so padding ends a group, not the stream: "AA==AQ==" is two bytes.
class Base64StreamDecoder {
 public:
  // Appends the decoded bytes of `text` to `out`; false on a character or
  // padding that is not valid base64 (the decoder then stays failed).
  bool Feed(std::string_view text, std::string* out);
  // True when the input ended on a group boundary without error.
  bool Complete() const { return !failed_ && pending_ == 0; }

 private:
  char group_[4] = {};
  int pending_ = 0;
  bool failed_ = false;
};

}  // namespace veloria

#endif  // VELORIA_BASE_BASE64_H_
