#ifndef INTERNAL_INFRA_POSTGRES_BINARY_ROW_H_
#define INTERNAL_INFRA_POSTGRES_BINARY_ROW_H_

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/mapper/telegram.h"
#include "internal/core/error.h"
#include "internal/infra/postgres/conn.h"

namespace postgres {

// The columns of aviation.telegrams in the order of mapper::TelegramRow,
// and each one's type.
inline constexpr std::array<std::string_view, mapper::kTelegramColumnCount>
    kTelegramColumns = {"uuid",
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
// The index of body_data among them.
inline constexpr size_t kBodyDataColumn = 10;
inline constexpr std::array<Oid, mapper::kTelegramColumnCount>
    kTelegramColumnTypes = {
        kUuidOid,  kTextOid,        kTextOid,        kTextOid,        kTextOid,
        kTextOid,  kTextOid,        kTextOid,        kTextOid,        kTextOid,
        kJsonbOid, kTimestamptzOid, kTimestamptzOid, kTimestamptzOid, kBoolOid};

// The rows of `msgs`, in order. Errors: "failed to map message %d to DB
// row: %w" for the first record that has no row.
core::Result<std::vector<mapper::TelegramRow>> ToDBRows(
    const mapper::TelegramMapper& mapper,
    std::span<const domain::ParsedMessage> msgs);

// One telegram row as the 15 column values in PostgreSQL's binary format.
// Texts are borrowed from the row given to Encode, which must outlive the
// values; one instance may encode any number of rows in turn.
class BinaryRow {
 public:
  // Errors (kInvalidArgument): "timestamp out of range: %d s" for an
  // instant that a timestamptz cannot hold.
  core::Status Encode(const mapper::TelegramRow& row);

  // The values of the row last encoded, in column order; SQL NULL has a
  // null `data`.
  std::span<const Param> values() const { return values_; }

  // Appends the row as one tuple of a binary COPY stream.
  void AppendCopyTuple(std::string& out) const;

 private:
  char uuid_[16];
  std::string jsonb_;
  char times_[3][8];
  char need_dispatch_ = 0;
  std::array<Param, mapper::kTelegramColumnCount> values_;
};

// The signature, flags and header extension that open a binary COPY
// stream, and the trailer that closes it.
void AppendCopyHeader(std::string& out);
void AppendCopyTrailer(std::string& out);

// Builds a one-dimensional array value in binary format, element by
// element.
class BinaryArray {
 public:
  explicit BinaryArray(Oid element_type);
  void Add(const Param& element);
  // The finished array; valid until the next Add.
  Param value();

 private:
  Oid element_type_;
  std::string data_;
  int count_ = 0;
  bool has_null_ = false;
};

// The array type of the element types this service sends.
Oid ArrayTypeOf(Oid element_type);

}  // namespace postgres

#endif  // INTERNAL_INFRA_POSTGRES_BINARY_ROW_H_
