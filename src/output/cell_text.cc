/*
 * Turns cells into text for three uses: PostgreSQL parameters, COPY rows and CSV lines.
 * `AppendSqlValue` gives the plain database text of a value; `SqlText` returns it as it is, while
 * the COPY and CSV functions add their own escaping or quoting and their own form of NULL. CSV
 * also spells booleans and special reals differently. The append functions add to the end of the
 * caller's string and leave what it already holds.
 */
#include "output/cell_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace veloria::output {
namespace {

// The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
// of room and `ec` needs no check.
void AppendInt(std::string& out, int64_t v) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  out.append(buffer, end);
}

// Shortest round-trip digits; PostgreSQL's spelling of the special values.
void AppendSqlDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "Infinity" : "-Infinity";
  } else {
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    out.append(buffer, end);
  }
}

// An element of a text array literal: always quoted, with \ and " escaped.
void AppendArrayText(std::string& out, std::string_view text) {
  // Quoting every element keeps commas and braces literal and keeps the text NULL from being read
  // as a null element. For example, a"b becomes "a\"b".
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// The text of a non-null cell as PostgreSQL reads it.
void AppendSqlValue(std::string& out, const Cell& cell) {
  switch (cell.kind) {
    // Each caller deals with NULL before coming here, since each format marks it differently.
    case Cell::Kind::kNull:
      break;
    case Cell::Kind::kBool:
      out += cell.b ? "t" : "f";
      break;
    case Cell::Kind::kInt:
      AppendInt(out, cell.i);
      break;
    case Cell::Kind::kDouble:
      AppendSqlDouble(out, cell.d);
      break;
    case Cell::Kind::kText:
      out += cell.text;
      break;
    case Cell::Kind::kInt32List:
      out += '{';
      for (size_t k = 0; k < cell.i32.size(); ++k) {
        if (k > 0) out += ',';
        AppendInt(out, cell.i32[k]);
      }
      out += '}';
      break;
    case Cell::Kind::kInt64List:
      out += '{';
      for (size_t k = 0; k < cell.i64.size(); ++k) {
        if (k > 0) out += ',';
        AppendInt(out, cell.i64[k]);
      }
      out += '}';
      break;
    case Cell::Kind::kTextList:
      out += '{';
      for (size_t k = 0; k < cell.texts.size(); ++k) {
        if (k > 0) out += ',';
        AppendArrayText(out, cell.texts[k]);
      }
      out += '}';
      break;
  }
}

bool NeedsCopyEscape(std::string_view text) {
  for (char c : text) {
    if (c == '\\' || c == '\t' || c == '\n' || c == '\r') return true;
  }
  return false;
}

void AppendCopyEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

void AppendCsvDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buffer[40];
  // The scientific form is written first to learn the decimal exponent. 2345678.5 gives
  // "2.3456785e+06", exponent 6, and is kept; 1500 gives "1.5e+03", exponent 3, and is written
  // again as "1500".
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::scientific);
  const char* e = static_cast<const char*>(std::memchr(buffer, 'e', end - buffer));
  int exponent = 0;
  if (e != nullptr) {
    // to_chars writes no terminating zero: parse within the digits only.
    const char* digits = e + 1;
    // `from_chars` accepts a minus sign but not a plus sign, so "+06" would leave the exponent at
    // 0.
    if (*digits == '+') ++digits;
    std::from_chars(digits, end, exponent);
  }
  if (exponent < -4 || exponent >= 6) {
    out.append(buffer, end);
    return;
  }
  // With exponents from -4 to 5 the fixed form is short, so it fits the same buffer.
  auto [fixed_end, fixed_ec] =
      std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed);
  out.append(buffer, fixed_end);
}

void AppendPlainDouble(std::string& out, double v) {
  if (std::isnan(v) || std::isinf(v)) {
    AppendCsvDouble(out, v);
    return;
  }
  // The longest fixed form of a double: 309 integer digits, or "0." and 323
  // zeros before 17 significant digits; with a sign.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed);
  out.append(buffer, end);
}

std::optional<std::string> SqlText(const Cell& cell) {
  if (cell.kind == Cell::Kind::kNull) return std::nullopt;
  std::string text;
  AppendSqlValue(text, cell);
  return text;
}

void AppendCopyField(std::string& out, const Cell& cell) {
  switch (cell.kind) {
    case Cell::Kind::kNull:
      out += "\\N";
      return;
    case Cell::Kind::kText:
      // A text that is itself \N comes out as \\N, so it cannot be taken for the NULL mark.
      if (NeedsCopyEscape(cell.text)) {
        AppendCopyEscaped(out, cell.text);
      } else {
        out += cell.text;
      }
      return;
    case Cell::Kind::kTextList: {
      // Two layers of escaping are needed, the array literal's first and then COPY's. The element
      // a"b becomes {"a\"b"} and then {"a\\"b"}; the server undoes them in reverse order.
      std::string literal;
      AppendSqlValue(literal, cell);
      AppendCopyEscaped(out, literal);
      return;
    }
    // Numbers, booleans and integer lists contain none of the characters COPY escapes.
    default:
      AppendSqlValue(out, cell);
  }
}

void AppendCsvText(std::string& out, std::string_view text) {
  bool quote = !text.empty() && (text[0] == ' ' || text[0] == '\t');
  for (char c : text) {
    if (c == ',' || c == '"' || c == '\n' || c == '\r') {
      quote = true;
      break;
    }
  }
  if (!quote) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void AppendCsvField(std::string& out, const Cell& cell) {
  switch (cell.kind) {
    // Writes nothing, so in CSV a NULL and an empty text look the same.
    case Cell::Kind::kNull:
      return;
    case Cell::Kind::kBool:
      out += cell.b ? "true" : "false";
      return;
    case Cell::Kind::kInt:
      AppendInt(out, cell.i);
      return;
    case Cell::Kind::kDouble:
      AppendCsvDouble(out, cell.d);
      return;
    case Cell::Kind::kText:
      AppendCsvText(out, cell.text);
      return;
    default: {
      // Lists: their array text as one field.
      std::string literal;
      // A list of two or more integers, such as {1,2}, holds a comma and gets quoted; {7} stays
      // bare.
      AppendSqlValue(literal, cell);
      AppendCsvText(out, literal);
    }
  }
}

void AppendPlainCsvField(std::string& out, const Cell& cell) {
  if (cell.kind == Cell::Kind::kDouble) {
    AppendPlainDouble(out, cell.d);
  } else {
    AppendCsvField(out, cell);
  }
}

}  // namespace veloria::output
