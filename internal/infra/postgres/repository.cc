#include "internal/infra/postgres/repository.h"

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string>

#include "internal/infra/postgres/binary_row.h"

namespace postgres {
namespace {

constexpr std::string_view kSchema = "aviation";
constexpr std::string_view kTable = "telegrams";
// The single-row insert leaves body_data's type to the column (json, jsonb
// or text all take the JSON text as it is), so it goes untyped, in text
// format; the other parameters are typed as the columns.
constexpr std::array<Oid, mapper::kTelegramColumnCount> kParamTypes = [] {
  std::array<Oid, mapper::kTelegramColumnCount> types = kTelegramColumnTypes;
  types[kBodyDataColumn] = kUnknownOid;
  return types;
}();
constexpr Statement kInsertStatement = {
    .name = "insert_telegram",
    .sql = kInsertTelegramSQL,
    .param_types = kParamTypes,
};

// Tells a redelivery (the stored row holds the same raw telegram) from a
// different telegram under an identifier already used: one row or none.
constexpr std::string_view kSameContentSQL =
    "SELECT 1 FROM aviation.telegrams WHERE uuid = $1 AND content = $2";
constexpr std::array<Oid, 2> kSameContentTypes = {kUuidOid, kTextOid};
constexpr Statement kSameContentStatement = {
    .name = "telegram_same_content",
    .sql = kSameContentSQL,
    .param_types = kSameContentTypes,
};

// One row's parameters for the single-row insert: the binary column values
// with body_data as JSON text. Texts are borrowed from the row, which must
// outlive the parameters.
class EncodedRow {
 public:
  core::Status Encode(const mapper::TelegramRow& row) {
    if (core::Status s = binary_.Encode(row); !s) return s;
    std::copy(binary_.values().begin(), binary_.values().end(),
              params_.begin());
    params_[kBodyDataColumn] =
        row.body_data ? Param{row.body_data->c_str(),
                              static_cast<int>(row.body_data->size()),
                              /*text=*/true}
                      : Param{};
    return core::Ok();
  }

  std::span<const Param> params() const { return params_; }
  const BinaryRow& binary() const { return binary_; }

