#ifndef VELORIA_OUTPUT_CELL_TEXT_H_
#define VELORIA_OUTPUT_CELL_TEXT_H_

// Text forms of cells: PostgreSQL's COPY text format and bound parameter
// text, and CSV fields (RFC 4180). Numbers are written in the shortest form
// that reads back to the same value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "output/column.h"

namespace veloria::output {

// A real number for CSV: shortest round-trip digits, in exponent form
// ("2.3456785e+06", "1e-05") when the decimal exponent is below -4 or at
// least 6; "NaN", "+Inf", "-Inf".
void AppendCsvDouble(std::string& out, double v);
// A real number in the shortest plain decimal form that reads back to the
// same value, never with an exponent ("1500", "0.000125", 1e21 as
// "1000000000000000000000"); "NaN", "+Inf", "-Inf". For record logs read
// by tools that expect plain numbers.
void AppendPlainDouble(std::string& out, double v);

// The value as PostgreSQL reads it from text (arrays as "{1,2}"); none for
// NULL. Used for bound parameters.
std::optional<std::string> SqlText(const Cell& cell);

// Appends the cell in COPY text format: NULL as \N, and backslash, tab,
// line feed and carriage return escaped.
void AppendCopyField(std::string& out, const Cell& cell);

// Appends the cell as one CSV field: quoted (inner quotes doubled) when it
// holds a comma, a double quote or a line break, or begins with a blank.
// NULL is an empty field.
void AppendCsvField(std::string& out, const Cell& cell);
void AppendCsvText(std::string& out, std::string_view text);
// As AppendCsvField, with reals in plain decimal form (AppendPlainDouble).
void AppendPlainCsvField(std::string& out, const Cell& cell);

}  // namespace veloria::output

#endif  // VELORIA_OUTPUT_CELL_TEXT_H_
