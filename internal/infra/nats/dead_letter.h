#ifndef INTERNAL_INFRA_NATS_DEAD_LETTER_H_
#define INTERNAL_INFRA_NATS_DEAD_LETTER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/infra/config/config.h"
#include "internal/infra/nats/client_handles.h"
#include "internal/infra/nats/jetstream.h"

namespace nats {

// Where a raw telegram goes that the service gives up on: its payload,
// unchanged, on publisher.dead_letter_topic with headers that say what
// failed. Borrows the JetStream context; safe for use from several
// threads.
class DeadLetter {
 public:
  DeadLetter(JetStream& js, std::string topic);

  // Publishes the payload of `msg` with the headers "Nats-Msg-Id"
  // (`msg_id`, so a repeated dead letter is stored once), "Telegram-Error"
  // (the error's message; passwords are already masked in service errors),
  // "Telegram-Stream-Seq", "Telegram-Deliveries" and "Telegram-Subject",
  // and waits for the stream's acknowledgement. When headers and payload
  // together would exceed the connection's maximum payload, the dead letter
  // carries the same headers plus "Telegram-Payload-Truncated" (the
  // payload's whole length in bytes) and as many of the payload's first
  // bytes as fit beside them. Errors: "failed to publish dead letter: %w"
  // with the client's error, marked as ClientErrors::FromStatus marks it:
  // no stream storing the topic (kUnavailable) and no answer (kTimeout)
  // are transient with dependency "nats". `msg` is only read.
  core::Status Publish(natsMsg* msg, std::string_view msg_id,
                       const core::Error& error, uint64_t stream_seq,
                       uint64_t deliveries) const;

  const std::string& topic() const { return topic_; }

 private:
  JetStream& js_;
  const std::string topic_;
};

// The dead letter of publisher.dead_letter_topic, or null when the key is
// empty. Checks that a stream on the server stores the subject
// (StreamStoresSubject). Errors:
// "failed to check dead letter topic: %w", "no stream stores the dead
// letter topic %q".
core::Result<std::unique_ptr<DeadLetter>> ProvideDeadLetter(
    JetStream& js, const config::Config& cfg);

}  // namespace nats

#endif  // INTERNAL_INFRA_NATS_DEAD_LETTER_H_
