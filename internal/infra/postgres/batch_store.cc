/*
 * Writes batches of telegrams to the database and reports, for each record, whether it was
 * inserted or already there. Records are mapped to rows and encoded in binary, then sent either as
 * one array per column or through a COPY into a staging table. Both ways end in an INSERT that
 * skips known uuids and returns those it inserted, from which the outcomes are worked out. The
 * pipelined variant prepares the array statement but leaves sending it to the caller, who hands
 * the result back.
 */
#include "internal/infra/postgres/batch_store.h"

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "internal/infra/postgres/binary_row.h"

namespace postgres {
namespace {

constexpr int kColumns = mapper::kTelegramColumnCount;

// The statements and the encoded values share the column order of kTelegramColumns. Values are
// matched by position alone, so a column moved in one place only would land in the wrong field.
std::string ColumnList() {
  std::string out;
  for (std::string_view c : kTelegramColumns) {
    if (!out.empty()) out += ", ";
    out += c;
  }
  return out;
}

// With 15 columns the call reads unnest($1, $2, ..., $15), and the n-th elements of all arrays
// form row n. RETURNING yields only rows really inserted, not those skipped by the conflict
// clause, and Outcomes depends on that.
const std::string& UnnestSQL() {
  static const std::string sql = [] {
    std::string s = "INSERT INTO aviation.telegrams (" + ColumnList() +
                    ") SELECT * FROM unnest(";
    for (int i = 0; i < kColumns; ++i) {
      if (i > 0) s += ", ";
      s += fmt::format("${}", i + 1);
    }
    return s + ") ON CONFLICT (uuid) DO NOTHING RETURNING uuid";
  }();
  return sql;
}

// Entry i is the type of parameter $i+1: the array type of column i, not the column's own type.
const std::array<Oid, kColumns>& UnnestTypes() {
  static const std::array<Oid, kColumns> types = [] {
    std::array<Oid, kColumns> t{};
    for (int i = 0; i < kColumns; ++i) {
      t[i] = ArrayTypeOf(kTelegramColumnTypes[i]);
    }
    return t;
  }();
  return types;
}

// The staging table lives as long as the session and is emptied by every
// commit; creating it "if not exists" in each transaction keeps no state
// about connections here. The notice that it exists is suppressed for
// this transaction only.
const std::string& CopyBeginSQL() {
  static const std::string sql =
      "BEGIN; SET LOCAL client_min_messages = warning; "
      "CREATE TEMP TABLE IF NOT EXISTS telegram_batch ("
      "uuid uuid, message_id text, date_time text, priority_indicator text, "
      "primary_address text, secondary_addresses text, originator text, "
      "originator_date_time text, category text, content text, "
      "body_data jsonb, received_at timestamptz, parsed_at timestamptz, "
      "dispatched_at timestamptz, need_dispatch boolean"
      ") ON COMMIT DELETE ROWS";
  return sql;
}

const std::string& CopySQL() {
  static const std::string sql = "COPY telegram_batch (" + ColumnList() +
                                 ") FROM STDIN WITH (FORMAT binary)";
  return sql;
}

// The staging table has no unique key, so COPY accepts a uuid that comes twice; the conflict
// clause drops the repeat here.
const std::string& CopyInsertSQL() {
  static const std::string sql =
      "INSERT INTO aviation.telegrams (" + ColumnList() + ") SELECT " +
      ColumnList() +
      " FROM telegram_batch"
      " ON CONFLICT (uuid) DO NOTHING RETURNING uuid";
  return sql;
}

// The unnest statement's parameters: one array of each column's values.
// The arrays are kept in `arrays`, which must outlive the parameters.
core::Result<std::array<Param, kColumns>> UnnestParams(
    std::span<const mapper::TelegramRow> rows,
    std::vector<BinaryArray>& arrays) {
  arrays.clear();
  arrays.reserve(kColumns);
  for (Oid type : kTelegramColumnTypes) arrays.emplace_back(type);
  // One encoder serves all rows: Add copies the bytes, so the next Encode may overwrite them.
  BinaryRow encoded;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (core::Status s = encoded.Encode(rows[i]); !s) {
      return std::move(s.error()).Wrap(fmt::format("message {}", i));
    }
    for (int c = 0; c < kColumns; ++c) arrays[c].Add(encoded.values()[c]);
  }
  std::array<Param, kColumns> params;
  // Taken only after the last Add, since a growing array may move its bytes and leave an earlier
  // pointer dangling.
  for (int c = 0; c < kColumns; ++c) params[c] = arrays[c].value();
  return params;
}

// The text does not depend on the number of rows, so one statement name fits batches of any size.
Statement UnnestStatement() {
  return {.name = "store_telegram_batch",
          .sql = UnnestSQL(),
          .param_types = UnnestTypes()};
}

// Outcomes from the uuids the server returned for the rows it inserted.
core::Result<std::vector<StoreOutcome>> Outcomes(
    std::span<const mapper::TelegramRow> rows, const PGresult* res) {
  const int n = PQntuples(res);
  std::vector<core::UuidBytes> inserted(n);
  for (int i = 0; i < n; ++i) {
    // A uuid in binary form is 16 bytes; the check keeps the copy below from reading past a
    // shorter value.
    if (PQgetlength(res, i, 0) != 16) {
      return core::Error(core::Code::kDatabase, "unexpected uuid in result");
    }
    std::memcpy(inserted[i].data(), PQgetvalue(res, i, 0), 16);
  }
  // Sorted for the binary search below, so the order in which the server returns uuids does not
  // matter.
  std::sort(inserted.begin(), inserted.end());
  // One flag per returned uuid, so that each is credited to one record only. For records A, B, A
  // with only A returned, the first A claims it and is inserted, B is not found, and the second A
  // finds it claimed: inserted, duplicate, duplicate.
  std::vector<bool> claimed(n, false);
  std::vector<StoreOutcome> out;
  out.reserve(rows.size());
  for (const mapper::TelegramRow& row : rows) {
    auto it = std::lower_bound(inserted.begin(), inserted.end(), row.uuid);
    const size_t at = it - inserted.begin();
    // The end test must come first, as both the dereference and claimed[at] would be out of range
    // there.
    if (it != inserted.end() && *it == row.uuid && !claimed[at]) {
      claimed[at] = true;
      out.push_back(StoreOutcome::kInserted);
    } else {
      out.push_back(StoreOutcome::kDuplicate);
    }
  }
  return out;
}

}  // namespace

