#ifndef INTERNAL_ADAPTER_BATCH_HANDLER_H_
#define INTERNAL_ADAPTER_BATCH_HANDLER_H_

#include <chrono>
#include <memory>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

namespace adapter {

// One raw telegram of a fetched batch.
struct BatchItem {
  std::string_view payload;
  std::string_view msg_id;
};

// What became of one telegram of a batch.
enum class BatchOutcome {
  // Stored and published: the message may be acknowledged.
  kDone,
  // Not settled: the consumer takes it through the single-telegram
  // handler, which decides its fate by the usual failure rules.
  kSingle,
};

// One batch begun with BatchHandler::Begin, until its caller is done with
// it. Destroying the ticket ends the batch's part in the publish order:
// when its batch could not be stored, the records of the batches begun
// after it wait until then, so that the caller can first take its
// telegrams through the single-telegram path; the records of a batch whose
// ticket is destroyed before they were sent are never sent. Used by one
// thread at a time.
class BatchTicket {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~BatchTicket() = default;

  // Waits until the batch's store is over, committed or not, at most until
  // `until` or a stop. True when it is over.
  virtual bool WaitStored(std::stop_token stop, Clock::time_point until) = 0;
  // Waits until the outcome of every telegram of the batch is known (its
  // store failed, or its records were sent after those of every earlier
  // batch and the stream answered them or the wait for answers ran out), at
  // most until `until` or a stop. True when they are known.
  virtual bool WaitDone(std::stop_token stop, Clock::time_point until) = 0;
  // One outcome per item, in order. Call once, after WaitDone returned
  // true.
  virtual std::vector<BatchOutcome> Outcomes() = 0;
};

// Takes whole fetched batches through parsing, storage and publication,
// several at once: the stores of different batches overlap, while records
// are published in the order the batches were begun.
class BatchHandler {
 public:
  virtual ~BatchHandler() = default;

  // How many batches the handler stores at once; more begun batches wait
  // for a writer.
  virtual int MaxInFlight() const = 0;
  // Queues the batch for parsing and storage and returns at once; the
  // handler keeps a copy of the items, so the views of `items` need only
  // last for the call. `stop` cancels the batch's store. Never null.
  virtual std::unique_ptr<BatchTicket> Begin(
      std::stop_token stop, std::span<const BatchItem> items) = 0;
};

}  // namespace adapter

#endif  // INTERNAL_ADAPTER_BATCH_HANDLER_H_
