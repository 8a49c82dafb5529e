/*
 * Turns telegram rows into PostgreSQL's binary format. A row is first encoded into one value per
 * column, and these values then go either into a COPY stream as a tuple or into one array per
 * column. The values only point at their bytes, in the encoder or in the row, while the stream and
 * the arrays hold copies. A COPY stream needs the header first, then the tuples, then the trailer.
 */
#include "internal/infra/postgres/binary_row.h"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <cstdint>
#include <cstring>

namespace postgres {
namespace {

// The first byte of jsonb's binary form: its format version.
constexpr char kJsonbVersion = 1;
// Seconds from the Unix epoch to PostgreSQL's, 2000-01-01T00:00:00Z.
constexpr int64_t kPgEpochUnixSeconds = 946684800;
// The length is given because the signature ends in a NUL byte, which a view made from the bare
// literal would lose.
constexpr std::string_view kCopySignature{"PGCOPY\n\xff\r\n\0", 11};
// ndim, has-null flag, element type, then length and lower bound of the
// one dimension.
constexpr size_t kArrayHeaderSize = 5 * 4;

// Fills from the last byte backwards, lowest bits first: 258 in 2 bytes becomes 01 02. Higher bits
// that do not fit are dropped.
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
  // One second and 1500 ns past the 2000 epoch gives 1 * 1000000 + 1500 / 1000 = 1000001. Both
  // steps are checked, because a wrapped product or sum would store a wrong time silently.
  if (__builtin_mul_overflow(t.UnixSeconds() - kPgEpochUnixSeconds,
                             int64_t{1000000}, &micros) ||
      __builtin_add_overflow(micros, t.Nanos() / 1000, &micros)) {
    return core::Errorf(core::Code::kInvalidArgument,
                        "timestamp out of range: {} s", t.UnixSeconds());
  }
  PutBigEndian(out, static_cast<uint64_t>(micros), 8);
  return core::Ok();
}

}  // namespace

// The values point into this object and into the row, so they change with the next Encode, and a
// copied BinaryRow would still point at the original's buffers. After an error the values are a
// mix of the new row and older content.
core::Status BinaryRow::Encode(const mapper::TelegramRow& row) {
  std::memcpy(uuid_, row.uuid.data(), sizeof uuid_);
  values_[0] = {uuid_, sizeof uuid_};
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
    // An empty text still has a non-null pointer, so it is sent with length 0 and not as NULL.
    values_[1 + i] = {texts[i]->data(), static_cast<int>(texts[i]->size())};
  }
  if (row.body_data) {
    // The version byte goes before the JSON text, so 7 bytes of JSON make a value of 8.
    jsonb_.assign(1, kJsonbVersion);
    jsonb_ += *row.body_data;
    values_[10] = {jsonb_.data(), static_cast<int>(jsonb_.size())};
  } else {
    values_[10] = {};
  }
  const core::Instant* times[] = {&row.received_at, &row.parsed_at,
                                  &row.dispatched_at};
  for (int i = 0; i < 3; ++i) {
    if (core::Status s = EncodeTimestamp(*times[i], times_[i]); !s) return s;
    values_[11 + i] = {times_[i], 8};
  }
  need_dispatch_ = row.need_dispatch ? 1 : 0;
  values_[14] = {&need_dispatch_, 1};
  return core::Ok();
}

// A tuple is the field count, here 15, then each field's length and bytes. NULL is length -1 with
// no bytes after it, distinct from an empty value of length 0.
void BinaryRow::AppendCopyTuple(std::string& out) const {
  AppendInt16(out, static_cast<int16_t>(values_.size()));
  for (const Param& p : values_) {
    if (p.data == nullptr) {
      AppendInt32(out, -1);
    } else {
      AppendInt32(out, p.length);
      out.append(p.data, p.length);
    }
  }
}

core::Result<std::vector<mapper::TelegramRow>> ToDBRows(
    const mapper::TelegramMapper& mapper,
    std::span<const domain::ParsedMessage> msgs) {
  std::vector<mapper::TelegramRow> rows;
  rows.reserve(msgs.size());
  for (size_t i = 0; i < msgs.size(); ++i) {
    core::Result<mapper::TelegramRow> row = mapper.ToDBRow(msgs[i]);
    if (!row) {
      return std::move(row.error())
          .Wrap(fmt::format("failed to map message {} to DB row", i));
    }
    rows.push_back(std::move(*row));
  }
  return rows;
}

// Adds 19 bytes: the signature's 11 and two integers of 4.
void AppendCopyHeader(std::string& out) {
  out.append(kCopySignature);
  AppendInt32(out, 0);  // flags
  AppendInt32(out, 0);  // header extension length
}

// The trailer stands where a tuple's field count would, and -1 there ends the stream.
void AppendCopyTrailer(std::string& out) { AppendInt16(out, -1); }

// Leaves room for the header, whose element count and null flag are known only when value() fills
// it in.
BinaryArray::BinaryArray(Oid element_type)
    : element_type_(element_type), data_(kArrayHeaderSize, '\0') {}

void BinaryArray::Add(const Param& element) {
  if (element.data == nullptr) {
    has_null_ = true;
    AppendInt32(data_, -1);
  } else {
    AppendInt32(data_, element.length);
    data_.append(element.data, element.length);
  }
  ++count_;
}

// Writes the header over the reserved bytes and leaves the elements alone, so it may be called
// again after further Adds. Two uuids give 20 + 2 * (4 + 16) = 60 bytes.
Param BinaryArray::value() {
  char* h = data_.data();
  PutBigEndian(h, 1, 4);  // one dimension
  PutBigEndian(h + 4, has_null_ ? 1 : 0, 4);
  PutBigEndian(h + 8, element_type_, 4);
  PutBigEndian(h + 12, static_cast<uint32_t>(count_), 4);
  PutBigEndian(h + 16, 1, 4);  // lower bound
  return {data_.data(), static_cast<int>(data_.size())};
}

// These are the fixed ids of PostgreSQL's built-in array types. An element type not listed gives
// 0, which as a parameter type leaves the server to infer it.
Oid ArrayTypeOf(Oid element_type) {
  switch (element_type) {
    case kBoolOid:
      return 1000;
    case kTextOid:
      return 1009;
    case kTimestamptzOid:
      return 1185;
    case kUuidOid:
      return 2951;
    case kJsonbOid:
      return 3807;
    default:
      return 0;
  }
}

}  // namespace postgres
