#ifndef INTERNAL_INFRA_NATS_CONSUMER_CONSUMER_H_
#define INTERNAL_INFRA_NATS_CONSUMER_CONSUMER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "internal/adapter/message_handler.h"
#include "internal/core/error.h"
#include "internal/core/logger.h"
#include "internal/infra/config/config.h"
#include "internal/infra/nats/consumer/durable.h"
#include "internal/infra/nats/consumer/window.h"
#include "internal/infra/nats/consumer_options.h"
#include "internal/infra/nats/dead_letter.h"
#include "internal/infra/nats/jetstream.h"

namespace nats {

using consumer::kMaxBytesInFlight;
using consumer::kMaxDeliver;

// The durable pull consumer of raw telegrams. It binds a pull subscription
// to the durable consumer and runs one of two fetch loops on the calling
// thread: the sequential one (consumer/sequential.h), or with a batch
// handler among the options the window of batches in flight
// (consumer/window.h). Each telegram that is not settled by the batch
// handler goes the single path (consumer/single.h), whose fate the settle
// policy decides (internal/app/settle_policy.h):
//   success            acknowledged: the acknowledgements of a batch leave
//                      together once it is done, before the next fetch, and
//                      at the latest ack_hold_limit after the first of them
//                      (consumer/settler.h);
//   a failure every    held while the failed dependency's canary fails
//   telegram could get too: retried with a growing back-off while the
//                      message and the rest in hand are reported in
//                      progress, so no delivery is used up; when the canary
//                      works, tried three times, then a telegram failure;
//   telegram failure   negatively acknowledged with a growing delay; on the
//                      last delivery dead-lettered (when configured) or
//                      dropped with its line;
//   permanent failure  dead-lettered (when configured) or dropped at once.
// A dead letter that cannot be published is held like an outage. A stop
// hands the messages not yet begun back to the server at once. A consumer
// or stream deleted on the server is made again.
//
// Borrows the JetStream context, the handler, the configuration, the
// logger and the dead letter; all must outlive it.
class Consumer {
 public:
  // Binds a pull subscription to the existing durable consumer (never
  // creating one) and runs the fetch loop until `stop` is requested, which
  // is observed before each fetch and each message. Returns the
  // cancellation error (code kCancelled, "context canceled") after logging
  // "Stopping consumer"; "failed to create pull subscription: %w" at once;
  // or the client's error when the connection closed for good. Call it
  // once.
  core::Status Start(std::stop_token stop);

  const std::string& subject() const { return subject_; }
  const std::string& consumer_name() const { return consumerName_; }
  // The limit of deliveries and the ack wait of the consumer on the
  // server, as looked up when it was ensured (0 deliveries: no limit).
  int64_t max_deliver() const { return settings_.max_deliver; }
  std::chrono::nanoseconds ack_wait() const { return settings_.ack_wait; }

 private:
  friend core::Result<std::unique_ptr<Consumer>> ProvideConsumer(
      JetStream& js, adapter::MessageHandler& handler,
      const config::Config& cfg, logging::Logger& logger,
      ConsumerOptions options, const DeadLetter* dead_letter);

  Consumer(JetStream& js, adapter::MessageHandler& handler,
           const config::Config& cfg, logging::Logger& logger,
           ConsumerOptions options, const DeadLetter* dead_letter);

  JetStream& js_;
  adapter::MessageHandler& handler_;
  const config::Config& cfg_;
  logging::Logger& logger_;
  const std::string subject_;
  const std::string consumerName_;
  const ConsumerOptions options_;
  const DeadLetter* const dead_letter_;
  consumer::DurableSettings settings_{kMaxDeliver, std::chrono::seconds(30)};
};

// Builds the consumer and makes sure the durable consumer nats.consumer
// exists on the stream nats.stream (consumer/durable.h, EnsureDurable).
// Errors: "failed to ensure consumer: failed to create consumer: %w".
// `dead_letter` may be null.
core::Result<std::unique_ptr<Consumer>> ProvideConsumer(
    JetStream& js, adapter::MessageHandler& handler, const config::Config& cfg,
    logging::Logger& logger, ConsumerOptions options = {},
    const DeadLetter* dead_letter = nullptr);

}  // namespace nats

#endif  // INTERNAL_INFRA_NATS_CONSUMER_CONSUMER_H_
