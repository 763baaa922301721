#ifndef VELORIA_OUTPUT_TABLE_TOOL_H_
#define VELORIA_OUTPUT_TABLE_TOOL_H_

// The SQL table mapper: turns the column descriptions of a table (the step
// column, then the row record's columns) into the column list, the create,
// insert and index statements, and checks every name on the way.
//
// Names: a column name is a letter or underscore followed by letters, digits
// and underscores, or one or more double-quoted parts; it is written in
// upper case. A table name is built from the job name, so it is held to the
// stricter rule of `CheckTableName` and always written quoted, in lower
// case: no configuration or command-line value can change what a statement
// does.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "output/column.h"

namespace veloria::output {

struct ColumnDef {
  std::string name;
  SqlType type;
  bool list = false;
  bool nullable = false;
};

// Identifier rule for column names.
bool IsValidColumnName(std::string_view name);

// A table name must be a letter or underscore followed by letters, digits
// and underscores, at most 63 bytes (longer names would be cut short by the
// database, so two tables could become one). The error is "table %s is not
// valid table name.".
Result<void> CheckTableName(std::string_view name);
// `name` in double quotes (after `CheckTableName`, nothing needs escaping).
std::string QuoteIdentifier(std::string_view name);

class TableTool {
 public:
  // Refuses an invalid or repeated column name, or an empty column list,
  // with the error to stop the process with.
  static Result<TableTool> New(std::vector<ColumnDef> columns);

  // Lower case, in column order.
  const std::vector<std::string>& ColumnNames() const { return column_names_; }
  const std::vector<ColumnDef>& Columns() const { return columns_; }
  // "STEP INT4 NOT NULL,ID INT4 NOT NULL,ACTIVITY TEXT".
  std::string ColumnDefinitions() const;
  std::string SelectSQL() const;
  // The statements for the table `table`, which must have passed
  // `CheckTableName`.
  std::string BuildCreateTableSQL(std::string_view table) const;
  std::string BuildCreateTableIfNotExistsSQL(std::string_view table) const;
  std::string BuildInsertSQL(std::string_view table) const;
  std::string BuildCopySQL(std::string_view table) const;
  // The index over "step" and `extra_keys`; an error names a key that is no
  // column ("%s is not in %v") or a repeated key ("%v has duplicated key").
  Result<std::string> BuildCreateIndexSQL(std::string_view table,
                                          const std::vector<std::string>& extra_keys) const;

 private:
  std::vector<ColumnDef> columns_;
  std::vector<std::string> column_names_;
  std::vector<std::string> upper_names_;
};

// The table of rows of `T`: the step column, then `columns`.
template <typename T>
std::vector<ColumnDef> StepAndColumns(const std::vector<Column<T>>& columns) {
  std::vector<ColumnDef> defs;
  defs.push_back({"step", SqlType::kInt4, false, false});
  for (const Column<T>& c : columns)
    defs.push_back({std::string(c.name), c.type, c.list, c.nullable});
  return defs;
}

}  // namespace veloria::output

#endif  // VELORIA_OUTPUT_TABLE_TOOL_H_
