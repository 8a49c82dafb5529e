#ifndef INTERNAL_APP_PROCESSOR_H_
#define INTERNAL_APP_PROCESSOR_H_

#include <memory>
#include <stop_token>
#include <string_view>

#include "internal/adapter/flight_linker.h"
#include "internal/adapter/message_handler.h"
#include "internal/adapter/parser/parser.h"
#include "internal/adapter/publisher.h"
#include "internal/adapter/repository.h"
#include "internal/core/error.h"
#include "internal/core/logger.h"

namespace app {

// Takes one raw telegram through parsing, storage and publication. Every
// telegram with a non-empty payload is stored and then published, parsed or
// not; the record's Parsed flag tells which.
//
// With a linking store, each telegram is stored through it and linked to its
// flight in the same step, before its record is published; with a flight
// publisher too, every flight change the link made is sent before the
// record and its acknowledgement awaited after it. Without them the
// processor neither links nor publishes flights.
//
// The processor only borrows its ports and the logger: they must outlive
// it. It keeps no state between calls, so Handle may be called from several
// threads at once as far as the ports allow.
class MessageProcessor : public adapter::MessageHandler {
 public:
  MessageProcessor(adapter::Parser& parser, adapter::Repository& repository,
                   adapter::Publisher& publisher, logging::Logger& logger,
                   adapter::LinkingStore* linking = nullptr,
                   adapter::FlightPublisher* flights = nullptr);

  // Parses `payload`, gives the record `msg_id` as its Uuid, stores it,
  // links it to its flight (with a linking store), publishes the flight
  // changes (with a flight publisher) and the record. `stop` bounds the
  // database work. Errors, each keeping the failure kind of its cause:
  //   "empty message"                    the payload holds no bytes
  //   "parser returned nil"              the parser produced no record
  //   "failed to insert message: %w"     the store failed; nothing published
  //   the link's error                   it failed after the record was
  //                                      stored; nothing published
  //   the flight publisher's error       a flight change was not published;
  //                                      the record may have been
  //   "failed to publish message: %w"    the publisher failed after the
  //                                      record was stored (logged too)
  core::Status Handle(std::stop_token stop, std::string_view payload,
                      std::string_view msg_id) override;
  // As Handle, without the parse-outcome and failed-publish lines.
  core::Status Retry(std::stop_token stop, std::string_view payload,
                     std::string_view msg_id) override;

 private:
  core::Status Process(std::stop_token stop, std::string_view payload,
                       std::string_view msg_id, bool tell);

  adapter::Parser& parser_;
  adapter::Repository& repository_;
  adapter::Publisher& publisher_;
  logging::Logger& logger_;
  adapter::LinkingStore* const linking_;     // null: no linking
  adapter::FlightPublisher* const flights_;  // null: changes not published
};

// Builds the processor from its ports and the service logger, in that
// order. The arguments are borrowed (see MessageProcessor).
std::unique_ptr<MessageProcessor> NewMessageProcessor(
    adapter::Parser& parser, adapter::Repository& repository,
    adapter::Publisher& publisher, logging::Logger& logger,
    adapter::LinkingStore* linking = nullptr,
    adapter::FlightPublisher* flights = nullptr);

}  // namespace app

#endif  // INTERNAL_APP_PROCESSOR_H_
