#include "internal/app/batch_processor.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/app/record_identity.h"

namespace app {

using logging::Field;
using Clock = std::chrono::steady_clock;

// Payload buffers kept for later batches once parsed, at most this many
// and none larger than kLargestSpare: the caller's thread then copies each
// batch without asking the allocator for its largest piece.
constexpr size_t kSpareBuffers = 32;
constexpr size_t kLargestSpare = 1 << 20;

// One batch from Begin until its ticket is gone and its records are sent
// or skipped.
struct BatchProcessor::Job {
  std::stop_token stop;
  // The items' message identifiers, one after the other, and a view of
  // each.
  std::string ids;
  std::vector<std::string_view> msg_ids;
  // The items' payloads, one after the other, and a view of each; until
  // the batch is parsed.
  std::string payloads;
  std::vector<std::string_view> raw;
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
  // Written by the writer before `stored` is set: the fresh records could
  // not be linked, or the flight changes the link made, on their way.
  std::optional<core::Error> link_error;
  std::unique_ptr<adapter::FlightPublisher::Sent> flights_sent;

  // The batch goes the single path whole.
  bool failed() const { return store_error || link_error; }

  // Guarded by mu_. A batch in the queue is parsing while a parser thread
  // parses it, and parsed after; a writer takes it whole.
  bool parsing = false;
  bool parsed = false;
  bool stored = false;
  bool sent = false;
  bool released = false;
  std::shared_ptr<adapter::BatchPublisher::Sent> answers;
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
    std::shared_ptr<adapter::BatchPublisher::Sent> answers;
    {
      std::unique_lock lock(p_.mu_);
      if (!p_.changed_.wait_until(lock, stop, until, [&] {
            return job_->stored && (job_->failed() || job_->sent);
          })) {
        return false;
      }
      if (job_->failed()) return true;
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
                               adapter::BatchStore& store,
                               adapter::BatchPublisher& publisher,
                               logging::Logger& logger, BatchCounters counters,
                               int writers, adapter::LinkingStore* linking,
                               adapter::FlightPublisher* flights, int parsers)
    : parser_(parser),
      store_(store),
      publisher_(publisher),
      logger_(logger),
      counters_(std::move(counters)),
      writer_count_(std::max(writers, 1)),
      linking_(linking),
      flights_(flights) {
  parsers_.reserve(static_cast<size_t>(std::max(parsers, 0)));
  for (int i = 0; i < parsers; ++i) {
    parsers_.emplace_back([this](std::stop_token stop) { ParseAhead(stop); });
  }
  writers_.reserve(writer_count_);
  for (int i = 0; i < writer_count_; ++i) {
    writers_.emplace_back([this](std::stop_token stop) { Write(stop); });
  }
}

BatchProcessor::~BatchProcessor() {
  // All at once, so that no writer's store goes on while another is
  // joined; the members' destruction then joins them.
  for (std::jthread& writer : writers_) writer.request_stop();
  for (std::jthread& parser : parsers_) parser.request_stop();
}

std::unique_ptr<adapter::BatchTicket> BatchProcessor::Begin(
    std::stop_token stop, std::span<const adapter::BatchItem> items) {
  if (counters_.begun) counters_.begun(items.size());
  auto job = std::make_shared<Job>();
  job->stop = stop;
  size_t id_bytes = 0;
  size_t bytes = 0;
  for (const adapter::BatchItem& item : items) {
    id_bytes += item.msg_id.size();
    bytes += item.payload.size();
  }
  // The views are taken once each buffer holds all it will hold.
  job->ids.reserve(id_bytes);
  job->msg_ids.reserve(items.size());
  for (const adapter::BatchItem& item : items) {
    const size_t at = job->ids.size();
    job->ids.append(item.msg_id);
    job->msg_ids.emplace_back(job->ids.data() + at, item.msg_id.size());
  }
  // One copy of every payload, so that they are parsed whatever becomes of
  // the caller's messages meanwhile.
  {
    std::lock_guard lock(mu_);
    if (!spare_.empty()) {
      job->payloads = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  job->payloads.reserve(bytes);
  job->raw.reserve(items.size());
  for (const adapter::BatchItem& item : items) {
    const size_t at = job->payloads.size();
    job->payloads.append(item.payload);
    job->raw.emplace_back(job->payloads.data() + at, item.payload.size());
  }

  {
    std::lock_guard lock(mu_);
    order_.push_back(job);
    queue_.push_back(job);
  }
  // An idle writer takes it at once and parses it itself; else a parser
  // thread parses it while the writers store.
  queued_.notify_one();
  unparsed_.notify_one();
  return std::make_unique<Ticket>(*this, std::move(job));
}

void BatchProcessor::Parse(Job& job) {
  job.records.reserve(job.raw.size());
  job.index.reserve(job.raw.size());
  for (size_t i = 0; i < job.raw.size(); ++i) {
    // An empty payload fails on the single path, with its own error.
    if (job.raw[i].empty()) continue;
    std::unique_ptr<domain::ParsedMessage> msg = parser_.Parse(job.raw[i]);
    // A missing record fails on the single path too.
    if (!msg) continue;
    AdoptMessageId(*msg, job.msg_ids[i]);
    LogParseResult(logger_, *msg, job.msg_ids[i]);
    job.records.push_back(std::move(*msg));
    job.index.push_back(i);
  }
  // The raw text is not needed any more; its buffer serves a later batch.
  job.raw = {};
  std::string spent = std::move(job.payloads);
  job.payloads = {};
  spent.clear();
  std::lock_guard lock(mu_);
  if (spare_.size() < kSpareBuffers && spent.capacity() <= kLargestSpare) {
    spare_.push_back(std::move(spent));
  }
}

void BatchProcessor::ParseAhead(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mu_);
      auto unparsed = [&] {
        for (const std::shared_ptr<Job>& j : queue_) {
          if (!j->parsing && !j->parsed) return j;
        }
        return std::shared_ptr<Job>();
      };
      if (!unparsed_.wait(lock, stop, [&] { return unparsed() != nullptr; })) {
        return;
      }
      job = unparsed();
      job->parsing = true;
    }
    Parse(*job);
    {
      std::lock_guard lock(mu_);
      job->parsing = false;
      job->parsed = true;
    }
    queued_.notify_one();
  }
}

void BatchProcessor::Write(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::shared_ptr<Job> job;
    bool parsed = false;
    {
      std::unique_lock lock(mu_);
      // The oldest parsed batch, else the oldest no parser thread has; one
      // a parser thread is on is left to it.
      auto next = [&] {
        auto it = std::find_if(queue_.begin(), queue_.end(),
                               [](const auto& j) { return j->parsed; });
        if (it == queue_.end()) {
          it = std::find_if(queue_.begin(), queue_.end(),
                            [](const auto& j) { return !j->parsing; });
        }
        return it;
      };
      if (!queued_.wait(lock, stop, [&] { return next() != queue_.end(); })) {
        return;
      }
      const auto it = next();
      job = std::move(*it);
      queue_.erase(it);
      parsed = job->parsed;
    }
    if (!parsed) Parse(*job);

    // The store ends on the batch's stop or on this writer's.
    std::stop_source either;
    std::stop_callback writer_stopped(stop, [&] { either.request_stop(); });
    std::stop_callback batch_stopped(job->stop, [&] { either.request_stop(); });
    const auto began = Clock::now();
    core::Result<std::vector<adapter::StoreOutcome>> stored =
        Store(either.get_token(), *job);
    job->store_took = Clock::now() - began;
    if (!stored) {
      job->store_error = std::move(stored.error());
    } else {
      // A record whose identifier was stored before goes the single path:
      // it tells a redelivery (published again) from another telegram under
      // a reused identifier (given up), which the batch statement cannot.
      for (size_t r = 0; r < job->records.size(); ++r) {
        if (r < stored->size() &&
            (*stored)[r] == adapter::StoreOutcome::kInserted) {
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

core::Result<std::vector<adapter::StoreOutcome>> BatchProcessor::Store(
    std::stop_token stop, Job& job) {
  if (linking_ == nullptr) return store_.Store(std::move(stop), job.records);
  core::Result<adapter::LinkingStore::LinkedBatch> linked =
      linking_->StoreAndLink(std::move(stop), job.records);
  if (!linked) return tl::unexpected(std::move(linked).error());
  if (!linked->link) {
    job.link_error = std::move(linked->link).error();
  } else if (flights_ != nullptr && !linked->changes.empty()) {
    job.flights_sent = flights_->Send(linked->changes);
  }
  return std::move(linked->outcomes);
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
        if (first.stored && !first.failed()) {
          next = std::move(order_.front());
          order_.pop_front();
        }
        break;
      }
    }
    if (!next) return;
    std::shared_ptr<adapter::BatchPublisher::Sent> answers =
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
  if (counters_.store_took) counters_.store_took(job.store_took);
  if (job.store_error) {
    // Nothing of the batch is committed. A refused row, an outage or a stop:
    // the single path sorts it out telegram by telegram.
    logger_.Warn(
        "Batch not stored, handling its telegrams one by one",
        {Field::Int("batch_size", static_cast<int64_t>(job.records.size())),
         Field::Err("error", *job.store_error)});
    return outcomes;
  }
  if (counters_.stored) counters_.stored(job.fresh.size(), job.fresh_unparsed);
  if (job.link_error) {
    // The rows are committed; the single path finds them stored, links them
    // again and publishes them.
    logger_.Warn(
        "Batch not linked to flights, handling its telegrams one by one",
        {Field::Int("batch_size", static_cast<int64_t>(job.records.size())),
         Field::Err("error", *job.link_error)});
    return outcomes;
  }

  if (job.flights_sent) {
    if (core::Status st = job.flights_sent->Wait(); !st) {
      // As after a failed link: the single path publishes them again.
      logger_.Warn(
          "Batch flight changes not published, handling its telegrams one "
          "by one",
          {Field::Int("batch_size", static_cast<int64_t>(job.records.size())),
           Field::Err("error", st.error())});
      return outcomes;
    }
  }

  std::shared_ptr<adapter::BatchPublisher::Sent> answers;
  {
    std::lock_guard lock(mu_);
    answers = job.answers;
  }
  if (counters_.publish_took) counters_.publish_took(answers->took());
  const std::vector<adapter::PublishOutcome>& published = answers->outcomes();
  uint64_t acknowledged = 0;
  for (size_t r = 0; r < job.fresh.size() && r < published.size(); ++r) {
    const size_t i = job.fresh_index[r];
    if (published[r].status) {
      ++acknowledged;
      outcomes[i] = BatchOutcome::kDone;
    } else {
      // The row is stored; the single path skips it as a duplicate and
      // publishes again under the same identifier.
      logger_.Error("Failed to publish message",
                    {Field::String("msg_id", job.msg_ids[i]),
                     Field::Err("error", published[r].status.error())});
    }
  }
  if (counters_.published) counters_.published(acknowledged);
  return outcomes;
}

}  // namespace app
