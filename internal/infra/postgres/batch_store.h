#ifndef INTERNAL_INFRA_POSTGRES_BATCH_STORE_H_
#define INTERNAL_INFRA_POSTGRES_BATCH_STORE_H_

#include <span>
#include <stop_token>
#include <vector>

#include "internal/adapter/batch_store.h"
#include "internal/adapter/mapper/telegram.h"
#include "internal/core/error.h"
#include "internal/domain/aviation.h"
#include "internal/infra/postgres/db.h"

namespace postgres {

// How a batch reaches the table.
enum class BatchMethod {
  // One INSERT ... SELECT FROM unnest() of one array parameter per column,
  // in the statement's own transaction: one round trip.
  kUnnest,
  // A binary COPY into a session-local staging table emptied at commit,
  // then INSERT ... SELECT from it, in one explicit transaction: four
  // round trips.
  kCopy,
};

using StoreOutcome = adapter::StoreOutcome;

// The batch processor's store: writes batches of parsed telegrams as rows
// of aviation.telegrams, each batch all or nothing. Holds no mutable state: any
// number of threads may store batches at once, each call on a pool connection
// of its own.
class BatchStore : public adapter::BatchStore {
 public:
  struct Options {
    BatchMethod method = BatchMethod::kUnnest;
  };

  // `pool` must outlive the store.
  explicit BatchStore(DB& pool) : BatchStore(pool, Options{}) {}
  BatchStore(DB& pool, Options options);

  // Stores every record of `msgs` in one transaction; a record whose uuid
  // exists already (or comes twice in `msgs`) is skipped by the server.
  // On success the result holds one outcome per record, in order; of
  // records sharing a uuid the first one not yet stored counts as inserted.
  // An empty span succeeds at once. On error nothing of the batch is
  // committed. Errors: "failed to map message %d to DB row: %w" (nothing
  // sent); "failed to store batch: %w" with the database's error, whose
  // code tells a refused row (kDatabase, the message ending in
  // "(SQLSTATE xxxxx)") from a connection that failed (kUnavailable) or a
  // stop (kCancelled).
  core::Result<std::vector<StoreOutcome>> Store(
      std::stop_token stop,
      std::span<const domain::ParsedMessage> msgs) override;

  // Store() with the unnest statement as a step of a pipeline the caller
  // sends inside a transaction of its own. Take() reads its result and
  // answers what Store would (errors not wrapped).
  class PipelinedStore {
   public:
    PipelinedStore(PipelinedStore&&) noexcept;
    ~PipelinedStore();
    std::span<const PipelineStep> steps() const;
    core::Result<std::vector<StoreOutcome>> Take(
        std::span<const ResultHandle> results) const;

   private:
    friend class BatchStore;
    struct State;
    explicit PipelinedStore(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
  };
  // Errors: "failed to map message %d to DB row: %w" and the encoding's.
  core::Result<PipelinedStore> Pipelined(
      std::span<const domain::ParsedMessage> msgs);

  BatchMethod method() const { return options_.method; }

 private:
  core::Result<std::vector<StoreOutcome>> StoreUnnest(
      std::stop_token stop, Conn& conn,
      std::span<const mapper::TelegramRow> rows);
  core::Result<std::vector<StoreOutcome>> StoreCopy(
      std::stop_token stop, Conn& conn,
      std::span<const mapper::TelegramRow> rows);

  DB& pool_;
  const Options options_;
  mapper::TelegramMapper mapper_;
};

}  // namespace postgres

#endif  // INTERNAL_INFRA_POSTGRES_BATCH_STORE_H_
