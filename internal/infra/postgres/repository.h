#ifndef INTERNAL_INFRA_POSTGRES_REPOSITORY_H_
#define INTERNAL_INFRA_POSTGRES_REPOSITORY_H_

#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string_view>

#include "internal/adapter/mapper/telegram.h"
#include "internal/adapter/repository.h"
#include "internal/core/error.h"
#include "internal/core/logger.h"
#include "internal/domain/aviation.h"
#include "internal/infra/postgres/conn.h"
#include "internal/infra/postgres/db.h"

namespace postgres {

// The single-row insert, sent exactly as written here.
inline constexpr std::string_view kInsertTelegramSQL =
    "\n"
    "\t\tINSERT INTO aviation.telegrams (\n"
    "\t\t\tuuid, message_id, date_time, priority_indicator, primary_address,\n"
    "\t\t\tsecondary_addresses, originator, originator_date_time, category,\n"
    "\t\t\tcontent, body_data, received_at, parsed_at, dispatched_at, "
    "need_dispatch\n"
    "\t\t) VALUES (\n"
    "\t\t\t$1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15\n"
    "\t\t)\n"
    "\t\tON CONFLICT (uuid) DO NOTHING\n"
    "\t";

// Writes parsed telegrams as rows of aviation.telegrams. Holds no mutable
// state: any number of threads may call it at once, each call borrowing its
// own connection from the pool. Errors are returned, never logged.
class Repository final : public adapter::Repository {
 public:
  // `pool` and `logger` must outlive the store.
  Repository(DB& pool, logging::Logger& logger);

  // Inserts one row; a row whose uuid already exists is skipped by the
  // server and counts as success when it holds the same raw telegram (a
  // redelivery). Under an identifier stored with other content it logs
  // "Identifier already stored with other content" (warn, `msg_id`) and
  // fails permanently with kAlreadyExists. Logs "Inserted message" (debug) with
  // `uuid` and `message_id`. Errors: "failed to map message to DB row: %w"
  // (nothing sent), "failed to insert message: %w" with the database's
  // error; kCancelled when `stop` fires.
  core::Status InsertOne(std::stop_token stop,
                         const domain::ParsedMessage& msg) override;

  // InsertOne as statements of a pipeline the caller sends inside a
  // transaction of its own: the insert, then the look-up that tells a
  // redelivery from a reused identifier. Take() reads their results and
  // answers what InsertOne would (errors not wrapped), logging as it does.
  // Borrows the repository and the message.
  class PipelinedInsert {
   public:
    PipelinedInsert(PipelinedInsert&&) noexcept;
    ~PipelinedInsert();
    std::span<const PipelineStep> steps() const;
    core::Status Take(std::span<const ResultHandle> results) const;

   private:
    friend class Repository;
    struct State;
    explicit PipelinedInsert(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
  };
  // Errors: "failed to map message to DB row: %w" and the encoding's.
  core::Result<PipelinedInsert> Pipelined(const domain::ParsedMessage& msg);

  // Copies all rows in one binary COPY: all are written or none. An empty
  // list succeeds at once. A uuid that exists already, or twice in the
  // list, fails the whole copy. Logs "Batch inserted messages" (info) with
  // `count` (rows copied) and `attempted`. Errors: "failed to map message
  // %d to DB row: %w" (nothing sent), "failed to batch insert messages: %w".
  core::Status InsertBatch(
      std::stop_token stop,
      std::span<const domain::ParsedMessage> msgs) override;

  // `skipped` is called, on the inserting thread, for each InsertOne whose
  // row the server skipped because the uuid was there. Set it before the
  // first insert; it must return at once.
  void OnSkippedDuplicate(std::function<void()> skipped) {
    skipped_ = std::move(skipped);
  }

 private:
  // After the insert: the logs of a stored row.
  void Inserted(const mapper::TelegramRow& row,
                const domain::ParsedMessage& msg) const;

  DB& pool_;
  mapper::TelegramMapper mapper_;
  logging::Logger& logger_;
  std::function<void()> skipped_;
};

// The store over `pool`; `pool` and `logger` must outlive it.
std::unique_ptr<Repository> ProvideRepository(DB& pool,
                                              logging::Logger& logger);

}  // namespace postgres

#endif  // INTERNAL_INFRA_POSTGRES_REPOSITORY_H_