 private:
  BinaryRow binary_;
  std::array<Param, mapper::kTelegramColumnCount> params_;
};

// A telegram under an identifier that another telegram's row holds: the
// permanent failure every delivery of it would meet.
core::Error SameContentRefused(logging::Logger& logger,
                               const domain::ParsedMessage& msg) {
  logger.Warn("Identifier already stored with other content",
              {logging::Field::String("msg_id", msg.Uuid)});
  return core::Error(core::Code::kAlreadyExists,
                     "identifier already stored with other content")
      .Mark(core::Failure::kPermanent);
}

// After an insert that touched no row: success for a redelivery, else the
// permanent failure of a telegram whose identifier another one holds.
core::Status CheckSameContent(DB& pool, logging::Logger& logger,
                              std::stop_token stop, const EncodedRow& encoded,
                              const domain::ParsedMessage& msg) {
  const std::span<const Param> row = encoded.params();
  const std::array<Param, 2> params = {row[0], row[9]};
  int64_t same = 0;
  if (core::Status st = pool.Exec(stop, kSameContentStatement, params, &same);
      !st) {
    return st;
  }
  if (same > 0) return core::Ok();
  return SameContentRefused(logger, msg);
}

}  // namespace

Repository::Repository(DB& pool, logging::Logger& logger)
    : pool_(pool), logger_(logger) {}

core::Status Repository::InsertOne(std::stop_token stop,
                                   const domain::ParsedMessage& msg) {
  core::Result<mapper::TelegramRow> row = mapper_.ToDBRow(msg);
  if (!row) {
    return std::move(row.error()).Wrap("failed to map message to DB row");
  }
  EncodedRow encoded;
  int64_t inserted = 0;
  core::Status st = encoded.Encode(*row);
  if (st) st = pool_.Exec(stop, kInsertStatement, encoded.params(), &inserted);
  if (st && inserted == 0) {
    st = CheckSameContent(pool_, logger_, stop, encoded, msg);
    if (st && skipped_) skipped_();
  }
  if (!st) return std::move(st.error()).Wrap("failed to insert message");
  Inserted(*row, msg);
  return core::Ok();
}

void Repository::Inserted(const mapper::TelegramRow& row,
                          const domain::ParsedMessage& msg) const {
  // The published record keeps what the row could not hold (NUL as \u0000,
  // while the row has U+FFFD); say so once for the telegram.
  if (row.replaced_bytes) {
    logger_.Warn("Stored text replaced invalid bytes",
                 {logging::Field::String("msg_id", msg.Uuid)});
  }
  logger_.Debug("Inserted message",
                {logging::Field::String("uuid", msg.Uuid),
                 logging::Field::String("message_id", msg.MessageID)});
}

struct Repository::PipelinedInsert::State {
  const Repository* repository;
  const domain::ParsedMessage* msg;
  mapper::TelegramRow row;
  EncodedRow encoded;
  std::array<Param, 2> same{};
  std::array<PipelineStep, 2> steps{};
};

Repository::PipelinedInsert::PipelinedInsert(std::unique_ptr<State> s)
    : s_(std::move(s)) {}
Repository::PipelinedInsert::PipelinedInsert(PipelinedInsert&&) noexcept =
    default;
Repository::PipelinedInsert::~PipelinedInsert() = default;

std::span<const PipelineStep> Repository::PipelinedInsert::steps() const {
  return s_->steps;
}

core::Status Repository::PipelinedInsert::Take(
    std::span<const ResultHandle> results) const {
  if (results.size() != 2 || !results[0] || !results[1]) {
    return core::Error(core::Code::kDatabase, "no result of the insert");
  }
  int64_t inserted = 0;
  const std::string_view tuples = PQcmdTuples(results[0].get());
  std::from_chars(tuples.data(), tuples.data() + tuples.size(), inserted);
  const Repository& r = *s_->repository;
  if (inserted == 0) {
    if (PQntuples(results[1].get()) == 0) {
      return SameContentRefused(r.logger_, *s_->msg);
    }
    if (r.skipped_) r.skipped_();
  }
  r.Inserted(s_->row, *s_->msg);
  return core::Ok();
}

core::Result<Repository::PipelinedInsert> Repository::Pipelined(
    const domain::ParsedMessage& msg) {
  auto s = std::make_unique<PipelinedInsert::State>();
  s->repository = this;
  s->msg = &msg;
  core::Result<mapper::TelegramRow> row = mapper_.ToDBRow(msg);
  if (!row) {
    return std::move(row.error()).Wrap("failed to map message to DB row");
  }
  s->row = std::move(*row);
  if (core::Status st = s->encoded.Encode(s->row); !st) return st.error();
  const std::span<const Param> params = s->encoded.params();
  s->same = {params[0], params[9]};
  s->steps[0] = PipelineStep::Prepared(kInsertStatement, params);
  s->steps[1] = PipelineStep::Prepared(kSameContentStatement, s->same);
  return PipelinedInsert(std::move(s));
}

core::Status Repository::InsertBatch(
    std::stop_token stop, std::span<const domain::ParsedMessage> msgs) {
  if (msgs.empty()) return core::Ok();

  core::Result<std::vector<mapper::TelegramRow>> mapped =
      ToDBRows(mapper_, msgs);
  if (!mapped) return std::move(mapped).error();
  const std::vector<mapper::TelegramRow>& rows = *mapped;

  std::string data;
  AppendCopyHeader(data);
  BinaryRow encoded;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (core::Status s = encoded.Encode(rows[i]); !s) {
      return std::move(s.error())
          .Wrap(fmt::format("message {}", i))
          .Wrap("failed to batch insert messages");
    }
    encoded.AppendCopyTuple(data);
  }
  AppendCopyTrailer(data);

  core::Result<int64_t> copied =
      pool_.CopyFrom(stop, kSchema, kTable, kTelegramColumns, data);
  if (!copied) {
    return std::move(copied.error()).Wrap("failed to batch insert messages");
  }
  logger_.Info(
      "Batch inserted messages",
      {logging::Field::Int("count", *copied),
       logging::Field::Int("attempted", static_cast<int64_t>(msgs.size()))});
  return core::Ok();
}

std::unique_ptr<Repository> ProvideRepository(DB& pool,
                                              logging::Logger& logger) {
  return std::make_unique<Repository>(pool, logger);
}

}  // namespace postgres
