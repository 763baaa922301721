#ifndef VELORIA_OUTPUT_PG_POOL_H_
#define VELORIA_OUTPUT_PG_POOL_H_

// A small pool of PostgreSQL connections (libpq) shared by the writers of a
// day. A connection serves one caller at a time; the pool opens up to
// `max_connections`, lends them out and reconnects one that broke.
//
// Values always travel apart from statements: as bound parameters or in the
// COPY data stream, never spliced into SQL text.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

typedef struct pg_conn PGconn;

namespace veloria::output {

class PgPool {
 public:
  // Connects once, within `timeout_seconds`, to check that the database is
  // there. The error names the address with its password masked.
  static Result<std::unique_ptr<PgPool>> Connect(const std::string& uri, int max_connections,
                                                 int timeout_seconds = 3);
  ~PgPool();
  PgPool(const PgPool&) = delete;
  PgPool& operator=(const PgPool&) = delete;

  // One statement with bound parameters (none = NULL).
  Result<void> Exec(const std::string& sql,
                    const std::vector<std::optional<std::string>>& params = {});
  struct Statement {
    std::string sql;
    std::vector<std::optional<std::string>> params;
  };
  // The statements in one transaction on one connection, each allowed at
  // most `timeout_ms`; all take effect or none.
  Result<void> ExecInTransaction(const std::vector<Statement>& statements, int timeout_ms);

  // Sends `data` (in the format `copy_sql` names) through `copy_sql`
  // ("COPY ... FROM STDIN ..."); returns the number of rows stored.
  Result<int64_t> Copy(const std::string& copy_sql, std::string_view data);

  // The address with its password masked, for messages.
  const std::string& masked_uri() const { return masked_uri_; }

 private:
  PgPool(std::string uri, int max_connections, int timeout_seconds);
  Result<PGconn*> Open();
  Result<PGconn*> Acquire();
  void Release(PGconn* conn);

  std::string uri_;
  std::string masked_uri_;
  int max_connections_;
  int timeout_seconds_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<PGconn*> idle_;
  int open_ = 0;
};

}  // namespace veloria::output

#endif  // VELORIA_OUTPUT_PG_POOL_H_
