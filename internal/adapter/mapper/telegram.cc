/*
 * Builds a table row from a parsed telegram in one pass. The uuid is settled first, as a bad one
 * ends the call with an error; then the texts and the body JSON are cleaned, and the times and the
 * dispatch flag copied unchanged. Each cleaning step reports into one flag of the row, which tells
 * the caller whether the row still equals the record.
 */
#include "internal/adapter/mapper/telegram.h"

#include <string_view>

#include "internal/core/json_writer.h"
#include "internal/core/utf8.h"

namespace mapper {
namespace {

// ORs into `replaced` instead of assigning, so that a clean field cannot erase the mark left by an
// earlier one.
std::string Sanitized(std::string_view text, bool& replaced) {
  std::string out;
  replaced |= core::AppendSanitizedUtf8(out, text, /*replace_nul=*/true);
  return out;
}

}  // namespace

core::Result<TelegramRow> TelegramMapper::ToDBRow(
    const domain::ParsedMessage& msg) const {
  TelegramRow row;
  if (msg.Uuid.empty()) {
    row.uuid = core::NewUuidV4Bytes();
  } else {
    core::Result<core::UuidBytes> parsed = core::ParseUuid(msg.Uuid);
    if (!parsed) return std::move(parsed.error()).Wrap("invalid UUID");
    row.uuid = *parsed;
  }

  row.message_id = Sanitized(msg.MessageID, row.replaced_bytes);
  row.date_time = Sanitized(msg.DateTime, row.replaced_bytes);
  row.priority_indicator = Sanitized(msg.PriorityIndicator, row.replaced_bytes);
  row.primary_address = Sanitized(msg.PrimaryAddress, row.replaced_bytes);
  row.secondary_addresses =
      Sanitized(msg.SecondaryAddresses, row.replaced_bytes);
  row.originator = Sanitized(msg.Originator, row.replaced_bytes);
  row.originator_date_time =
      Sanitized(msg.OriginatorDateTime, row.replaced_bytes);
  row.category = Sanitized(msg.Category, row.replaced_bytes);
  row.content = Sanitized(msg.Content, row.replaced_bytes);

  if (domain::HasBody(msg.BodyData)) {
    // A jsonb value cannot hold the escape \u0000, so NUL goes in as U+FFFD
    // like every invalid byte. Encoding a body record cannot fail.
    std::string json;
    core::JsonWriter w(json, /*nul_as_replacement=*/true);
    domain::WriteBodyJson(w, msg.BodyData);
    // Must come after WriteBodyJson: the writer knows of a replacement only once the text has gone
    // through it.
    row.replaced_bytes |= w.replaced_bytes();
    row.body_data = std::move(json);
  }

  row.received_at = msg.ReceivedAt;
  row.parsed_at = msg.ParsedAt;
  row.dispatched_at = msg.DispatchedAt;
  row.need_dispatch = msg.NeedDispatch;
  return row;
}

core::Result<domain::ParsedMessage> TelegramMapper::FromDBRow(
    const TelegramRow&) const {
  return core::Error(core::Code::kUnimplemented, "FromDBRow not implemented");
}

}  // namespace mapper
