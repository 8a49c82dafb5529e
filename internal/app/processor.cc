#include "internal/app/processor.h"

#include <span>
#include <string>
#include <utility>

#include "internal/app/record_identity.h"

namespace app {

using logging::Field;

MessageProcessor::MessageProcessor(adapter::Parser& parser,
                                   adapter::Repository& repository,
                                   adapter::Publisher& publisher,
                                   logging::Logger& logger,
                                   adapter::FlightLinker* linker,
                                   adapter::FlightPublisher* flights)
    : parser_(parser),
      repository_(repository),
      publisher_(publisher),
      logger_(logger),
      linker_(linker),
      flights_(flights) {}

core::Status MessageProcessor::Handle(std::stop_token stop,
                                      std::string_view payload,
                                      std::string_view msg_id) {
  return Process(std::move(stop), payload, msg_id, /*tell=*/true);
}

core::Status MessageProcessor::Retry(std::stop_token stop,
                                     std::string_view payload,
                                     std::string_view msg_id) {
  return Process(std::move(stop), payload, msg_id, /*tell=*/false);
}

core::Status MessageProcessor::Process(std::stop_token stop,
                                       std::string_view payload,
                                       std::string_view msg_id, bool tell) {
  if (payload.empty()) {
    return core::Error(core::Code::kInvalidArgument, "empty message");
  }

  std::unique_ptr<domain::ParsedMessage> msg = parser_.Parse(payload);
  if (!msg) {
    return core::Error(core::Code::kUnknown, "parser returned nil");
  }

  AdoptMessageId(*msg, msg_id);
  if (tell) LogParseResult(logger_, *msg, msg_id);

  if (core::Status st = repository_.InsertOne(stop, *msg); !st) {
    return std::move(st.error()).Wrap("failed to insert message");
  }

  if (linker_ != nullptr) {
    // A redelivered telegram is linked again: the link is a function of the
    // stored messages, so a second one changes nothing that the first did.
    core::Result<std::vector<adapter::FlightChange>> changes = linker_->Link(
        stop, std::span<const domain::ParsedMessage>(msg.get(), 1));
    if (!changes) return std::move(changes).error();
    if (flights_ != nullptr) {
      for (const adapter::FlightChange& change : *changes) {
        if (core::Status st = flights_->Publish(change); !st) return st;
      }
    }
  }

  if (core::Status st = publisher_.Publish(*msg); !st) {
    if (tell) {
      logger_.Error(
          "Failed to publish message",
          {Field::String("msg_id", msg_id), Field::Err("error", st.error())});
    }
    return std::move(st.error()).Wrap("failed to publish message");
  }
  return core::Ok();
}

std::unique_ptr<MessageProcessor> NewMessageProcessor(
    adapter::Parser& parser, adapter::Repository& repository,
    adapter::Publisher& publisher, logging::Logger& logger,
    adapter::FlightLinker* linker, adapter::FlightPublisher* flights) {
  return std::make_unique<MessageProcessor>(parser, repository, publisher,
                                            logger, linker, flights);
}

}  // namespace app
