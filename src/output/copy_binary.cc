/*
 * Encodes values in PostgreSQL's binary COPY layout, appending the bytes to the caller's string.
 * The caller keeps the order: the header once, then for each row a field count and that many
 * fields, then the trailer. Each field is a four-byte length followed by its bytes. The cell's
 * kind picks the encoder and the column type picks the width of numbers, so the type passed must
 * match the table's column.
 */
#include "output/copy_binary.h"

#include <bit>
#include <cstring>

namespace veloria::output {
namespace {

// Type ids of array elements.
constexpr int32_t kInt2Oid = 21;
constexpr int32_t kInt4Oid = 23;
constexpr int32_t kInt8Oid = 20;
constexpr int32_t kFloat4Oid = 700;
constexpr int32_t kFloat8Oid = 701;
constexpr int32_t kBoolOid = 16;
constexpr int32_t kTextOid = 25;

// Fills the buffer from its last byte while shifting the low byte out, so the result does not
// depend on the machine's byte order: 258 as int16_t becomes 01 02. The unsigned type keeps a
// negative value's two's complement bits, -1 being ff ff.
template <typename T>
void AppendBigEndian(std::string& out, T value) {
  using U = std::make_unsigned_t<T>;
  U u = static_cast<U>(value);
  char bytes[sizeof(U)];
  for (size_t k = 0; k < sizeof(U); ++k) {
    bytes[sizeof(U) - 1 - k] = static_cast<char>(u & 0xff);
    u = static_cast<U>(u >> 8);
  }
  out.append(bytes, sizeof(U));
}

// The id must agree with the width `AppendInteger` or `AppendReal` gives the elements, which is
// why kInt shares the id of kInt4.
int32_t ElementOid(SqlType type) {
  switch (type) {
    case SqlType::kBool:
      return kBoolOid;
    case SqlType::kInt2:
      return kInt2Oid;
    case SqlType::kInt:
    case SqlType::kInt4:
      return kInt4Oid;
    case SqlType::kInt8:
      return kInt8Oid;
    case SqlType::kFloat4:
      return kFloat4Oid;
    case SqlType::kFloat8:
      return kFloat8Oid;
    case SqlType::kText:
    case SqlType::kJsonb:
      return kTextOid;
  }
  return kTextOid;
}

// A length-prefixed scalar of `type`; integers and reals are taken from
// whichever of the two the cell holds.
void AppendInteger(std::string& out, int64_t v, SqlType type) {
  switch (type) {
    case SqlType::kInt2:
      AppendBigEndian<int32_t>(out, 2);
      AppendBigEndian<int16_t>(out, static_cast<int16_t>(v));
      return;
    case SqlType::kInt8:
      AppendBigEndian<int32_t>(out, 8);
      AppendBigEndian<int64_t>(out, v);
      return;
    default:  // INT is INT4
      AppendBigEndian<int32_t>(out, 4);
      AppendBigEndian<int32_t>(out, static_cast<int32_t>(v));
  }
}

void AppendReal(std::string& out, double v, SqlType type) {
  if (type == SqlType::kFloat4) {
    AppendBigEndian<int32_t>(out, 4);
    // The bits of the IEEE value are sent as an integer: 1.5 becomes 3f c0 00 00.
    AppendBigEndian<uint32_t>(out, std::bit_cast<uint32_t>(static_cast<float>(v)));
    return;
  }
  AppendBigEndian<int32_t>(out, 8);
  AppendBigEndian<uint64_t>(out, std::bit_cast<uint64_t>(v));
}

void AppendText(std::string& out, std::string_view text) {
  AppendBigEndian<int32_t>(out, static_cast<int32_t>(text.size()));
  out.append(text);
}

bool IsReal(SqlType type) { return type == SqlType::kFloat4 || type == SqlType::kFloat8; }

template <typename Elements, typename AppendElement>
void AppendArray(std::string& out, SqlType type, const Elements& elements, AppendElement&& add) {
  // Kept as an offset because appending may move the string's storage. With two int4 elements, 20
  // bytes of array header and 2 times 8 bytes of elements follow the length, so 36 is stored: the
  // length does not count itself.
  const size_t length_at = out.size();
  AppendBigEndian<int32_t>(out, 0);  // the array's byte length, filled below
  AppendBigEndian<int32_t>(out, 1);  // dimensions
  AppendBigEndian<int32_t>(out, 0);  // no nulls
  AppendBigEndian<int32_t>(out, ElementOid(type));
  AppendBigEndian<int32_t>(out, static_cast<int32_t>(elements.size()));
  AppendBigEndian<int32_t>(out, 1);  // lower bound
  for (const auto& e : elements) add(e);
  std::string length;
  AppendBigEndian<int32_t>(length, static_cast<int32_t>(out.size() - length_at - 4));
  std::memcpy(out.data() + length_at, length.data(), 4);
}

}  // namespace

void AppendCopyBinaryHeader(std::string& out) {
  static constexpr char kSignature[] = "PGCOPY\n\377\r\n";
  // The signature's eleventh byte is the literal's own terminating zero, so the length is given
  // explicitly.
  out.append(kSignature, 11);
  AppendBigEndian<int32_t>(out, 0);  // flags
  AppendBigEndian<int32_t>(out, 0);  // header extension length
}

// Stands where the next row's field count would be; -1 cannot be a real count.
void AppendCopyBinaryTrailer(std::string& out) { AppendBigEndian<int16_t>(out, -1); }

void AppendCopyBinaryFieldCount(std::string& out, int16_t fields) {
  AppendBigEndian<int16_t>(out, fields);
}

void AppendCopyBinaryField(std::string& out, const Cell& cell, SqlType type) {
  switch (cell.kind) {
    case Cell::Kind::kNull:
      // NULL is a length of -1 with no bytes after it.
      AppendBigEndian<int32_t>(out, -1);
      return;
    case Cell::Kind::kBool:
      AppendBigEndian<int32_t>(out, 1);
      out += cell.b ? '\1' : '\0';
      return;
    case Cell::Kind::kInt:
      if (IsReal(type)) {
        AppendReal(out, static_cast<double>(cell.i), type);
      } else {
        AppendInteger(out, cell.i, type);
      }
      return;
    case Cell::Kind::kDouble:
      if (IsReal(type)) {
        AppendReal(out, cell.d, type);
      } else {
        AppendInteger(out, static_cast<int64_t>(cell.d), type);
      }
      return;
    case Cell::Kind::kText:
      AppendText(out, cell.text);
      return;
    case Cell::Kind::kInt32List:
      // For lists `type` is the element type: it sets both the id in the array header and each
      // element's width.
      AppendArray(out, type, cell.i32, [&](int32_t v) { AppendInteger(out, v, type); });
      return;
    case Cell::Kind::kInt64List:
      AppendArray(out, type, cell.i64, [&](int64_t v) { AppendInteger(out, v, type); });
      return;
    case Cell::Kind::kTextList:
      AppendArray(out, type, cell.texts, [&](const std::string& v) { AppendText(out, v); });
      return;
  }
}

}  // namespace veloria::output
