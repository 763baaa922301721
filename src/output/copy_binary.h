#ifndef VELORIA_OUTPUT_COPY_BINARY_H_
#define VELORIA_OUTPUT_COPY_BINARY_H_

// PostgreSQL's binary COPY format: each value in the column type's own
// binary form (big-endian integers and IEEE reals, raw text, one-dimensional
// arrays), so that the server parses no numbers from text. A stream is the
// signature header, the rows, and the trailer.

#include <cstdint>
#include <string>

#include "output/column.h"

namespace veloria::output {

void AppendCopyBinaryHeader(std::string& out);
void AppendCopyBinaryTrailer(std::string& out);
// One row's field count.
void AppendCopyBinaryFieldCount(std::string& out, int16_t fields);
// One value of a column of `type` (or of an array of it, for a list cell).
void AppendCopyBinaryField(std::string& out, const Cell& cell, SqlType type);

template <typename Row>
void AppendCopyBinaryRow(std::string& out, int32_t step, const Row& row,
                         const std::vector<Column<Row>>& columns) {
  AppendCopyBinaryFieldCount(out, static_cast<int16_t>(columns.size() + 1));
  AppendCopyBinaryField(out, MakeCell(step), SqlType::kInt4);
  for (const Column<Row>& column : columns) {
    AppendCopyBinaryField(out, column.get(row), column.type);
  }
}

}  // namespace veloria::output

#endif  // VELORIA_OUTPUT_COPY_BINARY_H_
