#ifndef INTERNAL_APP_PROCESSOR_H_
#define INTERNAL_APP_PROCESSOR_H_

#include <memory>
#include <stop_token>
#include <string_view>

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
// The processor only borrows its ports and the logger: they must outlive
// it. It keeps no state between calls, so Handle may be called from several
// threads at once as far as the ports allow.
class MessageProcessor : public adapter::MessageHandler {
 public:
  MessageProcessor(adapter::Parser& parser, adapter::Repository& repository,
                   adapter::Publisher& publisher, logging::Logger& logger);

  // Parses `payload`, gives the record `msg_id` as its Uuid, stores it and
  // then publishes it. `stop` bounds the database work. Errors:
  //   "empty message"                    the payload holds no bytes
  //   "parser returned nil"              the parser produced no record
  //   "failed to insert message: %w"     the store failed; nothing published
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
};

// Builds the processor from its ports and the service logger, in that
// order. The arguments are borrowed (see MessageProcessor).
std::unique_ptr<MessageProcessor> NewMessageProcessor(
    adapter::Parser& parser, adapter::Repository& repository,
    adapter::Publisher& publisher, logging::Logger& logger);

}  // namespace app

#endif  // INTERNAL_APP_PROCESSOR_H_
