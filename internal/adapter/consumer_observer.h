#ifndef INTERNAL_ADAPTER_CONSUMER_OBSERVER_H_
#define INTERNAL_ADAPTER_CONSUMER_OBSERVER_H_

#include <chrono>

namespace adapter {

// What the consumer's loop reports about itself, for health checks and
// metrics. Every call comes from the loop's own thread and must return at
// once: no I/O that can block, no locks that a scrape could hold long.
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
};

}  // namespace adapter

#endif  // INTERNAL_ADAPTER_CONSUMER_OBSERVER_H_
