#ifndef INTERNAL_INFRA_NATS_FLIGHT_PUBLISHER_H_
#define INTERNAL_INFRA_NATS_FLIGHT_PUBLISHER_H_

#include <memory>
#include <string>

#include "internal/adapter/flight_linker.h"
#include "internal/core/error.h"
#include "internal/core/logger.h"
#include "internal/infra/nats/jetstream.h"

namespace nats {

// Publishes flight changes as their JSON on one subject (publisher.
// flight_topic) through JetStream. Borrows the context and the logger; both
// must outlive it. Safe for use from several threads.
class FlightPublisher : public adapter::FlightPublisher {
 public:
  FlightPublisher(JetStream& js, std::string topic, logging::Logger& logger);

  // Publishes `change.json` with "Nats-Msg-Id" "<flight_id>:<version>", so
  // that the stream keeps one message per change however often it is
  // published within its duplicate window, and waits for the stream's
  // acknowledgement (at most the JetStream request wait). Logs "Published
  // flight" at debug. Errors wrapped "failed to publish flight change", with
  // the kind ClientErrors gives (no stream stores the subject, no
  // acknowledgement in time, connection closed: transient; a change over
  // the maximum payload: permanent).
  core::Status Publish(const adapter::FlightChange& change) override;

  const std::string& topic() const { return topic_; }

 private:
  JetStream& js_;
  const std::string topic_;
  logging::Logger& logger_;
};

// The flight publisher on `topic`; it cannot fail.
std::unique_ptr<FlightPublisher> ProvideFlightPublisher(
    JetStream& js, std::string topic, logging::Logger& logger);

}  // namespace nats

#endif  // INTERNAL_INFRA_NATS_FLIGHT_PUBLISHER_H_
