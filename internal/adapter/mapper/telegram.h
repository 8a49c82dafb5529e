#ifndef INTERNAL_ADAPTER_MAPPER_TELEGRAM_H_
#define INTERNAL_ADAPTER_MAPPER_TELEGRAM_H_

#include <optional>
#include <string>

#include "internal/core/error.h"
#include "internal/core/instant.h"
#include "internal/core/uuid.h"
#include "internal/domain/aviation.h"

namespace mapper {

// The 15 column values of one row of aviation.telegrams, in column order.
// Every text holds valid UTF-8 without NUL bytes, so the database accepts
// it as it is.
struct TelegramRow {
  core::UuidBytes uuid{};
  std::string message_id;
  std::string date_time;
  std::string priority_indicator;
  std::string primary_address;
  std::string secondary_addresses;
  std::string originator;
  std::string originator_date_time;
  std::string category;
  std::string content;
  // The body record's compact JSON object; std::nullopt for SQL NULL.
  std::optional<std::string> body_data;
  core::Instant received_at;
  core::Instant parsed_at;
  core::Instant dispatched_at;
  bool need_dispatch = false;
  // Not a column: true when a byte of a text or of the body JSON became
  // U+FFFD on the way into the row, so the row differs from the record.
  bool replaced_bytes = false;

  friend bool operator==(const TelegramRow&, const TelegramRow&) = default;
};

inline constexpr int kTelegramColumnCount = 15;

// Turns a parsed telegram into the values of its table row. Stateless: one
// instance serves the whole process from any number of threads.
class TelegramMapper {
 public:
  // The row of `msg`, which is only read. The uuid is `msg.Uuid` parsed in
  // any accepted UUID text form, or a fresh random version 4 UUID when
  // `msg.Uuid` is empty. Each byte of a text that is not part of valid
  // UTF-8, and each NUL byte, becomes U+FFFD (the database refuses both);
  // the body JSON writes a NUL as U+FFFD too. Instants are kept as they
  // are, the zero instant included.
  // Errors (kInvalidArgument): "invalid UUID: %w" with the UUID parser's
  // error as the cause.
  core::Result<TelegramRow> ToDBRow(const domain::ParsedMessage& msg) const;

  // Reading rows back is not offered: always the error (kUnimplemented)
  // "FromDBRow not implemented".
  core::Result<domain::ParsedMessage> FromDBRow(const TelegramRow& row) const;
};

}  // namespace mapper

#endif  // INTERNAL_ADAPTER_MAPPER_TELEGRAM_H_
