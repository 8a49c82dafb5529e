/*
 * Carries one raw telegram from its bytes to a published record: parse, take over the message
 * identifier, store, send flight changes, publish, await the flight answers. Handle and Retry run
 * the same steps and differ only in what is logged. The first step that fails ends the run with
 * its error, so a record goes out only after its store succeeded. Nothing is undone on failure,
 * and a retry starts again from the parse.
 */
#include "internal/app/processor.h"

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/app/record_identity.h"

namespace app {

using logging::Field;

MessageProcessor::MessageProcessor(adapter::Parser& parser,
                                   adapter::Repository& repository,
                                   adapter::Publisher& publisher,
                                   logging::Logger& logger,
                                   adapter::LinkingStore* linking,
                                   adapter::FlightPublisher* flights)
    : parser_(parser),
      repository_(repository),
      publisher_(publisher),
      logger_(logger),
      linking_(linking),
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

  // Must come before the store and the publish, since both read the identifier from this record.
  AdoptMessageId(*msg, msg_id);
  if (tell) LogParseResult(logger_, *msg, msg_id);

  // Stays empty without a linking store, so the flight publisher is then not called even if one is
  // set.
  std::vector<adapter::FlightChange> changes;
  if (linking_ == nullptr) {
    if (core::Status st = repository_.InsertOne(stop, *msg); !st) {
      return std::move(st.error()).Wrap("failed to insert message");
    }
  } else {
    // A redelivered telegram is linked again: the link is a function of the
    // stored messages, so a second one changes nothing that the first did.
    core::Result<adapter::LinkingStore::Linked> linked =
        linking_->InsertAndLink(stop, *msg);
    // Two failures are told apart here: an empty result means the insert failed, while a failed
    // `link` inside a result means the record is stored but not linked. Only the first gets the
    // insert prefix.
    if (!linked) {
      return std::move(linked.error()).Wrap("failed to insert message");
    }
    if (!linked->link) return std::move(linked->link);
    changes = std::move(linked->changes);
  }

  // The flight changes travel while the record is published; both are
  // answered before the telegram is acknowledged.
  std::unique_ptr<adapter::FlightPublisher::Sent> flights_sent;
  if (flights_ != nullptr && !changes.empty()) {
    flights_sent = flights_->Send(changes);
  }

  // `tell` silences the log line only; the error goes back to the caller either way.
  if (core::Status st = publisher_.Publish(*msg); !st) {
    if (tell) {
      logger_.Error(
          "Failed to publish message",
          {Field::String("msg_id", msg_id), Field::Err("error", st.error())});
    }
    return std::move(st.error()).Wrap("failed to publish message");
  }
  // Null when no change was sent. With changes a:3 and b:1 the order is Send of both, Publish,
  // then this Wait, whose error fails the telegram although its record is already out.
  if (flights_sent) return flights_sent->Wait();
  return core::Ok();
}

std::unique_ptr<MessageProcessor> NewMessageProcessor(
    adapter::Parser& parser, adapter::Repository& repository,
    adapter::Publisher& publisher, logging::Logger& logger,
    adapter::LinkingStore* linking, adapter::FlightPublisher* flights) {
  return std::make_unique<MessageProcessor>(parser, repository, publisher,
                                            logger, linking, flights);
}

}  // namespace app
