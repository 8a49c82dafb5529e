#include "internal/infra/setup/migrate.h"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <set>
#include <utility>

namespace setup {
namespace {

// The key of the advisory lock a run holds: any constant no other part of
// the service locks.
constexpr char kLockKey[] = "7237001";

constexpr char kPrepare[] =
    "CREATE SCHEMA IF NOT EXISTS aviation; "
    "CREATE TABLE IF NOT EXISTS aviation.schema_migrations ("
    "version integer PRIMARY KEY, "
    "name text NOT NULL, "
    "applied_at timestamptz NOT NULL DEFAULT now())";

constexpr postgres::Statement kApplied = {
    .name = "setup_applied_migrations",
    .sql =
        "SELECT version::text FROM aviation.schema_migrations "
        "ORDER BY version",
    .param_types = {}};

// Releases the run's lock however the run ends.
class LockHeld {
 public:
  LockHeld(postgres::Conn& conn, std::stop_token stop)
      : conn_(conn), stop_(std::move(stop)) {}
  ~LockHeld() {
    if (conn_.Broken()) return;
    (void)conn_.Exec(stop_,
                     fmt::format("SELECT pg_advisory_unlock({})", kLockKey));
  }
  LockHeld(const LockHeld&) = delete;
  LockHeld& operator=(const LockHeld&) = delete;

 private:
  postgres::Conn& conn_;
  std::stop_token stop_;
};

}  // namespace

std::string MigrationLabel(const Migration& m) {
  return fmt::format("{:04}_{}", m.version, m.name);
}

core::Result<MigrationReport> ApplyMigrations(
    postgres::Conn& conn, std::span<const Migration> migrations,
    std::stop_token stop) {
  // The notices of statements that find their object there already ("...
  // already exists, skipping") would reach the terminal through libpq.
  if (core::Status s =
          conn.Exec(stop, fmt::format("SET client_min_messages = warning; "
                                      "SELECT pg_advisory_lock({})",
                                      kLockKey));
      !s) {
    return std::move(s).error().Wrap("failed to read applied migrations");
  }
  LockHeld lock(conn, stop);
  if (core::Status s = conn.Exec(stop, kPrepare); !s) {
    return std::move(s).error().Wrap("failed to read applied migrations");
  }
  core::Result<postgres::ResultHandle> res =
      conn.QueryPrepared(stop, kApplied, {});
  if (!res)
    return std::move(res).error().Wrap("failed to read applied migrations");
  std::set<int> recorded;
  for (int i = 0; i < PQntuples(res->get()); ++i) {
    recorded.insert(std::atoi(PQgetvalue(res->get(), i, 0)));
  }

  MigrationReport report;
  for (const Migration& m : migrations) {
    if (recorded.erase(m.version) > 0) {
      report.already.push_back(&m);
      continue;
    }
    // One round trip: the migration and its record commit together; a
    // failing statement skips the rest, COMMIT included, and leaves the
    // transaction aborted until the ROLLBACK below.
    const std::string sql = fmt::format(
        "BEGIN;\n{}\n;INSERT INTO aviation.schema_migrations (version, name) "
        "VALUES ({}, '{}');\nCOMMIT",
        m.sql, m.version, m.name);
    if (core::Status s = conn.Exec(stop, sql); !s) {
      // Broken() holds while the transaction stays open; the ROLLBACK is
      // what ends it, and on a lost connection it just fails.
      (void)conn.Exec(stop, "ROLLBACK");
      return std::move(s).error().Wrap("failed to apply migration " +
                                       MigrationLabel(m));
    }
    report.applied.push_back(&m);
  }
  report.unknown.assign(recorded.begin(), recorded.end());
  return report;
}

}  // namespace setup
