#ifndef INTERNAL_INFRA_SETUP_MIGRATE_H_
#define INTERNAL_INFRA_SETUP_MIGRATE_H_

#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/infra/postgres/conn.h"

namespace setup {

// One step of the database schema: db/migrations/NNNN_name.sql. Its SQL
// holds no transaction control of its own (the runner wraps it in one) and
// is safe to run on a database that already has what it makes, since
// db/schema.sql, the migrations joined, may have been applied by hand.
struct Migration {
  int version;  // NNNN, counting from 1 without gaps
  std::string_view name;
  std::string_view sql;
};

// The migrations of db/migrations as this binary was built with them, in
// order of version.
std::span<const Migration> BuiltInMigrations();

// "0001_telegrams": the migration's file name without ".sql".
std::string MigrationLabel(const Migration& m);

// What ApplyMigrations did, each list in order of version.
struct MigrationReport {
  std::vector<const Migration*> applied;
  std::vector<const Migration*> already;
  // Versions the database records that `migrations` does not hold: it was
  // set up by a newer build.
  std::vector<int> unknown;
};

// The table that records each applied migration.
inline constexpr char kMigrationsTable[] = "aviation.schema_migrations";

// Brings the database of `conn` up to the last of `migrations`: creates the
// schema aviation and aviation.schema_migrations (version, name,
// applied_at) when missing, then runs every migration whose version is not
// recorded there, in order, each in a transaction of its own that also
// records it. The whole run holds a session advisory lock, so two set-ups
// at once apply each migration once. A migration that fails is rolled back
// whole and ends the run: those before it stay applied. Errors: the
// server's (kDatabase, or as postgres::Conn marks them), wrapped "failed to
// apply migration NNNN_name" for a migration's own failure and "failed to
// read applied migrations" before any. `conn` is borrowed, used by this
// thread only, and left outside any transaction.
core::Result<MigrationReport> ApplyMigrations(
    postgres::Conn& conn, std::span<const Migration> migrations,
    std::stop_token stop = {});

}  // namespace setup

#endif  // INTERNAL_INFRA_SETUP_MIGRATE_H_
