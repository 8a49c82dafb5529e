#ifndef INTERNAL_ADAPTER_BATCH_STORE_H_
#define INTERNAL_ADAPTER_BATCH_STORE_H_

#include <span>
#include <stop_token>
#include <vector>

#include "internal/core/error.h"
#include "internal/domain/aviation.h"

namespace adapter {

// What storing did with one record of a batch.
enum class StoreOutcome {
  kInserted,
  // A row with its uuid was stored before, or earlier in the same batch.
  kDuplicate,
};

// The batch processor's port to storage: writes whole batches of records,
// each batch all or nothing. The records are only read. Safe for use from
// several threads at once, each call storing a batch of its own.
class BatchStore {
 public:
  virtual ~BatchStore() = default;

  // Stores every record of `msgs` in one transaction; a record whose uuid
  // was stored before (or comes twice in `msgs`) is skipped. On success the
  // result holds one outcome per record, in order; of records sharing a
  // uuid the first one not yet stored counts as inserted. An empty span
  // succeeds at once. On error nothing of the batch is committed; the code
  // tells a refused row (kDatabase) from an outage (kUnavailable) or a stop
  // (kCancelled). `stop` bounds the work.
  virtual core::Result<std::vector<StoreOutcome>> Store(
      std::stop_token stop, std::span<const domain::ParsedMessage> msgs) = 0;
};

}  // namespace adapter

#endif  // INTERNAL_ADAPTER_BATCH_STORE_H_
