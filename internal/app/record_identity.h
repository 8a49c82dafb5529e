#ifndef INTERNAL_APP_RECORD_IDENTITY_H_
#define INTERNAL_APP_RECORD_IDENTITY_H_

#include <string_view>

#include "internal/core/logger.h"
#include "internal/core/source_location.h"
#include "internal/domain/aviation.h"

namespace app {

// Gives `msg` the consumer's message identifier `msg_id` as its Uuid, in
// place of whatever the parser generated: it is stable across
// redeliveries, which makes the store's insert idempotent. A UUID in any
// accepted spelling (braces, urn:uuid:, upper case, 32 digits) becomes its
// canonical form, the one the row holds, so readers of the row and of the
// published record can join the two; any other text is kept as it is, for
// the store to refuse. Both the single-telegram and the batch path use it.
void AdoptMessageId(domain::ParsedMessage& msg, std::string_view msg_id);

// Logs at info what parsing made of the telegram `msg_id` (as the producer
// spelled it): "Message parsed successfully" with msg_id, message_id and
// category, or "Message not parsed" with msg_id and content. The entry's
// caller is `loc`, the call site by default.
void LogParseResult(logging::Logger& logger, const domain::ParsedMessage& msg,
                    std::string_view msg_id,
                    core::SourceLocation loc = core::SourceLocation::current());

}  // namespace app

#endif  // INTERNAL_APP_RECORD_IDENTITY_H_
