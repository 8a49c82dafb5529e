#ifndef INTERNAL_INFRA_NATS_CONSUMER_H_
#define INTERNAL_INFRA_NATS_CONSUMER_H_

#include <nats/nats.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/app/consumer_observer.h"
#include "internal/app/processor.h"
#include "internal/core/error.h"
#include "internal/infra/config/config.h"
#include "internal/infra/log/logger.h"
#include "internal/infra/nats/jetstream.h"

namespace nats {

// Deliveries of one message after which the server gives it up.
inline constexpr int kMaxDeliver = 5;

struct ConsumerOptions {
  // The redelivery delay requested with the negative acknowledgement after
  // the n-th delivery failed is nak_delays[n-1]; the last entry serves all
  // later deliveries. A plain negative acknowledgement would be redelivered
  // within a millisecond and use up every delivery during a short outage.
  std::vector<std::chrono::milliseconds> nak_delays = {
      std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4),
      std::chrono::seconds(8)};
  // The pause after a fetch that failed for another reason than a time-out.
  std::chrono::milliseconds fetch_error_pause = std::chrono::seconds(1);
  // Told of the loop's life and of every delivery's outcome; borrowed,
  // optional.
  app::ConsumerObserver* observer = nullptr;
};

// The durable pull consumer of raw telegrams: fetches batches from the
// stream and hands each message to the processor, one after the other on
// the calling thread, acknowledging it on success and negatively
// acknowledging it (with a growing delay) on failure.
//
// Borrows the JetStream context, the processor, the configuration and the
// logger; all must outlive it.
class Consumer {
 public:
  // Binds a pull subscription to the existing durable consumer (never
  // creating one) and runs the fetch loop until `stop` is requested, which
  // is observed before each fetch. Returns the cancellation error (code
  // kCancelled, "context canceled") after logging "Stopping consumer", or
  // "failed to create pull subscription: %w" at once. Call it once.
  core::Status Start(std::stop_token stop);

  const std::string& subject() const { return subject_; }
  const std::string& consumer_name() const { return consumerName_; }

 private:
  friend core::Result<std::unique_ptr<Consumer>> ProvideConsumer(
      JetStream& js, app::MessageProcessor& processor,
      const config::Config& cfg, logging::Logger& logger,
      ConsumerOptions options);

  Consumer(JetStream& js, app::MessageProcessor& processor,
           const config::Config& cfg, logging::Logger& logger,
           ConsumerOptions options);

  core::Status ensureConsumer();
  // Derives the message identifier into `msg_id` and runs the processor.
  core::Status processMessage(std::stop_token stop, natsMsg* msg,
                              std::string& msg_id);
  // Processes one fetched message and acknowledges it or not.
  void settle(std::stop_token stop, natsMsg* msg);
  std::chrono::milliseconds nakDelay(uint64_t delivered) const;

  JetStream& js_;
  app::MessageProcessor& processor_;
  const config::Config& cfg_;
  logging::Logger& logger_;
  const std::string subject_;
  const std::string consumerName_;
  const ConsumerOptions options_;
};

// Builds the consumer and makes sure the durable consumer nats.consumer
// exists on the stream nats.stream: deliver all, explicit acks, ack wait
// timeouts.ack_wait (server default when zero), at most kMaxDeliver
// deliveries, filter on the telegram subject, instant replay. An existing
// consumer of that name is never changed: with the same settings it is
// logged "Created JetStream consumer" like a new one, with other settings
// nothing is logged. Errors: "failed to ensure consumer: failed to create
// consumer: %w".
core::Result<std::unique_ptr<Consumer>> ProvideConsumer(
    JetStream& js, app::MessageProcessor& processor, const config::Config& cfg,
    logging::Logger& logger, ConsumerOptions options = {});

}  // namespace nats

#endif  // INTERNAL_INFRA_NATS_CONSUMER_H_
