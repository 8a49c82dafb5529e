/*
 * Replaces a parsed record's Uuid with the caller's message identifier and, in a separate call,
 * logs whether the parsing succeeded.
 */
#include "internal/app/record_identity.h"

#include "internal/core/uuid.h"

namespace app {

using logging::Field;

void AdoptMessageId(domain::ParsedMessage& msg, std::string_view msg_id) {
  // Going through the bytes and back removes differences in spelling: 32 bare digits gain their
  // hyphens, and upper case turns into lower case.
  if (core::Result<core::UuidBytes> id = core::ParseUuid(msg_id); id) {
    msg.Uuid = core::FormatUuid(*id);
  } else {
    msg.Uuid.assign(msg_id);
  }
}

void LogParseResult(logging::Logger& logger, const domain::ParsedMessage& msg,
                    std::string_view msg_id, core::SourceLocation loc) {
  if (msg.Parsed) {
    logger.Info("Message parsed successfully",
                {Field::String("msg_id", msg_id),
                 Field::String("message_id", msg.MessageID),
                 Field::String("category", msg.Category)},
                loc);
  } else {
    logger.Info("Message not parsed",
                {Field::String("msg_id", msg_id),
                 Field::String("content", msg.Content)},
                loc);
  }
}

}  // namespace app
