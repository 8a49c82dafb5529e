#include "internal/infra/postgres/canary.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "internal/infra/postgres/binary_row.h"

namespace postgres {
namespace {

std::string_view TypeName(Oid type) {
  switch (type) {
    case kUuidOid:
      return "uuid";
    case kJsonbOid:
      return "jsonb";
    case kTimestamptzOid:
      return "timestamptz";
    case kBoolOid:
      return "boolean";
    default:
      return "text";
  }
}

// One simple query, so that the server runs its statements as one implicit
// transaction: it rolls that back by itself when a statement fails or is
// cancelled, and the ROLLBACK at the end undoes what statement triggers did
// on success. A ROLLBACK there warns that no transaction is in progress;
// client_min_messages keeps that warning, meant for no one, off the wire.
// The values are typed as the store sends them, body_data untyped as the
// single-row insert leaves it to the column.
std::string ProbeSQL(std::chrono::milliseconds statement_timeout) {
  std::string columns;
  std::string values;
  for (size_t i = 0; i < kTelegramColumns.size(); ++i) {
    if (i > 0) {
      columns += ", ";
      values += ", ";
    }
    columns += kTelegramColumns[i];
    values += "NULL";
    if (i != kBodyDataColumn) {
      values += "::";
      values += TypeName(kTelegramColumnTypes[i]);
    }
  }
  std::string sql = "SET LOCAL client_min_messages = error; ";
  if (statement_timeout.count() > 0) {
    sql += fmt::format("SET LOCAL statement_timeout = {}; ",
                       statement_timeout.count());
  }
  sql += fmt::format(
      "INSERT INTO aviation.telegrams ({}) SELECT {} WHERE false "
      "ON CONFLICT (uuid) DO NOTHING; ROLLBACK",
      columns, values);
  return sql;
}

// Failures of the pool or the connection are classified as everywhere
// else; a cancelled probe tells nothing about the telegram either.
core::Error Failed(core::Error err) {
  if (!err.marked() && err.Is(core::Code::kCancelled)) {
    err.Mark(core::Failure::kTransient, kPostgresDependency);
  }
  return Classified(std::move(err)).Wrap("database canary");
}

}  // namespace

TableCanary::TableCanary(DB& db, std::chrono::milliseconds statement_timeout)
    : db_(db), sql_(ProbeSQL(statement_timeout)) {}

core::Status TableCanary::Probe(std::stop_token stop) {
  core::Result<DB::Lease> lease = db_.Acquire(stop);
  if (!lease) return Failed(std::move(lease).error());
  if (core::Status st = (*lease)->Exec(stop, sql_); !st) {
    return Failed(std::move(st).error());
  }
  return core::Ok();
}

std::unique_ptr<TableCanary> ProvideTableCanary(DB& db) {
  return std::make_unique<TableCanary>(db);
}

}  // namespace postgres
