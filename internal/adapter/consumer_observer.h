#ifndef INTERNAL_ADAPTER_CONSUMER_OBSERVER_H_
#define INTERNAL_ADAPTER_CONSUMER_OBSERVER_H_

#include <chrono>
#include <string_view>

namespace adapter {

// What the consumer reports about itself, for health checks and metrics.
// Every call must return at once: no I/O that can block, no locks that a
// scrape could hold long.
//
// Threads: Acked comes from the consumer's loop thread or from its
// acknowledgement thread (whole batches of the pipelined mode), so it must
// be safe against itself and the other calls; every other call comes from
// the loop thread alone.
class ConsumerObserver {
 public:
  virtual ~ConsumerObserver() = default;

  // The pull subscription is bound and the loop is about to fetch.
  virtual void Bound() = 0;
  // The loop is alive: called on every fetch, every telegram and every
  // retry of a telegram that is held back.
  virtual void Beat() = 0;
  // A delivery is handed to the processor.
  virtual void Received() = 0;
  // The delivery was acknowledged; `took` is the time of the ack call.
  virtual void Acked(std::chrono::nanoseconds took) = 0;
  // The delivery was negatively acknowledged, for a redelivery.
  virtual void Nacked() = 0;
  // The delivery was given up: no further delivery will come.
  virtual void Dropped() = 0;
  // The delivery was moved to the dead-letter subject.
  virtual void DeadLettered() = 0;

  // A telegram is held because `dependency` fails for every telegram;
  // `reason` is the error's message (no secret in it). Called again when
  // the reason changes; Resumed once nothing is held any more.
  virtual void Held(std::string_view dependency, std::string_view reason) {
    (void)dependency;
    (void)reason;
  }
  virtual void Resumed() {}
  // A JetStream request of the loop (a fetch, a consumer lookup) failed
  // with an error other than "no message yet" (`reason`), or was answered.
  // A node cut off from its cluster answers no fetch: the time since the
  // last answer tells the instance is not consuming.
  virtual void JetStreamFailed(std::string_view reason) { (void)reason; }
  virtual void JetStreamAnswered() {}
};

}  // namespace adapter

#endif  // INTERNAL_ADAPTER_CONSUMER_OBSERVER_H_
