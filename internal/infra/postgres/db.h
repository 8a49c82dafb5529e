#ifndef INTERNAL_INFRA_POSTGRES_DB_H_
#define INTERNAL_INFRA_POSTGRES_DB_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/core/error.h"
#include "internal/infra/config/config.h"
#include "internal/infra/postgres/conn.h"
#include "internal/infra/postgres/conninfo.h"

namespace postgres {

// The pool's sizes and time limits.
struct PoolOptions {
  int32_t max_conns = 10;
  // Kept open at all times; above max_conns it keeps max_conns open.
  int32_t min_conns = 2;
  std::chrono::seconds max_conn_lifetime{3600};
  std::chrono::seconds max_conn_idle_time{1800};
  std::chrono::seconds health_check_period{60};
};

// A pool of PostgreSQL connections to one database. It hands each caller a
// connection of its own and makes callers wait while all max_conns are
// busy. A background thread opens the min_conns connections right after
// creation and keeps them open; it also closes connections older than
// max_conn_lifetime or idle longer than max_conn_idle_time (never going
// below min_conns), and pings idle ones. A connection idle for more than a
// second is pinged before it is handed out; a broken one is discarded and
// replaced. Safe for use from any number of threads. Every Lease must be
// gone before the pool is destroyed.
class DB {
 public:
  // A borrowed connection, given back to the pool when the lease ends.
  class Lease {
   public:
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Conn* operator->() const { return conn_.get(); }
    Conn& operator*() const { return *conn_; }

   private:
    friend class DB;
    Lease(DB* db, std::unique_ptr<Conn> conn)
        : db_(db), conn_(std::move(conn)) {}
    DB* db_;
    std::unique_ptr<Conn> conn_;
  };

  struct Stats {
    int total = 0;  // open or being opened
    int idle = 0;
  };

  // Checks the options and starts the background thread; opens no
  // connection itself. Errors (kInvalidArgument): "max_conns must be at
  // least 1, got %d", "min_conns must not be negative, got %d".
  static core::Result<std::unique_ptr<DB>> Create(ConnInfo info,
                                                  PoolOptions options);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // A ready connection: an idle one, or a new one while fewer than
  // max_conns exist, else the next one given back. Errors: kCancelled when
  // `stop` fires while waiting, or the connect error.
  core::Result<Lease> Acquire(std::stop_token stop);

  // Borrows a connection and makes one round trip to the server.
  core::Status Ping(std::stop_token stop);
  // Borrows a connection and runs `stmt`; see Conn::ExecPrepared. Errors
  // are marked with their kind of failure (see FailureOfSqlState); a
  // missing or broken connection and a connect time-out are transient.
  core::Status Exec(std::stop_token stop, const Statement& stmt,
                    std::span<const Param> params, int64_t* affected = nullptr);
  // Borrows a connection and copies `data`, a complete binary COPY stream
  // (header, tuples, trailer), into schema.table (columns), all three given
  // unquoted and quoted here as identifiers. Returns the rows copied.
  core::Result<int64_t> CopyFrom(std::stop_token stop, std::string_view schema,
                                 std::string_view table,
                                 std::span<const std::string_view> columns,
                                 std::string_view data);

  Stats stats() const;
  const PoolOptions& options() const { return options_; }

 private:
  DB(ConnInfo info, PoolOptions options);

  void Release(std::unique_ptr<Conn> conn);
  // Closes `conn` and frees its place.
  void Destroy(std::unique_ptr<Conn> conn);
  bool Expired(const Conn& conn, Clock::time_point now) const;
  void Upkeep(std::stop_token stop);
  // Opens connections until min_conns exist; false when a connect failed.
  bool TopUp(std::stop_token stop);
  void HealthCheck(std::stop_token stop);

  const ConnInfo info_;
  const PoolOptions options_;
  const int32_t keep_open_;  // min(min_conns, max_conns)

  mutable std::mutex mu_;
  std::condition_variable_any available_;  // an idle conn or a free place
  std::condition_variable_any upkeep_wake_;
  std::vector<std::unique_ptr<Conn>> idle_;  // most recently used last
  int total_ = 0;
  bool top_up_ = false;

  std::jthread upkeep_;  // last: stopped and joined first
};

// The dependency name that transient database failures carry.
inline constexpr std::string_view kPostgresDependency = "postgres";

// What a statement's SQLSTATE means for the telegram it was about:
// transient for a server that is unreachable, overloaded or going away
// (classes 08 and 53, 57P01-57P03), a statement time-out (57014), a
// serialization failure or deadlock (40001, 40P01), and for the errors that
// every telegram would get: a read-only transaction (25006), an undefined
// table or column (42P01, 42703), an insufficient privilege (42501), an
// unknown database (3D000) and a refused authorization (class 28). A
// transient error that only one telegram gets (a trigger raising 40001 for
// one row) looks the same; the consumer tells the two apart with a canary
// (see canary.h). About the telegram for everything else, in particular
// data errors (22) and constraint violations (23).
core::Failure FailureOfSqlState(std::string_view state);

// `err` of the pool or of a connection, marked transient (dependency
// "postgres") when nothing marked it yet and it says the database cannot
// be reached (kUnavailable: no connection, a broken one; kTimeout: a
// connect time-out): the database failing as a whole.
core::Error Classified(core::Error err);

// Builds the service's pool from postgres.url, postgres.max_conns and
// postgres.min_conns, with connections replaced after one hour and closed
// after 30 minutes idle, then pings the database. pool_* parameters in the
// connection string are removed and never override these settings.
// Errors: "failed to parse postgres URL: %w", "failed to create connection
// pool: %w", "failed to ping database: %w"; none shows the password.
core::Result<std::unique_ptr<DB>> ProvideDB(const config::Config& cfg);

}  // namespace postgres

#endif  // INTERNAL_INFRA_POSTGRES_DB_H_
