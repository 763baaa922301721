/*
 * Converts between bytes and base64 text in groups of four characters, 6 bits each, for three
 * bytes. One table built at compile time serves all the decoders. The whole-text decoder demands
 * complete groups, the URL variant works bit by bit and needs no padding, and the stream decoder
 * keeps an unfinished group between calls. The first and last of these skip line breaks and share
 * the step that turns 24 bits into bytes.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace veloria {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> MakeSextets() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}

// The value of each alphabet character; -1 for every other byte.
constexpr std::array<int8_t, 256> kSextets = MakeSextets();

int SextetOf(char c) { return kSextets[static_cast<unsigned char>(c)]; }

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

// Appends the 1 to 3 bytes of a group of 24 bits with `padding` places
// padded.
void AppendGroup(uint32_t group, int padding, std::string* out) {
  // The group holds at most 24 bits, so this shift leaves one byte. "TQ==" gives 19 << 18 | 16 <<
  // 12 = 0x4D0000 with padding 2, hence the single byte 0x4D.
  out->push_back(static_cast<char>(group >> 16));
  if (padding < 2) out->push_back(static_cast<char>((group >> 8) & 0xFF));
  if (padding < 1) out->push_back(static_cast<char>(group & 0xFF));
}

Error BadByte(size_t offset) {
  return Error{fmt::format("illegal base64 data at input byte {}", offset)};
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  // Four characters for each started group of three: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto byte = [&](size_t i) { return uint32_t{static_cast<unsigned char>(bytes[i])}; };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = byte(i) << 16;
    if (rest == 2) v |= byte(i + 1) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t group = 0;
  int filled = 0;   // characters of the current group, padding included
  int padding = 0;  // '=' seen in the current group
  bool ended = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsLineBreak(c)) continue;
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
    AppendGroup(group, padding, &out);
    // A padded group must be the last; only line breaks may follow it.
    ended = padding > 0;
    group = 0;
    filled = 0;
    padding = 0;
  }
  // Text that stops inside a group is refused, with its length as the offset: "TQ" fails at byte
  // 2.
  if (filled != 0) return BadByte(text.size());
  return out;
}

Result<std::string> DecodeBase64Url(std::string_view text) {
  std::string out;
  uint32_t bits = 0;
  int pending = 0;  // bits in `bits` not yet given out
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') break;
    const int sextet = c == '-' ? 62 : c == '_' ? 63 : SextetOf(c);
    if (sextet < 0) return BadByte(i);
    // Bits already given out are never cleared; they move up and the mask below drops them.
    bits = (bits << 6) | static_cast<uint32_t>(sextet);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out.push_back(static_cast<char>((bits >> pending) & 0xFF));
    }
  }
  // Fewer than 8 leftover bits are dropped: "TWE" carries 18 bits and yields two bytes.
  return out;
}

// Text may be split anywhere: "TW" yields nothing yet, and a following "E=" completes the group
// and appends "Ma". A failure is final, but bytes of earlier groups stay in the output.
bool Base64StreamDecoder::Feed(std::string_view text, std::string* out) {
  if (failed_) return false;
  for (char c : text) {
    if (IsLineBreak(c)) continue;
    group_[pending_++] = c;
    if (pending_ < 4) continue;
    pending_ = 0;
    int padding = 0;
    if (group_[3] == '=') padding = group_[2] == '=' ? 2 : 1;
    uint32_t group = 0;
    // A '=' anywhere but the last two places is no sextet.
    for (int i = 0; i < 4 - padding; ++i) {
      const int sextet = SextetOf(group_[i]);
      if (sextet < 0) {
        failed_ = true;
        return false;
      }
      group |= static_cast<uint32_t>(sextet) << (18 - 6 * i);
    }
    AppendGroup(group, padding, out);
  }
  return true;
}

}  // namespace veloria
