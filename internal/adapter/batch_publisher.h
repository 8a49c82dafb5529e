#ifndef INTERNAL_ADAPTER_BATCH_PUBLISHER_H_
#define INTERNAL_ADAPTER_BATCH_PUBLISHER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "internal/core/error.h"
#include "internal/domain/aviation.h"

namespace adapter {

// The stream's answer to one published record.
struct PublishOutcome {
  // Ok when the stream stored the record (or had it already), else why
  // not.
  core::Status status;
  // The stream sequence of the stored message.
  uint64_t sequence = 0;
  // True when the stream had a message with this identifier already and
  // kept the earlier one.
  bool duplicate = false;
};

// The batch processor's port to publication: sends the records of a batch
// at once and waits for the stream's answers apart from the send, so that
// one batch's records may go out while an earlier one's are unanswered.
// Each record is published as its JSON form under its Uuid as the stream's
// message identifier. Safe for use from several threads; the records of
// one Send leave together and in order.
class BatchPublisher {
 public:
  using Clock = std::chrono::steady_clock;

  // The stream's answers to the records of one Send. Read it only after
  // Wait returned true for it.
  class Sent {
   public:
    virtual ~Sent() = default;
    // One outcome per record, in order.
    virtual const std::vector<PublishOutcome>& outcomes() const = 0;
    // From the send of the first record to the last answer (or to the
    // time-out).
    virtual std::chrono::nanoseconds took() const = 0;
  };

  virtual ~BatchPublisher() = default;

  // Sends every record of `msgs` in order and returns without waiting for
  // the answers. A record the publisher cannot send fails alone. Never
  // null.
  virtual std::shared_ptr<Sent> Send(
      std::span<const domain::ParsedMessage> msgs) = 0;
  // Waits until every record of `sent`, which this publisher's Send
  // returned, is answered or has failed, at most until `until` or a stop.
  // True when the outcomes of `sent` are final; a record left unanswered
  // for the publisher's own answer wait fails with kTimeout.
  virtual bool Wait(Sent& sent, std::stop_token stop,
                    Clock::time_point until) = 0;
};

}  // namespace adapter

#endif  // INTERNAL_ADAPTER_BATCH_PUBLISHER_H_
