#include "internal/app/processor.h"

#include <string>
#include <utility>

#include "internal/core/uuid.h"

namespace app {

using logging::Field;

MessageProcessor::MessageProcessor(adapter::Parser& parser,
                                   adapter::Repository& repository,
                                   adapter::Publisher& publisher,
                                   logging::Logger& logger)
    : parser_(parser),
      repository_(repository),
      publisher_(publisher),
      logger_(logger) {}

core::Status MessageProcessor::Handle(std::stop_token stop,
                                      std::string_view payload,
                                      std::string_view msg_id) {
  if (payload.empty()) {
    return core::Error(core::Code::kInvalidArgument, "empty message");
  }

  std::unique_ptr<domain::ParsedMessage> msg = parser_.Parse(payload);
  if (!msg) {
    return core::Error(core::Code::kUnknown, "parser returned nil");
  }

  // The consumer's identifier replaces whatever the parser generated: it is
  // stable across redeliveries, which makes the store's insert idempotent.
  // A UUID in another accepted spelling (braces, urn:uuid:, upper case) is
  // published in the canonical form the row holds, so readers can join the
  // two; any other text is kept for the store to refuse.
  if (core::Result<core::UuidBytes> id = core::ParseUuid(msg_id); id) {
    msg->Uuid = core::FormatUuid(*id);
  } else {
    msg->Uuid.assign(msg_id);
  }

  if (msg->Parsed) {
    logger_.Info("Message parsed successfully",
                 {Field::String("msg_id", msg_id),
                  Field::String("message_id", msg->MessageID),
                  Field::String("category", msg->Category)});
  } else {
    logger_.Info("Message not parsed",
                 {Field::String("msg_id", msg_id),
                  Field::String("content", msg->Content)});
  }

  if (core::Status st = repository_.InsertOne(std::move(stop), *msg); !st) {
    return std::move(st.error()).Wrap("failed to insert message");
  }

  if (core::Status st = publisher_.Publish(*msg); !st) {
    logger_.Error(
        "Failed to publish message",
        {Field::String("msg_id", msg_id), Field::Err("error", st.error())});
    return std::move(st.error()).Wrap("failed to publish message");
  }
  return core::Ok();
}

std::unique_ptr<MessageProcessor> NewMessageProcessor(
    adapter::Parser& parser, adapter::Repository& repository,
    adapter::Publisher& publisher, logging::Logger& logger) {
  return std::make_unique<MessageProcessor>(parser, repository, publisher,
                                            logger);
}

}  // namespace app
