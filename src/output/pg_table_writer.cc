/*
 * Derives the table name and all SQL text for one table up front, so that a bad name or index key
 * comes back as an error before any statement runs.
 */
#include "output/pg_table_writer.h"

#include <cctype>

namespace veloria::output {

const Logger& PgLogger() {
  static const Logger* logger = new Logger("sidecar/pg");
  return *logger;
}

Result<PgTableStatements> MakePgTableStatements(const TableTool& tool, std::string_view job,
                                                const PgTableOptions& options) {
  PgTableStatements s;
  s.table = fmt::format("{}_{}", job, options.suffix);
  // Job "Run1" with suffix "person" gives "run1_person". The cast matters because `tolower` is
  // undefined for negative `char` values.
  for (char& c : s.table) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (Result<void> ok = CheckTableName(s.table); !ok.ok()) return Error{ok.error()};
  Result<std::string> index = tool.BuildCreateIndexSQL(s.table, options.index_keys);
  if (!index.ok()) return Error{index.error()};
  s.drop = fmt::format("DROP TABLE IF EXISTS {}", QuoteIdentifier(s.table));
  s.create = tool.BuildCreateTableSQL(s.table);
  s.index = *index;
  // Has to match the binary rows `PgTableWriter` builds for COPY.
  s.copy = tool.BuildCopySQL(s.table) + " (FORMAT binary)";
  s.insert = tool.BuildInsertSQL(s.table);
  return s;
}

}  // namespace veloria::output
