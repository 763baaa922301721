#ifndef VELORIA_TESTS_OUTPUT_PG_CLUSTER_H_
#define VELORIA_TESTS_OUTPUT_PG_CLUSTER_H_

// A throwaway PostgreSQL 15 cluster for one test (pg-up.sh / pg-down.sh
// beside this file) and a few helpers to read it back through libpq.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace veloria::output::testing {

inline std::filesystem::path ScriptDir() {
  return std::filesystem::path(VELORIA_TEST_DATA).parent_path();
}

class PgCluster {
 public:
  PgCluster() {
    const std::string command = (ScriptDir() / "pg-up.sh").string();
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return;
    char line[512];
    while (fgets(line, sizeof line, pipe) != nullptr) {
      std::string text(line);
      while (!text.empty() && text.back() == '\n') text.pop_back();
      if (text.rfind("PGTMP=", 0) == 0) dir_ = text.substr(6);
      if (text.rfind("PGURI=", 0) == 0) uri_ = text.substr(6);
    }
    pclose(pipe);
  }
  ~PgCluster() {
    if (!dir_.empty()) {
      const std::string command = (ScriptDir() / "pg-down.sh").string() + " " + dir_;
      std::system(command.c_str());
    }
  }
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  bool ok() const { return !uri_.empty(); }
  const std::string& uri() const { return uri_; }

  // Rows of `sql` as text ("NULL" for null), fields joined by "|".
  std::vector<std::string> Query(const std::string& sql) const {
    std::vector<std::string> rows;
    PGconn* conn = PQconnectdb(uri_.c_str());
    PGresult* result = PQexec(conn, sql.c_str());
    EXPECT_EQ(PQresultStatus(result), PGRES_TUPLES_OK) << sql << ": " << PQerrorMessage(conn);
    for (int r = 0; r < PQntuples(result); ++r) {
      std::string row;
      for (int c = 0; c < PQnfields(result); ++c) {
        if (c > 0) row += "|";
        row += PQgetisnull(result, r, c) ? "NULL" : PQgetvalue(result, r, c);
      }
      rows.push_back(row);
    }
    PQclear(result);
    PQfinish(conn);
    return rows;
  }

  void Exec(const std::string& sql) const {
    PGconn* conn = PQconnectdb(uri_.c_str());
    PGresult* result = PQexec(conn, sql.c_str());
    EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << sql << ": " << PQerrorMessage(conn);
    PQclear(result);
    PQfinish(conn);
  }

  // "column:type:nullable" of `table` in column order, from the catalogue.
  std::vector<std::string> ColumnTypes(const std::string& table) const {
    return Query(
        "SELECT column_name || ':' || CASE WHEN data_type = 'ARRAY' THEN udt_name ELSE data_type "
        "END || ':' || is_nullable FROM information_schema.columns WHERE table_name = '" +
        table + "' ORDER BY ordinal_position");
  }

 private:
  std::string dir_;
  std::string uri_;
};

}  // namespace veloria::output::testing

#endif  // VELORIA_TESTS_OUTPUT_PG_CLUSTER_H_
