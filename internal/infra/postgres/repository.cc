#include "internal/infra/postgres/repository.h"

#include <array>
#include <cstring>
#include <string>

namespace postgres {
namespace {

constexpr std::string_view kSchema = "aviation";
constexpr std::string_view kTable = "telegrams";
constexpr std::array<std::string_view, mapper::kTelegramColumnCount> kColumns =
    {"uuid",
     "message_id",
     "date_time",
     "priority_indicator",
     "primary_address",
     "secondary_addresses",
     "originator",
     "originator_date_time",
     "category",
     "content",
     "body_data",
     "received_at",
     "parsed_at",
     "dispatched_at",
     "need_dispatch"};
constexpr std::array<Oid, mapper::kTelegramColumnCount> kParamTypes = {
    kUuidOid,    kTextOid,        kTextOid,        kTextOid,        kTextOid,
    kTextOid,    kTextOid,        kTextOid,        kTextOid,        kTextOid,
    kUnknownOid, kTimestamptzOid, kTimestamptzOid, kTimestamptzOid, kBoolOid};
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

// The first byte of jsonb's binary form: its format version.
constexpr char kJsonbVersion = 1;
// Seconds from the Unix epoch to PostgreSQL's, 2000-01-01T00:00:00Z.
constexpr int64_t kPgEpochUnixSeconds = 946684800;

void PutBigEndian(char* out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
}

void AppendInt16(std::string& out, int16_t v) {
  char b[2];
  PutBigEndian(b, static_cast<uint16_t>(v), 2);
  out.append(b, 2);
}

void AppendInt32(std::string& out, int32_t v) {
  char b[4];
  PutBigEndian(b, static_cast<uint32_t>(v), 4);
  out.append(b, 4);
}

// A timestamptz in binary form: microseconds since PostgreSQL's epoch, in
// UTC. The zone offset is not kept; the nanoseconds below a microsecond are
// dropped.
core::Status EncodeTimestamp(const core::Instant& t, char out[8]) {
  int64_t micros = 0;
  if (__builtin_mul_overflow(t.UnixSeconds() - kPgEpochUnixSeconds,
                             int64_t{1000000}, &micros) ||
      __builtin_add_overflow(micros, t.Nanos() / 1000, &micros)) {
    return core::Errorf(core::Code::kInvalidArgument,
                        "timestamp out of range: {} s", t.UnixSeconds());
  }
  PutBigEndian(out, static_cast<uint64_t>(micros), 8);
  return core::Ok();
}

// One row's parameters in binary form. Texts are borrowed from the row,
// which must outlive the parameters.
class EncodedRow {
 public:
  core::Status Encode(const mapper::TelegramRow& row) {
    std::memcpy(uuid_, row.uuid.data(), sizeof uuid_);
    params_[0] = {uuid_, sizeof uuid_};
    const std::string* texts[] = {&row.message_id,
                                  &row.date_time,
                                  &row.priority_indicator,
                                  &row.primary_address,
                                  &row.secondary_addresses,
                                  &row.originator,
                                  &row.originator_date_time,
                                  &row.category,
                                  &row.content};
    for (size_t i = 0; i < std::size(texts); ++i) {
      params_[1 + i] = {texts[i]->data(), static_cast<int>(texts[i]->size())};
    }
    if (row.body_data) {
      // The statement leaves body_data's type to the column (json, jsonb or
      // text all take the JSON text as it is), so it goes in text format.
      params_[10] = {row.body_data->c_str(),
                     static_cast<int>(row.body_data->size()), /*text=*/true};
      // COPY's binary rows are typed by the table: there it is jsonb.
      jsonb_.assign(1, kJsonbVersion);
      jsonb_ += *row.body_data;
    } else {
      params_[10] = {};
    }
    const core::Instant* times[] = {&row.received_at, &row.parsed_at,
                                    &row.dispatched_at};
    for (int i = 0; i < 3; ++i) {
      if (core::Status s = EncodeTimestamp(*times[i], times_[i]); !s) return s;
      params_[11 + i] = {times_[i], 8};
    }
    need_dispatch_ = row.need_dispatch ? 1 : 0;
    params_[14] = {&need_dispatch_, 1};
    return core::Ok();
  }

  std::span<const Param> params() const { return params_; }

  // Appends the row as one tuple of a binary COPY stream.
  void AppendTuple(std::string& out) const {
    AppendInt16(out, static_cast<int16_t>(params_.size()));
    for (size_t i = 0; i < params_.size(); ++i) {
      const Param& p =
          i == 10 && params_[i].data != nullptr
              ? Param{jsonb_.data(), static_cast<int>(jsonb_.size())}
              : params_[i];
      if (p.data == nullptr) {
        AppendInt32(out, -1);
      } else {
        AppendInt32(out, p.length);
        out.append(p.data, p.length);
      }
    }
  }

 private:
  char uuid_[16];
  std::string jsonb_;
  char times_[3][8];
  char need_dispatch_ = 0;
  std::array<Param, mapper::kTelegramColumnCount> params_;
};

constexpr std::string_view kCopySignature{"PGCOPY\n\xff\r\n\0", 11};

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
  logger.Warn("Identifier already stored with other content",
              {logging::Field::String("msg_id", msg.Uuid)});
  // Every delivery of this telegram would meet the same row.
  return core::Error(core::Code::kAlreadyExists,
                     "identifier already stored with other content")
      .Mark(core::Failure::kPermanent);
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
  // The published record keeps what the row could not hold (NUL as \u0000,
  // while the row has U+FFFD); say so once for the telegram.
  if (row->replaced_bytes) {
    logger_.Warn("Stored text replaced invalid bytes",
                 {logging::Field::String("msg_id", msg.Uuid)});
  }

  logger_.Debug("Inserted message",
                {logging::Field::String("uuid", msg.Uuid),
                 logging::Field::String("message_id", msg.MessageID)});
  return core::Ok();
}

core::Status Repository::InsertBatch(
    std::stop_token stop, std::span<const domain::ParsedMessage> msgs) {
  if (msgs.empty()) return core::Ok();

  std::vector<mapper::TelegramRow> rows;
  rows.reserve(msgs.size());
  for (size_t i = 0; i < msgs.size(); ++i) {
    core::Result<mapper::TelegramRow> row = mapper_.ToDBRow(msgs[i]);
    if (!row) {
      return std::move(row.error())
          .Wrap(fmt::format("failed to map message {} to DB row", i));
    }
    rows.push_back(std::move(*row));
  }

  std::string data(kCopySignature);
  AppendInt32(data, 0);  // flags
  AppendInt32(data, 0);  // header extension length
  EncodedRow encoded;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (core::Status s = encoded.Encode(rows[i]); !s) {
      return std::move(s.error())
          .Wrap(fmt::format("message {}", i))
          .Wrap("failed to batch insert messages");
    }
    encoded.AppendTuple(data);
  }
  AppendInt16(data, -1);

  core::Result<int64_t> copied =
      pool_.CopyFrom(stop, kSchema, kTable, kColumns, data);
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