BatchStore::BatchStore(DB& pool, Options options)
    : pool_(pool), options_(options) {}

core::Result<std::vector<StoreOutcome>> BatchStore::Store(
    std::stop_token stop, std::span<const domain::ParsedMessage> msgs) {
  if (msgs.empty()) return std::vector<StoreOutcome>{};
  // Mapping comes before the connection is acquired, so a record that cannot be mapped neither
  // waits for the pool nor sends anything.
  core::Result<std::vector<mapper::TelegramRow>> mapped =
      ToDBRows(mapper_, msgs);
  if (!mapped) return std::move(mapped).error();
  const std::vector<mapper::TelegramRow>& rows = *mapped;

  core::Result<DB::Lease> lease = pool_.Acquire(stop);
  if (!lease) return std::move(lease.error()).Wrap("failed to store batch");
  core::Result<std::vector<StoreOutcome>> out =
      options_.method == BatchMethod::kUnnest ? StoreUnnest(stop, **lease, rows)
                                              : StoreCopy(stop, **lease, rows);
  if (!out) return std::move(out.error()).Wrap("failed to store batch");
  return out;
}

// Everything the prepared step needs, kept on the heap so that moving the PipelinedStore leaves
// the addresses unchanged. The params point into the bytes of the arrays, and the rows are kept
// for Take to match against the returned uuids.
struct BatchStore::PipelinedStore::State {
  std::vector<mapper::TelegramRow> rows;
  std::vector<BinaryArray> arrays;
  std::array<Param, kColumns> params{};
  Statement stmt;
  std::array<PipelineStep, 1> steps{};
};

BatchStore::PipelinedStore::PipelinedStore(std::unique_ptr<State> s)
    : s_(std::move(s)) {}
