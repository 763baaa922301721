/*
 * Lends libpq connections to concurrent callers and runs statements, transactions and COPY streams
 * on them. Each public operation takes a connection with `Acquire`, uses it without holding the
 * mutex, and hands it back with `Release` on success and failure alike. `idle_` and `open_` are
 * shared under `mutex_`; `open_` counts idle connections, lent ones and those still being opened.
 * Callers beyond the limit sleep on `available_` until a connection or a free slot appears.
 */
#include "output/pg_pool.h"

#include <fmt/format.h>
#include <libpq-fe.h>

#include "core/config.h"

namespace veloria::output {
namespace {

// libpq's messages end with a line feed.
std::string Trimmed(const char* message) {
  std::string text = message == nullptr ? "" : message;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

// `masked_uri_` is computed from the member `uri_`, so `uri_` has to stay declared before it. A
// limit below 1 becomes 1, since with 0 `Acquire` would wait forever.
PgPool::PgPool(std::string uri, int max_connections, int timeout_seconds)
    : uri_(std::move(uri)),
      masked_uri_(core::MaskUriPassword(uri_)),
      max_connections_(max_connections < 1 ? 1 : max_connections),
      timeout_seconds_(timeout_seconds) {}

PgPool::~PgPool() {
  for (PGconn* conn : idle_) PQfinish(conn);
}

Result<std::unique_ptr<PgPool>> PgPool::Connect(const std::string& uri, int max_connections,
                                                int timeout_seconds) {
  std::unique_ptr<PgPool> pool(new PgPool(uri, max_connections, timeout_seconds));
  Result<PGconn*> first = pool->Open();
  if (!first.ok()) return Error{first.error()};
  // No lock is needed yet, as no other thread can see the pool. The test connection is kept and
  // serves the first caller.
  pool->open_ = 1;
  pool->idle_.push_back(*first);
  return pool;
}

Result<PGconn*> PgPool::Open() {
  const std::string timeout = std::to_string(timeout_seconds_);
  // The time-out first: a value in the address itself overrides it.
  const char* keywords[] = {"connect_timeout", "dbname", nullptr};
  const char* values[] = {timeout.c_str(), uri_.c_str(), nullptr};
  // With `expand_dbname` set, libpq parses the "dbname" value as a whole connection string or URI.
  PGconn* conn = PQconnectdbParams(keywords, values, /*expand_dbname=*/1);
  if (conn == nullptr)
    return Error{fmt::format("cannot connect to {}: out of memory", masked_uri_)};
  if (PQstatus(conn) != CONNECTION_OK) {
    // The message belongs to the connection, so it is copied before `PQfinish` frees it.
    std::string message = Trimmed(PQerrorMessage(conn));
    PQfinish(conn);
    return Error{fmt::format("cannot connect to {}: {}", masked_uri_, message)};
  }
  return conn;
}

Result<PGconn*> PgPool::Acquire() {
  std::unique_lock lock(mutex_);
  // With a limit of 4, a caller waits only when nothing is idle and `open_` is 4.
  available_.wait(lock, [&] { return !idle_.empty() || open_ < max_connections_; });
  if (!idle_.empty()) {
    PGconn* conn = idle_.back();
    idle_.pop_back();
    return conn;
  }
  // The slot is reserved before unlocking, so callers arriving during the slow connect cannot push
  // the count past the limit.
  ++open_;
  lock.unlock();
  Result<PGconn*> conn = Open();
  if (!conn.ok()) {
    lock.lock();
    // Gives the reserved slot back and wakes one waiter, which may now try to connect itself.
    --open_;
    available_.notify_one();
  }
  return conn;
}

void PgPool::Release(PGconn* conn) {
  std::lock_guard lock(mutex_);
  if (PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_IDLE) {
    idle_.push_back(conn);
  } else {
    // Broken or left inside a failed exchange: the next caller opens anew.
    PQfinish(conn);
    --open_;
  }
  available_.notify_one();
}

namespace {

Result<void> ExecOn(PGconn* conn, const std::string& sql,
                    const std::vector<std::optional<std::string>>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  // The pointers borrow from `params`, which outlives the call; a null pointer is sent as SQL
  // NULL.
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  PGresult* result = PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                  values.data(), nullptr, nullptr, 0);
  Result<void> outcome;
  const ExecStatusType status = PQresultStatus(result);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    outcome = Error{Trimmed(PQresultErrorMessage(result))};
  }
  PQclear(result);
  return outcome;
}

}  // namespace

Result<void> PgPool::Exec(const std::string& sql,
                          const std::vector<std::optional<std::string>>& params) {
  Result<PGconn*> acquired = Acquire();
  if (!acquired.ok()) return Error{acquired.error()};
  Result<void> outcome = ExecOn(*acquired, sql, params);
  Release(*acquired);
  return outcome;
}

Result<void> PgPool::ExecInTransaction(const std::vector<Statement>& statements, int timeout_ms) {
  Result<PGconn*> acquired = Acquire();
  if (!acquired.ok()) return Error{acquired.error()};
  PGconn* conn = *acquired;
  Result<void> outcome = ExecOn(conn, "BEGIN", {});
  if (outcome.ok()) {
    // `SET LOCAL` ends with the transaction, so the connection returns to the pool with its former
    // time-out.
    outcome = ExecOn(conn, fmt::format("SET LOCAL statement_timeout = {}", timeout_ms), {});
  }
  for (const Statement& statement : statements) {
    if (!outcome.ok()) break;
    outcome = ExecOn(conn, statement.sql, statement.params);
  }
  if (outcome.ok()) outcome = ExecOn(conn, "COMMIT", {});
  // A failed transaction is left behind; the connection is not reused in it.
  if (!outcome.ok()) (void)ExecOn(conn, "ROLLBACK", {});
  Release(conn);
  return outcome;
}

Result<int64_t> PgPool::Copy(const std::string& copy_sql, std::string_view data) {
  Result<PGconn*> acquired = Acquire();
  if (!acquired.ok()) return Error{acquired.error()};
  PGconn* conn = *acquired;
  PGresult* start = PQexec(conn, copy_sql.c_str());
  if (PQresultStatus(start) != PGRES_COPY_IN) {
    std::string message = Trimmed(PQresultErrorMessage(start));
    PQclear(start);
    Release(conn);
    return Error{message};
  }
  PQclear(start);
  std::string error;
  // libpq takes at most INT_MAX bytes per call.
  constexpr size_t kChunk = size_t{1} << 30;
  // 2.5 GiB goes out as pieces of 1, 1 and 0.5 GiB. Cuts may fall inside a row, because COPY data
  // is one continuous stream.
  for (size_t at = 0; at < data.size() && error.empty(); at += kChunk) {
    const size_t n = std::min(kChunk, data.size() - at);
    if (PQputCopyData(conn, data.data() + at, static_cast<int>(n)) != 1) {
      error = Trimmed(PQerrorMessage(conn));
    }
  }
  // A non-null message makes the server fail the COPY, so the rows already sent are not stored.
  if (PQputCopyEnd(conn, error.empty() ? nullptr : error.c_str()) != 1 && error.empty()) {
    error = Trimmed(PQerrorMessage(conn));
  }
  int64_t rows = 0;
  // Results are read until null; otherwise the connection would still count as busy and `Release`
  // would close it.
  while (PGresult* result = PQgetResult(conn)) {
    if (PQresultStatus(result) != PGRES_COMMAND_OK) {
      if (error.empty()) error = Trimmed(PQresultErrorMessage(result));
    } else {
      rows = std::strtoll(PQcmdTuples(result), nullptr, 10);
    }
    PQclear(result);
  }
  Release(conn);
  if (!error.empty()) return Error{error};
  return rows;
}

}  // namespace veloria::output
