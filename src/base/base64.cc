#include "base/base64.h"

#include <fmt/format.h>

namespace veloria {
namespace {

int SextetOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error BadByte(size_t offset) {
  return Error{fmt::format("illegal base64 data at input byte {}", offset)};
}

}  // namespace

Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t group = 0;
  int filled = 0;   // characters of the current group, padding included
  int padding = 0;  // '=' seen in the current group
  bool ended = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (ended) return BadByte(i);
    if (c == '=') {
      // Padding may only fill the last one or two places of a group.
      if (filled < 2) return BadByte(i);
      ++padding;
    } else {
      const int sextet = SextetOf(c);
      if (sextet < 0 || padding > 0) return BadByte(i);
      group |= static_cast<uint32_t>(sextet) << (6 * (3 - filled));
    }
    if (++filled < 4) continue;
    out.push_back(static_cast<char>(group >> 16));
    if (padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(group & 0xFF));
    ended = padding > 0;
    group = 0;
    filled = 0;
    padding = 0;
  }
  if (filled != 0) return BadByte(text.size());
  return out;
}

}  // namespace veloria
