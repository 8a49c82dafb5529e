#ifndef INTERNAL_INFRA_NATS_FLIGHT_PUBLISHER_H_
#define INTERNAL_INFRA_NATS_FLIGHT_PUBLISHER_H_

#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "internal/adapter/flight_linker.h"
#include "internal/core/error.h"
#include "internal/core/logger.h"
#include "internal/infra/nats/client_handles.h"
#include "internal/infra/nats/jetstream.h"

namespace nats {

// Publishes flight changes as their JSON on one subject (publisher.
// flight_topic) through JetStream. Borrows the connection and the logger;
// both must outlive it. Safe for use from several threads.
//
// Each Send goes out on a lane of its own: a JetStream context whose
// asynchronous publications only that Send waits for, so that one caller's
// wait never covers another's changes. Lanes are kept for the next Send.
class FlightPublisher : public adapter::FlightPublisher {
 public:
  FlightPublisher(JetStream& js, std::string topic, logging::Logger& logger);
  ~FlightPublisher() override;

  // Publishes each `change.json` with "Nats-Msg-Id" "<flight_id>:<version>",
  // so that the stream keeps one message per change however often it is
  // published within its duplicate window. Wait() gives the first failure
  // wrapped "failed to publish flight change", with the kind ClientErrors
  // gives (no stream stores the subject, no acknowledgement within the
  // JetStream request wait, connection closed: transient; a change over the
  // maximum payload: permanent). Logs "Published flight" at debug.
  std::unique_ptr<Sent> Send(
      std::span<const adapter::FlightChange> changes) override;

  const std::string& topic() const { return topic_; }

 private:
  struct Lane;
  class Pending;

  // A free lane, or a new one; null when the client cannot make one.
  Lane* TakeLane(core::Status& why);
  void ReturnLane(Lane* lane);

  JetStream& js_;
  const std::string topic_;
  logging::Logger& logger_;
  std::mutex mu_;
  // Every lane made, free or not: a lane that timed out is never reused
  // (a late answer may still reach it) but lives as long as the publisher.
  std::deque<std::unique_ptr<Lane>> lanes_;
  std::vector<Lane*> free_;
};

// The flight publisher on `topic`; it cannot fail.
std::unique_ptr<FlightPublisher> ProvideFlightPublisher(
    JetStream& js, std::string topic, logging::Logger& logger);

}  // namespace nats

#endif  // INTERNAL_INFRA_NATS_FLIGHT_PUBLISHER_H_
