/*
 * Turns a list of column definitions into SQL text for a table: CREATE, SELECT, INSERT, COPY and
 * CREATE INDEX. TableTool::New checks the column names and keeps an upper-case and a lower-case
 * copy of each in column order, and the builders only format these. PostgreSQL folds unquoted
 * names to lower case, so either spelling of a plain column name means the same column. Table
 * names are quoted and keep their case.
 */
#include "output/table_tool.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <set>

namespace veloria::output {
namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  // The cast matters: toupper on a negative char value is undefined, and char may be signed.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsPlainIdentifier(std::string_view name) {
  if (name.empty()) return false;
  auto alpha = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; };
  if (!alpha(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(), [&](char c) {
    return alpha(c) || std::isdigit(static_cast<unsigned char>(c));
  });
}

// "[a b c]".
std::string ListText(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

}  // namespace

std::string_view SqlTypeName(SqlType type) {
  switch (type) {
    case SqlType::kBool:
      return "BOOL";
    case SqlType::kInt:
      return "INT";
    case SqlType::kInt2:
      return "INT2";
    case SqlType::kInt4:
      return "INT4";
    case SqlType::kInt8:
      return "INT8";
    case SqlType::kFloat4:
      return "FLOAT4";
    case SqlType::kFloat8:
      return "FLOAT8";
    case SqlType::kText:
      return "TEXT";
    case SqlType::kJsonb:
      return "JSONB";
  }
  return "TEXT";
}

// Accepts a plain identifier or a run of double-quoted pieces. "a""b" passes as two adjacent
// pieces, which is how SQL writes a quote inside a quoted name.
bool IsValidColumnName(std::string_view name) {
  static const std::regex kRule(R"(^([[:alpha:]_][[:alnum:]_]*|("[^"]*")+)$)");
  return std::regex_match(name.begin(), name.end(), kRule);
}

// PostgreSQL cuts identifiers to 63 bytes in its default build, so two longer names could end up
// as the same table.
Result<void> CheckTableName(std::string_view name) {
  if (!IsPlainIdentifier(name) || name.size() > 63) {
    return Error{fmt::format("table {} is not valid table name.", name)};
  }
  return {};
}

// Inner quotes are not doubled, so `name` must contain none; names that pass CheckTableName meet
// this.
std::string QuoteIdentifier(std::string_view name) { return fmt::format("\"{}\"", name); }

Result<TableTool> TableTool::New(std::vector<ColumnDef> columns) {
  TableTool tool;
  std::set<std::string> seen;
  for (const ColumnDef& column : columns) {
    if (!IsValidColumnName(column.name)) {
      return Error{fmt::format("tag {} is not valid column name.", column.name)};
    }
    // Compared in upper case, so "id" and "ID" count as repeated.
    std::string upper = Upper(column.name);
    if (!seen.insert(upper).second) return Error{fmt::format("tag {} is repeated.", column.name)};
    tool.upper_names_.push_back(std::move(upper));
    tool.column_names_.push_back(Lower(column.name));
  }
  if (columns.empty()) return Error{"values has no one field with tag \"db\""};
  // Moved only after the loop, which reads `columns` by reference.
  tool.columns_ = std::move(columns);
  return tool;
}

std::string TableTool::ColumnDefinitions() const {
  std::vector<std::string> defs;
  for (size_t i = 0; i < columns_.size(); ++i) {
    const ColumnDef& c = columns_[i];
    // A kFloat8 list column named v gives "V FLOAT8[]", followed by " NOT NULL" unless it is
    // nullable.
    std::string def =
        fmt::format("{} {}{}", upper_names_[i], SqlTypeName(c.type), c.list ? "[]" : "");
    if (!c.nullable) def += " NOT NULL";
    defs.push_back(std::move(def));
  }
  return fmt::format("{}", fmt::join(defs, ","));
}

std::string TableTool::SelectSQL() const {
  return fmt::format("SELECT {}", fmt::join(upper_names_, ","));
}

std::string TableTool::BuildCreateTableSQL(std::string_view table) const {
  return fmt::format("CREATE TABLE {}({})", QuoteIdentifier(table), ColumnDefinitions());
}

std::string TableTool::BuildCreateTableIfNotExistsSQL(std::string_view table) const {
  return fmt::format("CREATE TABLE IF NOT EXISTS {}({})", QuoteIdentifier(table),
                     ColumnDefinitions());
}

std::string TableTool::BuildInsertSQL(std::string_view table) const {
  std::vector<std::string> placeholders;
  // Placeholders count from 1: columns id and state give (ID,STATE) VALUES ($1,$2).
  for (size_t i = 1; i <= columns_.size(); ++i) placeholders.push_back(fmt::format("${}", i));
  return fmt::format("INSERT INTO {}({}) VALUES ({})", QuoteIdentifier(table),
                     fmt::join(upper_names_, ","), fmt::join(placeholders, ","));
}

std::string TableTool::BuildCopySQL(std::string_view table) const {
  return fmt::format("COPY {} ({}) FROM STDIN", QuoteIdentifier(table),
                     fmt::join(column_names_, ","));
}

Result<std::string> TableTool::BuildCreateIndexSQL(
    std::string_view table, const std::vector<std::string>& extra_keys) const {
  // step leads every index, so it must be one of the columns and must not be repeated in
  // `extra_keys`. Keys are looked up among the lower-case names and therefore have to be lower
  // case.
  std::vector<std::string> keys = {"step"};
  keys.insert(keys.end(), extra_keys.begin(), extra_keys.end());
  std::set<std::string> seen;
  for (const std::string& key : keys) {
    if (std::find(column_names_.begin(), column_names_.end(), key) == column_names_.end()) {
      return Error{fmt::format("{} is not in {}", key, ListText(column_names_))};
    }
    if (!seen.insert(key).second)
      return Error{fmt::format("{} has duplicated key", ListText(keys))};
  }
  const std::string index = fmt::format("{}_{}_idx", table, fmt::join(keys, "_"));
  // The index name has the same 63-byte limit: with keys lng and lat the ending
  // "_step_lng_lat_idx" takes 17, which leaves 46 for the table name.
  if (Result<void> ok = CheckTableName(index); !ok.ok()) return Error{ok.error()};
  return fmt::format("CREATE INDEX {} ON {} ({});", QuoteIdentifier(index), QuoteIdentifier(table),
                     fmt::join(keys, ","));
}

}  // namespace veloria::output
