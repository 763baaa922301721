/*
 * Encodes bytes to padded base64 and decodes base64 text that comes in pieces, both driven by one
 * alphabet string. The decoder gathers characters in a four-place quantum that outlives the call,
 * so a quantum may begin in one piece and end in a later one. A bad quantum makes every later call
 * fail.
 */
#include "rpc/base64.h"

#include <array>
#include <cstdint>

namespace veloria::rpc {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> table{};
  // Characters outside the alphabet keep -1, '=' among them, which is how FlushQuantum rejects
  // misplaced padding.
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}

constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable();

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Four characters for each started group of three: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                 (uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                 uint32_t{static_cast<unsigned char>(bytes[i + 2])};
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  std::size_t rest = bytes.size() - i;
  // One byte left over gives two characters and "==", two give three and "=": 0x01 becomes "AQ==".
  if (rest > 0) {
    uint32_t v = uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (rest == 2) v |= uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

bool Base64StreamDecoder::Feed(std::string_view text, std::string* out) {
  if (failed_) return false;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    quantum_[pending_++] = c;
    if (pending_ == 4 && !FlushQuantum(out)) {
      failed_ = true;
      return false;
    }
  }
  return true;
}

bool Base64StreamDecoder::FlushQuantum(std::string* out) {
  pending_ = 0;
  int pad = 0;
  // A '=' in third place counts as padding only if the fourth is one too, so "AA=A" fails.
  if (quantum_[3] == '=') pad = quantum_[2] == '=' ? 2 : 1;
  uint32_t v = 0;
  // A '=' anywhere but the last two places fails the table lookup below.
  for (int i = 0; i < 4 - pad; ++i) {
    int8_t d = kDecode[static_cast<unsigned char>(quantum_[i])];
    if (d < 0) return false;
    v |= uint32_t(d) << (18 - 6 * i);
  }
  out->push_back(static_cast<char>((v >> 16) & 0xff));
  if (pad < 2) out->push_back(static_cast<char>((v >> 8) & 0xff));
  if (pad < 1) out->push_back(static_cast<char>(v & 0xff));
  return true;
}

}  // namespace veloria::rpc
