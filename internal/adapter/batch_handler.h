#ifndef INTERNAL_ADAPTER_BATCH_HANDLER_H_
#define INTERNAL_ADAPTER_BATCH_HANDLER_H_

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

// Takes a whole fetched batch through parsing, storage and publication at
// once. Returns one outcome per item, in order.
class BatchHandler {
 public:
  virtual ~BatchHandler() = default;
  virtual std::vector<BatchOutcome> HandleBatch(
      std::stop_token stop, std::span<const BatchItem> items) = 0;
};

}  // namespace adapter

#endif  // INTERNAL_ADAPTER_BATCH_HANDLER_H_
