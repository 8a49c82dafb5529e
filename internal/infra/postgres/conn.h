#ifndef INTERNAL_INFRA_POSTGRES_CONN_H_
#define INTERNAL_INFRA_POSTGRES_CONN_H_

#include <chrono>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/unique_fd.h"
#include "internal/infra/postgres/conninfo.h"

// libpq's opaque handles and its type of object ids, declared as libpq-fe.h
// declares them, so that this header needs no libpq include.
typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;
typedef struct pg_cancel PGcancel;
typedef unsigned int Oid;

namespace postgres {

using Clock = std::chrono::steady_clock;

// A statement that a connection prepares under `name` the first time it
// runs it. `param_types` holds one type OID per parameter.
struct Statement {
  std::string_view name;
  std::string_view sql;
  std::span<const Oid> param_types;
};

// One parameter value, in PostgreSQL's binary format unless `text`; `data`
// null for SQL NULL. A text-format value must end with a NUL byte after
// `length` bytes and hold none before it.
struct Param {
  const char* data = nullptr;
  int length = 0;
  bool text = false;
};

// Type OIDs of the built-in types this service sends. kUnknownOid leaves
// a parameter's type to the server, which takes it from the statement.
inline constexpr Oid kUnknownOid = 0;
inline constexpr Oid kBoolOid = 16;
inline constexpr Oid kTextOid = 25;
inline constexpr Oid kTimestamptzOid = 1184;
inline constexpr Oid kUuidOid = 2950;
inline constexpr Oid kJsonbOid = 3802;

struct PGconnDeleter {
  void operator()(PGconn* c) const;  // PQfinish
};
struct PGcancelDeleter {
  void operator()(PGcancel* c) const;  // PQfreeCancel
};
struct PGresultDeleter {
  void operator()(PGresult* r) const;  // PQclear
};
using ResultHandle = std::unique_ptr<PGresult, PGresultDeleter>;

// One statement of a pipeline: a prepared statement with its binary
// parameters, or, when `stmt` is null, `sql` alone (a single statement
// without parameters).
struct PipelineStep {
  const Statement* stmt = nullptr;
  std::span<const Param> params;
  std::string_view sql;
  int result_format = 0;  // of the result: 0 text, 1 binary

  static PipelineStep Prepared(const Statement& stmt,
                               std::span<const Param> params,
                               int result_format = 0) {
    PipelineStep step;
    step.stmt = &stmt;
    step.params = params;
    step.result_format = result_format;
    return step;
  }
  static PipelineStep Sql(std::string_view sql) {
    PipelineStep step;
    step.sql = sql;
    return step;
  }
};

// One libpq connection, used by one thread at a time. Every call waits on
// the socket with poll(2) and honours `stop`: a caller that asks to stop
// while connecting gives up at once; a statement in flight is cancelled on
// the server, and the call then returns the server's "canceling statement"
// error (code kCancelled). Messages of libpq and the server pass through the
// connection's Redactor. A connection that failed at the protocol level is
// Broken() and must be discarded.
class Conn {
 public:
  // Connects with libpq's non-blocking connect. The client encoding is
  // always UTF8, whatever the connection string says, so that the server
  // converts texts into the database's encoding or refuses those it cannot
  // hold. Errors: kUnavailable with
  // libpq's message, kTimeout past `info.connect_timeout` (when set),
  // kCancelled when `stop` fires.
  static core::Result<std::unique_ptr<Conn>> Open(const ConnInfo& info,
                                                  std::stop_token stop);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // One round trip to the server (an empty query).
  core::Status Ping(std::stop_token stop);

  // Runs `stmt` with binary parameters, preparing it first on this
  // connection if it was not yet. Sets `*affected`, when given, to the
  // number of rows the statement touched. Errors: kDatabase (or
  // kAlreadyExists, kCancelled, kUnavailable by SQLSTATE) with the server's
  // message, marked by FailureOfSqlState; connection failures are marked
  // transient.
  core::Status ExecPrepared(std::stop_token stop, const Statement& stmt,
                            std::span<const Param> params,
                            int64_t* affected = nullptr);

  // Runs `stmt` as ExecPrepared does and returns the statement's result,
  // its rows in binary format; never null on success.
  core::Result<ResultHandle> QueryPrepared(std::stop_token stop,
                                           const Statement& stmt,
                                           std::span<const Param> params);

  // Runs `sql`, one or more statements without parameters, in one round
  // trip of the simple query protocol (so "BEGIN" or "COMMIT" can lead or
  // end it). Errors as for ExecPrepared; the first failing statement wins.
  core::Status Exec(std::stop_token stop, std::string_view sql);

  // Sends every step at once in libpq's pipeline mode, preparing the
  // statements not yet prepared on this connection on the way, and reads
  // their results: one round trip for all. Returns one result per step, in
  // order. Errors as for ExecPrepared: the first failing step's; the server
  // skips the steps after it, and a transaction the steps began or were in
  // is left failed, for the caller to roll back. `*failed_step`, when
  // given, is set to the index of the failing step (steps.size() when the
  // connection failed).
  core::Result<std::vector<ResultHandle>> Pipeline(
      std::stop_token stop, std::span<const PipelineStep> steps,
      size_t* failed_step = nullptr);

  // Runs `copy_sql` (a COPY ... FROM STDIN) and streams `data` to it.
  // Returns the number of rows the server reports as copied.
  core::Result<int64_t> CopyFrom(std::stop_token stop,
                                 std::string_view copy_sql,
                                 std::string_view data);

  // True when the connection must not be used again.
  bool Broken() const;

  Clock::time_point created_at() const { return created_at_; }
  Clock::time_point last_used() const { return last_used_; }
  void set_last_used(Clock::time_point t) { last_used_ = t; }

 private:
  class Op;
  using ResultPtr = ResultHandle;

  Conn(std::unique_ptr<PGconn, PGconnDeleter> pg, core::UniqueFd stop_fd,
       const Redactor& redactor);

  core::Error ConnError(std::string_view step);
  core::Error ResultError(const PGresult* res);
  core::Status Flush(Op& op);
  // The next result of the running command, or nullptr when it is done.
  core::Result<ResultPtr> NextResult(Op& op);
  // Prepares `stmt` when needed and sends it, asking for results in
  // `result_format` (0 text, 1 binary).
  core::Status SendPrepared(Op& op, const Statement& stmt,
                            std::span<const Param> params, int result_format);
  // Reads every result of the running command; the first failure wins.
  core::Status Drain(Op& op, ResultPtr* last_ok = nullptr);

  std::unique_ptr<PGconn, PGconnDeleter> pg_;
  std::unique_ptr<PGcancel, PGcancelDeleter> cancel_;
  core::UniqueFd stop_fd_;  // eventfd written when the caller asks to stop
  const Redactor& redactor_;
  std::unordered_set<std::string> prepared_;
  bool broken_ = false;
  Clock::time_point created_at_ = Clock::now();
  Clock::time_point last_used_ = created_at_;
};

}  // namespace postgres

#endif  // INTERNAL_INFRA_POSTGRES_CONN_H_
