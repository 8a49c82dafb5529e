#ifndef INTERNAL_APP_BATCH_PROCESSOR_H_
#define INTERNAL_APP_BATCH_PROCESSOR_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/adapter/batch_handler.h"
#include "internal/adapter/batch_publisher.h"
#include "internal/adapter/batch_store.h"
#include "internal/adapter/flight_linker.h"
#include "internal/adapter/parser/parser.h"
#include "internal/core/logger.h"

namespace app {

// What the batch processor counts, handed to whoever keeps the metrics.
// An empty function is not called. `begun` is called in Begin, the others
// in a ticket's Outcomes, so all on the caller's thread.
struct BatchCounters {
  // A batch of `size` telegrams was begun.
  std::function<void(size_t size)> begun;
  // The store of a batch with at least one record took `took`, committed
  // or not.
  std::function<void(std::chrono::nanoseconds took)> store_took;
  // A batch was committed: `rows` records were inserted now, `unparsed` of
  // them hold a telegram the parser could not read.
  std::function<void(uint64_t rows, uint64_t unparsed)> stored;
  // The stream answered the inserted records of a committed batch (or the
  // wait for answers ran out) `took` after the first was sent.
  std::function<void(std::chrono::nanoseconds took)> publish_took;
  // The stream acknowledged `records` records of a committed batch.
  std::function<void(uint64_t records)> published;
};

// The pipelined mode's batch path: parses every telegram of a fetched
// batch, stores all records in one transaction, publishes them all and
// waits for the stream's answers. Several batches are in flight at once:
// Begin only copies a batch and queues it, and writer threads store the
// batches, each call of the store on a batch of its own, so the caller
// fetches the next batch meanwhile. Parser threads parse queued batches
// ahead of the writers, so that a writer that has stored a batch finds the
// next one ready for its statement; a writer with nothing parsed to take
// parses the oldest batch no one parses yet itself. A batch's records are
// sent as soon as it is stored and every earlier batch's records have been
// sent, so the stream receives them in the order the batches were begun. A
// telegram is settled (kDone) only when its row is inserted now and its
// record acknowledged by the stream; every other one (empty, no record,
// stored before, refused by the stream, or its batch not stored) is left
// to the single-telegram path, which then applies the usual failure rules
// (hold during an outage, delayed redelivery, dead letter). When the batch
// statement fails, the whole batch takes that path, so one refused row
// costs only itself; the records of later batches wait until its ticket
// is destroyed.
//
// With a linking store, the writer stores the batch through it, which links
// the records it inserted in the same step, and with a flight publisher
// sends the changes the link made before the batch's records are sent;
// their acknowledgements are awaited with the records'. When the link or a
// flight publication fails, the batch takes the single-telegram path as
// after a failed store: its rows are stored, so that path skips them as
// duplicates, links them again and publishes.
//
// Threads:
//  - Begin, every call of a ticket and its destruction run on the caller's
//    thread, one at a time; BatchPublisher::Wait and the counters run
//    there, in WaitDone and Outcomes.
//  - Parsing runs on the parser and the writer threads, several batches
//    at once (Parser::Parse must allow that); BatchStore::Store on the
//    writer threads. The processor owns both. A store ends early on the
//    batch's stop or on the writer's own stop, which destroying the
//    processor requests.
//  - Records are sent (BatchPublisher::Send) only from a writer thread,
//    right after it stored a batch, or from the thread destroying a ticket
//    whose batch was holding the records of later, stored batches back;
//    one send at a time, in begin order.
//
// Borrows everything; all must outlive it, and its tickets must not
// outlive it. Destroying it stops the writers, a store in progress
// included, and drops the batches no writer has taken.
class BatchProcessor : public adapter::BatchHandler {
 public:
  // `writers` (at least 1) batches are stored at once; `parsers` threads
  // (0: none, the writers parse each batch they take) parse queued batches
  // ahead of them.
  BatchProcessor(adapter::Parser& parser, adapter::BatchStore& store,
                 adapter::BatchPublisher& publisher, logging::Logger& logger,
                 BatchCounters counters = {}, int writers = 1,
                 adapter::LinkingStore* linking = nullptr,
                 adapter::FlightPublisher* flights = nullptr, int parsers = 0);
  ~BatchProcessor() override;
  BatchProcessor(const BatchProcessor&) = delete;
  BatchProcessor& operator=(const BatchProcessor&) = delete;

  int MaxInFlight() const override { return writer_count_; }
  std::unique_ptr<adapter::BatchTicket> Begin(
      std::stop_token stop, std::span<const adapter::BatchItem> items) override;

 private:
  struct Job;
  class Ticket;

  // A writer thread: stores queued batches, parsing those no parser thread
  // has, until stopped.
  void Write(std::stop_token stop);
  // A parser thread: parses queued batches ahead of the writers until
  // stopped.
  void ParseAhead(std::stop_token stop);
  // Parses the payloads of `job` into its records, logging each telegram.
  void Parse(Job& job);
  // Stores the records of `job` (and links them, with a linking store).
  core::Result<std::vector<adapter::StoreOutcome>> Store(std::stop_token stop,
                                                         Job& job);
  // Sends the records of every stored batch whose turn it is.
  void Pump();
  // The outcomes of a finished batch, counted and logged.
  std::vector<adapter::BatchOutcome> Finish(Job& job);

  adapter::Parser& parser_;
  adapter::BatchStore& store_;
  adapter::BatchPublisher& publisher_;
  logging::Logger& logger_;
  const BatchCounters counters_;
  const int writer_count_;
  adapter::LinkingStore* const linking_;     // null: no linking
  adapter::FlightPublisher* const flights_;  // null: changes not published

  std::mutex mu_;  // guards the queues and the state of every job
  std::condition_variable_any queued_;      // a writer may take a batch
  std::condition_variable_any unparsed_;    // a batch waits for a parser
  std::condition_variable_any changed_;     // a batch was stored or sent
  std::deque<std::shared_ptr<Job>> queue_;  // not yet taken by a writer
  std::deque<std::shared_ptr<Job>> order_;  // begun, records not yet sent
  std::vector<std::string> spare_;          // emptied payload buffers
  std::mutex pump_mu_;                      // one sender at a time

  // Last: stopped and joined first.
  std::vector<std::jthread> parsers_;
  std::vector<std::jthread> writers_;
};

}  // namespace app

#endif  // INTERNAL_APP_BATCH_PROCESSOR_H_
