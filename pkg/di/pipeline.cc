#include "pkg/di/pipeline.h"

#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

#include "internal/core/uuid.h"

namespace di {

using logging::Field;
using Clock = std::chrono::steady_clock;

BatchProcessor::BatchProcessor(adapter::Parser& parser,
                               postgres::BatchStore& store,
                               nats::BatchPublisher& publisher,
                               metrics::Registry& registry,
                               metrics::TelegramMetrics& counts,
                               logging::Logger& logger)
    : parse_pool_(parser, kParseThreads),
      store_(store),
      publisher_(publisher),
      counts_(counts),
      logger_(logger),
      batches_(registry.AddCounter("telegram_batches_total",
                                   "Batches fetched in the pipelined mode.")),
      batch_size_(registry.AddGauge("telegram_batch_size",
                                    "Telegrams in the last fetched batch.")) {}

std::vector<adapter::BatchOutcome> BatchProcessor::HandleBatch(
    std::stop_token stop, std::span<const adapter::BatchItem> items) {
  using adapter::BatchOutcome;
  std::vector<BatchOutcome> outcomes(items.size(), BatchOutcome::kSingle);
  batches_.Inc();
  batch_size_.Set(static_cast<double>(items.size()));

  // The records that go into the batch, and the item each one stands for.
  std::vector<domain::ParsedMessage> records;
  std::vector<size_t> index;
  records.reserve(items.size());
  index.reserve(items.size());
  std::vector<std::string_view> raw;
  std::vector<size_t> raw_index;
  raw.reserve(items.size());
  raw_index.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    // An empty payload fails on the single path, with its own error.
    if (items[i].payload.empty()) continue;
    raw.push_back(items[i].payload);
    raw_index.push_back(i);
  }
  std::vector<std::unique_ptr<domain::ParsedMessage>> parsed =
      parse_pool_.Parse(raw);
  for (size_t k = 0; k < parsed.size(); ++k) {
    const size_t i = raw_index[k];
    const adapter::BatchItem& item = items[i];
    std::unique_ptr<domain::ParsedMessage>& msg = parsed[k];
    // A missing record fails on the single path too.
    if (!msg) continue;
    // The consumer's identifier replaces the parser's, in the canonical
    // spelling when it is a UUID, as on the single path.
    if (core::Result<core::UuidBytes> id = core::ParseUuid(item.msg_id); id) {
      msg->Uuid = core::FormatUuid(*id);
    } else {
      msg->Uuid.assign(item.msg_id);
    }
    if (msg->Parsed) {
      logger_.Info("Message parsed successfully",
                   {Field::String("msg_id", item.msg_id),
                    Field::String("message_id", msg->MessageID),
                    Field::String("category", msg->Category)});
    } else {
      logger_.Info("Message not parsed",
                   {Field::String("msg_id", item.msg_id),
                    Field::String("content", msg->Content)});
    }
    records.push_back(std::move(*msg));
    index.push_back(i);
  }
  if (records.empty()) return outcomes;

  const auto store_began = Clock::now();
  core::Result<std::vector<postgres::StoreOutcome>> stored =
      store_.Store(stop, records);
  counts_.insert_seconds.Observe(Clock::now() - store_began);
  if (!stored) {
    // Nothing of the batch is committed. A refused row, an outage or a stop:
    // the single path sorts it out telegram by telegram.
    logger_.Warn(
        "Batch not stored, handling its telegrams one by one",
        {Field::Int("batch_size", static_cast<int64_t>(records.size())),
         Field::Err("error", stored.error())});
    return outcomes;
  }
  // A record whose identifier was stored before goes the single path: it
  // tells a redelivery (published again) from another telegram under a
  // reused identifier (given up), which the batch statement cannot.
  std::vector<domain::ParsedMessage> fresh;
  std::vector<size_t> fresh_index;
  fresh.reserve(records.size());
  fresh_index.reserve(records.size());
  for (size_t r = 0; r < records.size(); ++r) {
    if (r < stored->size() &&
        (*stored)[r] == postgres::StoreOutcome::kInserted) {
      counts_.stored.Inc();
      if (!records[r].Parsed) counts_.unparsed.Inc();
      fresh.push_back(std::move(records[r]));
      fresh_index.push_back(index[r]);
    }
  }

  const auto publish_began = Clock::now();
  std::vector<nats::PublishOutcome> published = publisher_.Publish(fresh);
  counts_.publish_seconds.Observe(Clock::now() - publish_began);
  for (size_t r = 0; r < fresh.size() && r < published.size(); ++r) {
    if (published[r].status) {
      counts_.published.Inc();
      outcomes[fresh_index[r]] = BatchOutcome::kDone;
    } else {
      // The row is stored; the single path skips it as a duplicate and
      // publishes again under the same identifier.
      logger_.Error("Failed to publish message",
                    {Field::String("msg_id", items[fresh_index[r]].msg_id),
                     Field::Err("error", published[r].status.error())});
    }
  }
  return outcomes;
}

}  // namespace di
