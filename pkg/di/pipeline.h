#ifndef PKG_DI_PIPELINE_H_
#define PKG_DI_PIPELINE_H_

#include <span>
#include <stop_token>
#include <vector>

#include "internal/adapter/batch_handler.h"
#include "internal/adapter/parser/parse_pool.h"
#include "internal/adapter/parser/parser.h"
#include "internal/core/logger.h"
#include "internal/infra/nats/batch_publisher.h"
#include "internal/infra/postgres/batch_store.h"
#include "internal/metrics/registry.h"
#include "internal/metrics/telegram_metrics.h"

namespace di {

// The pipelined mode's batch path: parses every telegram of a fetched
// batch, stores all records in one transaction, publishes them all in
// order and waits for the stream's answers. A telegram is settled only
// when its row is committed and its record acknowledged by the stream;
// every other one is left to the single-telegram path, which then applies
// the usual failure rules (hold during an outage, delayed redelivery, dead
// letter). When the batch statement fails, the whole batch takes that
// path, so one refused row costs only itself.
//
// Borrows everything; all must outlive it. One batch at a time.
class BatchProcessor : public adapter::BatchHandler {
 public:
  // Parser threads per batch, the caller's included: a batch of 50 parses
  // about three times as fast on four as on one.
  static constexpr int kParseThreads = 4;

  BatchProcessor(adapter::Parser& parser, postgres::BatchStore& store,
                 nats::BatchPublisher& publisher, metrics::Registry& registry,
                 metrics::TelegramMetrics& counts, logging::Logger& logger);

  std::vector<adapter::BatchOutcome> HandleBatch(
      std::stop_token stop, std::span<const adapter::BatchItem> items) override;

 private:
  adapter::ParsePool parse_pool_;
  postgres::BatchStore& store_;
  nats::BatchPublisher& publisher_;
  metrics::TelegramMetrics& counts_;
  logging::Logger& logger_;
  metrics::Counter& batches_;
  metrics::Gauge& batch_size_;
};

}  // namespace di

#endif  // PKG_DI_PIPELINE_H_
