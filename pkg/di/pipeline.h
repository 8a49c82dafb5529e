#ifndef PKG_DI_PIPELINE_H_
#define PKG_DI_PIPELINE_H_

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "internal/adapter/batch_handler.h"
#include "internal/adapter/parser/parser.h"
#include "internal/core/logger.h"
#include "internal/infra/nats/batch_publisher.h"
#include "internal/infra/postgres/batch_store.h"
#include "internal/metrics/registry.h"
#include "internal/metrics/telegram_metrics.h"

namespace di {

// The pipelined mode's batch path: parses every telegram of a fetched
// batch, stores all records in one transaction, publishes them all and
// waits for the stream's answers. Several batches are in flight at once:
// Begin only copies a batch and queues it, and writer threads parse and
// store the batches, each on a pool connection of its own, so the caller
// fetches the next batch meanwhile. A batch's records are sent as soon as
// it is stored and every earlier batch's records have been sent, so the
// stream receives them in the order the batches were begun. A telegram is
// settled only when its row is committed and its record acknowledged by
// the stream; every other one is left to the single-telegram path, which
// then applies the usual failure rules (hold during an outage, delayed
// redelivery, dead letter). When the batch statement fails, the whole
// batch takes that path, so one refused row costs only itself; the records
// of later batches wait until its ticket is destroyed.
//
// Borrows everything; all must outlive it, and its tickets must not
// outlive it. Begin and the tickets are used by one thread at a time.
class BatchProcessor : public adapter::BatchHandler {
 public:
  // `writers` (at least 1) batches are stored at once.
  BatchProcessor(adapter::Parser& parser, postgres::BatchStore& store,
                 nats::BatchPublisher& publisher, metrics::Registry& registry,
                 metrics::TelegramMetrics& counts, logging::Logger& logger,
                 int writers = 1);
  ~BatchProcessor() override;
  BatchProcessor(const BatchProcessor&) = delete;
  BatchProcessor& operator=(const BatchProcessor&) = delete;

  int MaxInFlight() const override { return writer_count_; }
  std::unique_ptr<adapter::BatchTicket> Begin(
      std::stop_token stop, std::span<const adapter::BatchItem> items) override;

 private:
  struct Job;
  class Ticket;

  // A writer thread: parses and stores queued batches until stopped.
  void Write(std::stop_token stop);
  // Parses the payloads of `job` into its records, logging each telegram.
  void Parse(Job& job);
  // Sends the records of every stored batch whose turn it is.
  void Pump();
  // The outcomes of a finished batch, counted and logged.
  std::vector<adapter::BatchOutcome> Finish(Job& job);

  adapter::Parser& parser_;
  postgres::BatchStore& store_;
  nats::BatchPublisher& publisher_;
  metrics::TelegramMetrics& counts_;
  logging::Logger& logger_;
  metrics::Counter& batches_;
  metrics::Gauge& batch_size_;
  const int writer_count_;

  std::mutex mu_;  // guards the queues and the state of every job
  std::condition_variable_any queued_;      // a batch waits for a writer
  std::condition_variable_any changed_;     // a batch was stored or sent
  std::deque<std::shared_ptr<Job>> queue_;  // not yet taken by a writer
  std::deque<std::shared_ptr<Job>> order_;  // begun, records not yet sent
  std::mutex pump_mu_;                      // one sender at a time

  std::vector<std::jthread> writers_;  // last: stopped and joined first
};

}  // namespace di

#endif  // PKG_DI_PIPELINE_H_
