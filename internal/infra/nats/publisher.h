#ifndef INTERNAL_INFRA_NATS_PUBLISHER_H_
#define INTERNAL_INFRA_NATS_PUBLISHER_H_

#include <memory>

#include "internal/adapter/publisher.h"
#include "internal/core/error.h"
#include "internal/core/logger.h"
#include "internal/infra/config/config.h"
#include "internal/infra/nats/jetstream.h"

namespace nats {

// Publishes parsed telegram records as JSON on publisher.topic through
// JetStream. Borrows the context, the configuration and the logger; all
// must outlive it. Safe for use from several threads.
class Publisher : public adapter::Publisher {
 public:
  Publisher(JetStream& js, const config::Config& cfg, logging::Logger& logger);

  // Publishes the record's JSON form, with its uuid as "Nats-Msg-Id" (when
  // not empty), and waits for the stream's acknowledgement (at most the
  // JetStream request wait). Logs "Published message" at debug. Errors:
  // "publisher topic is not configured", "failed to publish message: %w"
  // (no stream stores the topic, no acknowledgement in time, connection
  // closed: transient; a record over the maximum payload: permanent).
  core::Status Publish(const domain::ParsedMessage& msg) override;

 private:
  JetStream& js_;
  const config::Config& cfg_;
  logging::Logger& logger_;
};

// The publisher on the shared JetStream context; it cannot fail.
std::unique_ptr<Publisher> ProvidePublisher(JetStream& js,
                                            const config::Config& cfg,
                                            logging::Logger& logger);

}  // namespace nats

#endif  // INTERNAL_INFRA_NATS_PUBLISHER_H_
