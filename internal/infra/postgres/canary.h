#ifndef INTERNAL_INFRA_POSTGRES_CANARY_H_
#define INTERNAL_INFRA_POSTGRES_CANARY_H_

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "internal/adapter/canary.h"
#include "internal/core/error.h"
#include "internal/infra/postgres/db.h"

namespace postgres {

// The database canary: asks whether a telegram's insert into
// aviation.telegrams would get through now, without writing a row. Probe
// borrows one connection of the pool and sends, in one round trip, an
// insert of the store's columns into zero rows (with the store's
// ON CONFLICT (uuid) clause), in a transaction that it then rolls back. The
// statement needs all that a telegram's insert needs: the table and its
// columns, the unique key on uuid, INSERT privilege and a writable
// transaction; statement triggers run and are undone with the rest.
//
// Ok when the statement ran. Errors are marked as every other database
// error is (see FailureOfSqlState), wrapped as "database canary: %w": a
// read-only database (25006), a missing table (42P01) or column (42703), a
// role without INSERT (42501) fail transient with dependency "postgres", as
// do a pool without a connection and a statement that ran past
// `statement_timeout` (57014); a `stop` that fires, while waiting for a
// connection or during the statement, gives kCancelled, marked transient as
// well (the canary could not tell). Whatever the outcome, the connection
// goes back to the pool outside any transaction: the server rolls back the
// statement's transaction itself when the statement fails or is cancelled.
//
// Holds no mutable state: any number of threads may probe at once. `db`
// must outlive the canary.
class TableCanary final : public adapter::Canary {
 public:
  // A probe taking longer than this is ended by the server.
  static constexpr std::chrono::milliseconds kDefaultStatementTimeout{5000};

  // `statement_timeout` bounds each probe on the server; zero sets no
  // bound of the canary's own.
  explicit TableCanary(DB& db, std::chrono::milliseconds statement_timeout =
                                   kDefaultStatementTimeout);

  core::Status Probe(std::stop_token stop) override;

 private:
  DB& db_;
  const std::string sql_;
};

// The canary of the table the store writes, over `db`, which must outlive
// it.
std::unique_ptr<TableCanary> ProvideTableCanary(DB& db);

}  // namespace postgres

#endif  // INTERNAL_INFRA_POSTGRES_CANARY_H_
