#ifndef INTERNAL_INFRA_NATS_CONSUMER_DURABLE_H_
#define INTERNAL_INFRA_NATS_CONSUMER_DURABLE_H_

// The telegram consumer's dealings with the server about its durable
// consumer and stream: making sure the durable exists, binding a pull
// subscription to it, and making both again when the server lost them.

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/core/error.h"
#include "internal/core/logger.h"
#include "internal/infra/config/config.h"
#include "internal/infra/nats/client_handles.h"
#include "internal/infra/nats/jetstream.h"

namespace nats::consumer {

// Deliveries of one message after which the server gives it up, asked for
// when the service creates the durable consumer.
inline constexpr int kMaxDeliver = 5;

// What the durable consumer on the server does with the service's messages.
struct DurableSettings {
  // Deliveries after which the server gives a message up; 0: no limit.
  int64_t max_deliver;
  // How long the server waits for an acknowledgement before it redelivers;
  // the server's default (30 s) when the consumer sets none.
  std::chrono::nanoseconds ack_wait;
};

// Makes sure the durable consumer nats.consumer exists on the stream
// nats.stream: deliver all, explicit acks, ack wait timeouts.ack_wait
// (server default when zero), at most kMaxDeliver deliveries, filter on
// `subject`, instant replay. An existing consumer of that name is never
// changed: when these settings match it is logged "Created JetStream
// consumer" like a new one, otherwise nothing is logged; its own settings
// are returned. When another instance creates it at the same moment
// (JSConsumerNameExistErr to this create), the one made is looked up and
// its settings returned. Errors: "failed to create consumer: %w" with the
// client's error, kNotFound when the stream is missing (JSStreamNotFoundErr).
// Blocks for up to two round trips; safe from any thread.
core::Result<DurableSettings> EnsureDurable(JetStream& js,
                                            const config::Config& cfg,
                                            const std::string& subject,
                                            logging::Logger& logger);

// A pull subscription bound to the existing durable nats.consumer of the
// stream nats.stream, on `subject` (which must equal the consumer's
// filter). Never creates a consumer, and removing the subscription leaves
// the consumer alone. Errors: the client's, kNotFound when the consumer or
// the stream is missing. When the lookup of the consumer gets no answer the
// client still returns a bound subscription.
core::Result<SubscriptionPtr> BindPull(JetStream& js, const config::Config& cfg,
                                       const std::string& subject);

// The result of MakeAgainIfGone.
struct Recreation {
  enum class Outcome {
    kPresent,     // the consumer is there; nothing made
    kRecreated,   // the consumer (and the stream, when it was gone) made again
    kStreamGone,  // the stream is gone and `make_stream` was false; nothing
                  // made
    kNoAnswer,    // the server did not answer the lookup; nothing made
  };
  Outcome outcome = Outcome::kNoAnswer;
  // kPresent: the consumer's settings as looked up; kRecreated: those of
  // the consumer made again.
  DurableSettings settings{kMaxDeliver, std::chrono::nanoseconds(0)};
  // kRecreated: a pull subscription bound to the consumer made again; the
  // old one is bound to nothing.
  SubscriptionPtr sub;
};

// Looks the durable consumer of `cfg` up, one round trip. When the server
// answers that the consumer is gone (JSConsumerNotFoundErr), makes it
// again (EnsureDurable) and binds a subscription to it, logging "JetStream
// consumer recreated" at warn (fields consumer, stream). When it answers
// that the stream is gone (JSStreamNotFoundErr, which the client returns
// with NATS_ERR, not NATS_NOT_FOUND, to a consumer lookup), first makes the
// stream again with the configured settings (JetStream::EnsureStream, which
// keeps a stream of that name made meanwhile with other settings) and logs
// "JetStream stream recreated" at warn (fields stream, subject), then the
// consumer as above; but only when `make_stream` is set, else it answers
// kStreamGone. A stream made again at once after its delete (milliseconds
// later) got a consumer on nats-server 2.9.10 that never delivered what the
// new stream stored, even to a service started afresh; so the caller makes
// it again only when a later look-up still finds it gone. A lookup without
// answer (a failure FailureOf calls transient: time-out, no responders,
// connection down) is an outage the client rides out by reconnecting: nothing
// is made. Errors (nothing more is made; the caller's subscription stays as it
// is): the lookup refused for another reason (the client's error); "failed to
// create stream: %w", "failed to create consumer: %w" or "failed to create pull
// subscription: %w" when making again fails. Safe from any thread. Messages do
// not keep their subscription alive: the caller destroys the old one only once
// none of its messages is in hand.
core::Result<Recreation> MakeAgainIfGone(JetStream& js,
                                         const config::Config& cfg,
                                         const std::string& subject,
                                         logging::Logger& logger,
                                         bool make_stream = true);

}  // namespace nats::consumer

#endif  // INTERNAL_INFRA_NATS_CONSUMER_DURABLE_H_
