#include "pkg/di/pipeline.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/core/uuid.h"

namespace di {

using logging::Field;
using Clock = std::chrono::steady_clock;

// One batch from Begin until its ticket is gone and its records are sent
// or skipped.
struct BatchProcessor::Job {
  std::stop_token stop;
  std::vector<std::string> msg_ids;  // one per item
  // The records of the batch and the item each one stands for.
  std::vector<domain::ParsedMessage> records;
  std::vector<size_t> index;

  // Written by the writer before `stored` is set.
  std::optional<core::Error> store_error;
  std::chrono::nanoseconds store_took{0};
  // The records inserted now, moved out of `records`: the ones to publish.
  std::vector<domain::ParsedMessage> fresh;
  std::vector<size_t> fresh_index;
  uint64_t fresh_unparsed = 0;

  // Guarded by mu_.
  bool stored = false;
  bool sent = false;
  bool released = false;
  std::shared_ptr<nats::BatchPublisher::Sent> answers;
};

class BatchProcessor::Ticket : public adapter::BatchTicket {
 public:
  Ticket(BatchProcessor& p, std::shared_ptr<Job> job)
      : p_(p), job_(std::move(job)) {}

  ~Ticket() override {
    {
      std::lock_guard lock(p_.mu_);
      job_->released = true;
    }
    p_.Pump();
  }

  bool WaitStored(std::stop_token stop, Clock::time_point until) override {
    std::unique_lock lock(p_.mu_);
    return p_.changed_.wait_until(lock, stop, until,
                                  [&] { return job_->stored; });
  }

  bool WaitDone(std::stop_token stop, Clock::time_point until) override {
    std::shared_ptr<nats::BatchPublisher::Sent> answers;
    {
      std::unique_lock lock(p_.mu_);
      if (!p_.changed_.wait_until(lock, stop, until, [&] {
            return job_->stored && (job_->store_error || job_->sent);
          })) {
        return false;
      }
      if (job_->store_error) return true;
      answers = job_->answers;
    }
    return p_.publisher_.Wait(*answers, stop, until);
  }

  std::vector<adapter::BatchOutcome> Outcomes() override {
    return p_.Finish(*job_);
  }

 private:
  BatchProcessor& p_;
  std::shared_ptr<Job> job_;
};

BatchProcessor::BatchProcessor(adapter::Parser& parser,
                               postgres::BatchStore& store,
                               nats::BatchPublisher& publisher,
                               metrics::Registry& registry,
                               metrics::TelegramMetrics& counts,
                               logging::Logger& logger, int writers)
    : parse_pool_(parser, kParseThreads),
      store_(store),
      publisher_(publisher),
      counts_(counts),
      logger_(logger),
      batches_(registry.AddCounter("telegram_batches_total",
                                   "Batches fetched in the pipelined mode.")),
      batch_size_(registry.AddGauge("telegram_batch_size",
                                    "Telegrams in the last fetched batch.")),
      writer_count_(std::max(writers, 1)) {
  writers_.reserve(writer_count_);
  for (int i = 0; i < writer_count_; ++i) {
    writers_.emplace_back([this](std::stop_token stop) { Write(stop); });
  }
}

BatchProcessor::~BatchProcessor() = default;

std::unique_ptr<adapter::BatchTicket> BatchProcessor::Begin(
    std::stop_token stop, std::span<const adapter::BatchItem> items) {
  batches_.Inc();
  batch_size_.Set(static_cast<double>(items.size()));
  auto job = std::make_shared<Job>();
  job->stop = stop;
  job->msg_ids.reserve(items.size());
  for (const adapter::BatchItem& item : items) {
    job->msg_ids.emplace_back(item.msg_id);
  }

  std::vector<domain::ParsedMessage>& records = job->records;
  std::vector<size_t>& index = job->index;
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

  {
    std::lock_guard lock(mu_);
    order_.push_back(job);
    queue_.push_back(job);
  }
  queued_.notify_one();
  return std::make_unique<Ticket>(*this, std::move(job));
}

void BatchProcessor::Write(std::stop_token stop) {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mu_);
      if (!queued_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    const auto began = Clock::now();
    core::Result<std::vector<postgres::StoreOutcome>> stored =
        store_.Store(job->stop, job->records);
    job->store_took = Clock::now() - began;
    if (!stored) {
      job->store_error = std::move(stored.error());
    } else {
      // A record whose identifier was stored before goes the single path:
      // it tells a redelivery (published again) from another telegram under
      // a reused identifier (given up), which the batch statement cannot.
      for (size_t r = 0; r < job->records.size(); ++r) {
        if (r < stored->size() &&
            (*stored)[r] == postgres::StoreOutcome::kInserted) {
          if (!job->records[r].Parsed) ++job->fresh_unparsed;
          job->fresh.push_back(std::move(job->records[r]));
          job->fresh_index.push_back(job->index[r]);
        }
      }
    }
    {
      std::lock_guard lock(mu_);
      job->stored = true;
    }
    changed_.notify_all();
    Pump();
  }
}

void BatchProcessor::Pump() {
  std::lock_guard turn(pump_mu_);
  for (;;) {
    std::shared_ptr<Job> next;
    {
      std::lock_guard lock(mu_);
      while (!order_.empty()) {
        const Job& first = *order_.front();
        if (first.released) {
          order_.pop_front();
          continue;
        }
        // A batch not stored yet, or not stored at all, holds the later
        // ones back until its ticket is gone.
        if (first.stored && !first.store_error) {
          next = std::move(order_.front());
          order_.pop_front();
        }
        break;
      }
    }
    if (!next) return;
    std::shared_ptr<nats::BatchPublisher::Sent> answers =
        publisher_.Send(next->fresh);
    {
      std::lock_guard lock(mu_);
      next->answers = std::move(answers);
      next->sent = true;
    }
    changed_.notify_all();
  }
}

std::vector<adapter::BatchOutcome> BatchProcessor::Finish(Job& job) {
  using adapter::BatchOutcome;
  std::vector<BatchOutcome> outcomes(job.msg_ids.size(), BatchOutcome::kSingle);
  if (job.records.empty()) return outcomes;
  counts_.insert_seconds.Observe(job.store_took);
  if (job.store_error) {
    // Nothing of the batch is committed. A refused row, an outage or a stop:
    // the single path sorts it out telegram by telegram.
    logger_.Warn(
        "Batch not stored, handling its telegrams one by one",
        {Field::Int("batch_size", static_cast<int64_t>(job.records.size())),
         Field::Err("error", *job.store_error)});
    return outcomes;
  }
  counts_.stored.Inc(job.fresh.size());
  counts_.unparsed.Inc(job.fresh_unparsed);

  std::shared_ptr<nats::BatchPublisher::Sent> answers;
  {
    std::lock_guard lock(mu_);
    answers = job.answers;
  }
  counts_.publish_seconds.Observe(answers->took());
  const std::vector<nats::PublishOutcome>& published = answers->outcomes();
  for (size_t r = 0; r < job.fresh.size() && r < published.size(); ++r) {
    const size_t i = job.fresh_index[r];
    if (published[r].status) {
      counts_.published.Inc();
      outcomes[i] = BatchOutcome::kDone;
    } else {
      // The row is stored; the single path skips it as a duplicate and
      // publishes again under the same identifier.
      logger_.Error("Failed to publish message",
                    {Field::String("msg_id", job.msg_ids[i]),
                     Field::Err("error", published[r].status.error())});
    }
  }
  return outcomes;
}

}  // namespace di