// Defaulted here because State is complete only in this file. A moved-from object has no State, so
// steps() and Take() must not be called on it.
BatchStore::PipelinedStore::PipelinedStore(PipelinedStore&&) noexcept = default;
BatchStore::PipelinedStore::~PipelinedStore() = default;

std::span<const PipelineStep> BatchStore::PipelinedStore::steps() const {
  return s_->steps;
}

core::Result<std::vector<StoreOutcome>> BatchStore::PipelinedStore::Take(
    std::span<const ResultHandle> results) const {
  // One step was handed out, so exactly one result is expected back, and it must not be null.
  if (results.size() != 1 || !results[0]) {
    return core::Error(core::Code::kDatabase, "no result of the batch");
  }
  return Outcomes(s_->rows, results[0].get());
}

core::Result<BatchStore::PipelinedStore> BatchStore::Pipelined(
    std::span<const domain::ParsedMessage> msgs) {
  auto s = std::make_unique<PipelinedStore::State>();
  core::Result<std::vector<mapper::TelegramRow>> mapped =
      ToDBRows(mapper_, msgs);
  if (!mapped) return std::move(mapped).error();
  s->rows = std::move(*mapped);
  core::Result<std::array<Param, kColumns>> params =
      UnnestParams(s->rows, s->arrays);
  if (!params) return std::move(params).error();
  s->params = *params;
  s->stmt = UnnestStatement();
  // Built from the members of State, not from locals, so that what the step refers to lives as
  // long as the PipelinedStore.
  s->steps[0] = PipelineStep::Prepared(s->stmt, s->params, 1);
  return PipelinedStore(std::move(s));
}

core::Result<std::vector<StoreOutcome>> BatchStore::StoreUnnest(
    std::stop_token stop, Conn& conn,
    std::span<const mapper::TelegramRow> rows) {
  // Holds the bytes the params point to, so it must stay alive until the query returns.
  std::vector<BinaryArray> arrays;
  core::Result<std::array<Param, kColumns>> params = UnnestParams(rows, arrays);
  if (!params) return std::move(params).error();
  core::Result<ResultHandle> res =
      conn.QueryPrepared(stop, UnnestStatement(), *params);
  if (!res) return res.error();
  return Outcomes(rows, res->get());
}

core::Result<std::vector<StoreOutcome>> BatchStore::StoreCopy(
    std::stop_token stop, Conn& conn,
    std::span<const mapper::TelegramRow> rows) {
  // The whole COPY stream is built in memory before BEGIN, so a row that cannot be encoded leaves
  // the connection untouched.
  std::string data;
  AppendCopyHeader(data);
  BinaryRow encoded;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (core::Status s = encoded.Encode(rows[i]); !s) {
      return std::move(s.error()).Wrap(fmt::format("message {}", i));
    }
    encoded.AppendCopyTuple(data);
  }
  AppendCopyTrailer(data);

  const Statement insert = {.name = "store_telegram_batch_staged",
                            .sql = CopyInsertSQL(),
                            .param_types = {}};
  // Gathers the steps so that a failure of any of them reaches the single check below. The order
  // is fixed: the staging table must exist before the COPY, and the insert must read it before
  // COMMIT empties it.
  auto run = [&]() -> core::Result<ResultHandle> {
    if (core::Status s = conn.Exec(stop, CopyBeginSQL()); !s) return s.error();
    if (core::Result<int64_t> n = conn.CopyFrom(stop, CopySQL(), data); !n) {
      return n.error();
    }
    core::Result<ResultHandle> res = conn.QueryPrepared(stop, insert, {});
    if (!res) return res;
    // The inserted uuids are returned only once the commit succeeds, so no record is reported as
    // inserted when the commit fails.
    if (core::Status s = conn.Exec(stop, "COMMIT"); !s) return s.error();
    return res;
  };
  core::Result<ResultHandle> res = run();
  if (!res) {
    // The pool does not take back a connection left inside a transaction;
    // ending it here keeps the connection.
    if (conn.Broken()) {
      [[maybe_unused]] core::Status rolled_back = conn.Exec(stop, "ROLLBACK");
    }
    return res.error();
  }
  return Outcomes(rows, res->get());
}

}  // namespace postgres
