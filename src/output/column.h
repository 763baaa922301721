#ifndef VELORIA_OUTPUT_COLUMN_H_
#define VELORIA_OUTPUT_COLUMN_H_

// How a row record describes its columns: for each stored field, in
// declaration order, the column name, its SQL type and an accessor that
// returns the field as a `Cell`, a small non-owning view the encoders
// (database COPY text, bound parameters, CSV) turn into text. A record that
// embeds another lists the embedded record's columns in its place.
//
// The field's C++ type decides the shape: std::optional is nullable, a
// std::vector is a nullable list ("[]" in SQL). Types no encoder knows do not
// compile, so an unsupported column cannot reach a table.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace veloria::output {

enum class SqlType { kBool, kInt, kInt2, kInt4, kInt8, kFloat4, kFloat8, kText, kJsonb };

std::string_view SqlTypeName(SqlType type);

struct Cell {
  enum class Kind : uint8_t {
    kNull,
    kBool,
    kInt,
    kDouble,
    kText,
    kInt32List,
    kInt64List,
    kTextList
  };
  Kind kind = Kind::kNull;
  bool b = false;
  int64_t i = 0;
  double d = 0;
  std::string_view text;
  std::span<const int32_t> i32;
  std::span<const int64_t> i64;
  std::span<const std::string> texts;
};

inline Cell MakeCell(bool v) {
  Cell c;
  c.kind = Cell::Kind::kBool;
  c.b = v;
  return c;
}
inline Cell MakeCell(int64_t v) {
  Cell c;
  c.kind = Cell::Kind::kInt;
  c.i = v;
  return c;
}
inline Cell MakeCell(int32_t v) { return MakeCell(static_cast<int64_t>(v)); }
inline Cell MakeCell(double v) {
  Cell c;
  c.kind = Cell::Kind::kDouble;
  c.d = v;
  return c;
}
inline Cell MakeCell(const std::string& v) {
  Cell c;
  c.kind = Cell::Kind::kText;
  c.text = v;
  return c;
}
inline Cell MakeCell(const std::optional<std::string>& v) { return v ? MakeCell(*v) : Cell{}; }
// An empty list is stored as no list (NULL), as a list that was never filled.
inline Cell MakeCell(const std::vector<int32_t>& v) {
  Cell c;
  if (!v.empty()) c.kind = Cell::Kind::kInt32List, c.i32 = v;
  return c;
}
inline Cell MakeCell(const std::vector<int64_t>& v) {
  Cell c;
  if (!v.empty()) c.kind = Cell::Kind::kInt64List, c.i64 = v;
  return c;
}
inline Cell MakeCell(const std::vector<std::string>& v) {
  Cell c;
  if (!v.empty()) c.kind = Cell::Kind::kTextList, c.texts = v;
  return c;
}

template <typename T>
struct Column {
  std::string_view name;
  SqlType type;
  bool list = false;
  bool nullable = false;
  Cell (*get)(const T&) = nullptr;
};

namespace column_internal {
template <typename V>
struct Shape {
  static constexpr bool kList = false;
  static constexpr bool kNullable = false;
};
template <typename V>
struct Shape<std::optional<V>> {
  static constexpr bool kList = false;
  static constexpr bool kNullable = true;
};
template <typename V>
struct Shape<std::vector<V>> {
  static constexpr bool kList = true;
  static constexpr bool kNullable = true;
};
}  // namespace column_internal

// The column of field `M` of `T` (which may be a member of a base of `T`:
// an embedded record).
template <typename T, auto M>
Column<T> Field(std::string_view name, SqlType type) {
  using V = std::remove_cvref_t<decltype(std::declval<const T&>().*M)>;
  return Column<T>{name, type, column_internal::Shape<V>::kList,
                   column_internal::Shape<V>::kNullable,
                   [](const T& row) { return MakeCell(row.*M); }};
}

// A constant column (fields this system does not fill).
template <typename T>
Column<T> Constant(std::string_view name, SqlType type, bool list, bool nullable,
                   Cell (*get)(const T&)) {
  return Column<T>{name, type, list, nullable, get};
}

}  // namespace veloria::output

#endif  // VELORIA_OUTPUT_COLUMN_H_
