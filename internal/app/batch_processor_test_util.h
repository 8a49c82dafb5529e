#ifndef INTERNAL_APP_BATCH_PROCESSOR_TEST_UTIL_H_
#define INTERNAL_APP_BATCH_PROCESSOR_TEST_UTIL_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/app/batch_processor.h"

// Fakes of the batch processor's ports and the harness its tests share:
// a parser, store and record publisher that keep what they saw, the
// counters, and the beginning and awaiting of a batch.
namespace app {

using Clock = std::chrono::steady_clock;

// Long enough for any wait that must succeed; a wait that must run out
// uses kShort.
inline constexpr auto kLong = std::chrono::seconds(20);
inline constexpr auto kShort = std::chrono::milliseconds(300);

// The batch a record belongs to: its payload up to the first '-'.
inline std::string BatchOf(const domain::ParsedMessage& m) {
  return m.Content.substr(0, m.Content.find('-'));
}

// Gives each payload a record with the payload as its content; "...-nil"
// gives none and "...-junk" a record that is not parsed.
class FakeParser : public adapter::Parser {
 public:
  std::unique_ptr<domain::ParsedMessage> Parse(std::string_view raw) override {
    if (raw.ends_with("-nil")) return nullptr;
    auto m =
        std::make_unique<domain::ParsedMessage>(domain::NewParsedMessage());
    {
      std::lock_guard lock(mu_);
      parsed_.emplace_back(raw);
      cv_.notify_all();
    }
    m->Uuid = "00000000-0000-4000-8000-000000000000";  // the parser's own
    m->Content.assign(raw);
    m->Parsed = !raw.ends_with("-junk");
    if (m->Parsed) {
      m->MessageID.assign(raw);
      m->Category = "DEP";
    }
    return m;
  }

  // Every payload parsed so far, in the order the parses began.
  std::vector<std::string> Parsed() {
    std::lock_guard lock(mu_);
    return parsed_;
  }
  bool WaitParsed(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLong, [&] { return parsed_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> parsed_;
};

// Stores batches as each batch's script says, and keeps what it saw.
class FakeStore : public adapter::BatchStore {
 public:
  struct Script {
    std::optional<core::Error> error = std::nullopt;
    std::set<std::string> duplicates = {};  // contents stored before
    bool gated = false;                     // waits for Open
    bool until_stopped = false;  // waits for its stop, then cancelled
  };

  explicit FakeStore(std::map<std::string, Script> scripts = {})
      : scripts_(std::move(scripts)) {}

  core::Result<std::vector<adapter::StoreOutcome>> Store(
      std::stop_token stop,
      std::span<const domain::ParsedMessage> msgs) override {
    const std::string batch = msgs.empty() ? "" : BatchOf(msgs.front());
    const Script script = scripts_.count(batch) ? scripts_.at(batch) : Script{};
    std::unique_lock lock(mu_);
    entered_.push_back(batch);
    cv_.notify_all();
    if (script.until_stopped) {
      cv_.wait_for(lock, stop, kLong, [] { return false; });
      if (stop.stop_requested()) ++stopped_;
      return core::Error(core::Code::kCancelled, "stopped");
    }
    if (script.gated) cv_.wait_for(lock, stop, kLong, [&] { return open_; });
    done_.push_back(batch);
    if (script.error) return *script.error;
    std::vector<adapter::StoreOutcome> out;
    for (const domain::ParsedMessage& m : msgs) {
      out.push_back(script.duplicates.count(m.Content)
                        ? adapter::StoreOutcome::kDuplicate
                        : adapter::StoreOutcome::kInserted);
    }
    return out;
  }

  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitEntered(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLong, [&] { return entered_.size() >= n; });
  }
  std::vector<std::string> Entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  std::vector<std::string> Done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  // How many stores ended on their stop.
  int Stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }

 private:
  const std::map<std::string, Script> scripts_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool open_ = false;
  int stopped_ = 0;
  std::vector<std::string> entered_;  // batches, as their stores began
  std::vector<std::string> done_;     // batches, as their stores ended
};

class FakeSent : public adapter::BatchPublisher::Sent {
 public:
  explicit FakeSent(std::vector<adapter::PublishOutcome> outcomes)
      : outcomes_(std::move(outcomes)) {}
  const std::vector<adapter::PublishOutcome>& outcomes() const override {
    return outcomes_;
  }
  std::chrono::nanoseconds took() const override {
    return std::chrono::milliseconds(1);
  }

 private:
  std::vector<adapter::PublishOutcome> outcomes_;
};

// Answers at once: every record acknowledged but the refused ones.
class FakePublisher : public adapter::BatchPublisher {
 public:
  explicit FakePublisher(std::set<std::string> refused = {})
      : refused_(std::move(refused)) {}

  std::shared_ptr<Sent> Send(
      std::span<const domain::ParsedMessage> msgs) override {
    std::vector<adapter::PublishOutcome> out(msgs.size());
    std::lock_guard lock(mu_);
    threads_.push_back(std::this_thread::get_id());
    for (size_t i = 0; i < msgs.size(); ++i) {
      sent_.push_back(msgs[i]);
      if (refused_.count(msgs[i].Content)) {
        out[i].status = core::Error(core::Code::kMessaging, "refused");
      }
    }
    return std::make_shared<FakeSent>(std::move(out));
  }
  bool Wait(Sent&, std::stop_token, Clock::time_point) override { return true; }

  std::vector<domain::ParsedMessage> Records() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<std::string> SentContents() {
    std::vector<std::string> out;
    for (const domain::ParsedMessage& m : Records()) out.push_back(m.Content);
    return out;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  const std::set<std::string> refused_;
  std::mutex mu_;
  std::vector<domain::ParsedMessage> sent_;
  std::vector<std::thread::id> threads_;  // one per Send
};

// What the processor counted.
struct Counted {
  uint64_t begun = 0, stores = 0, rows = 0, unparsed = 0, published = 0;
  bool operator==(const Counted&) const = default;
};

class Harness {
 public:
  BatchCounters Counters() {
    return {
        .begun = [this](size_t) { ++counted.begun; },
        .store_took = [this](std::chrono::nanoseconds) { ++counted.stores; },
        .stored =
            [this](uint64_t rows, uint64_t unparsed) {
              counted.rows += rows;
              counted.unparsed += unparsed;
            },
        .publish_took = [](std::chrono::nanoseconds) {},
        .published = [this](uint64_t n) { counted.published += n; }};
  }

  Counted counted;
  FakeParser parser;
  logging::Logger logger{logging::LoggerOptions{
      .writer = [](std::string_view) {},
  }};
};

// The message identifier of item `i`, in a spelling that is not the
// canonical one, and that canonical spelling.
inline std::string MsgId(size_t i) {
  return "{6F1C1C9E-5D2B-4F7E-9A51-0C8D2F0E3B" + std::to_string(10 + i) + "}";
}
inline std::string CanonicalId(size_t i) {
  return "6f1c1c9e-5d2b-4f7e-9a51-0c8d2f0e3b" + std::to_string(10 + i);
}

// Begins the batch of `payloads`, item i under MsgId(i).
inline std::unique_ptr<adapter::BatchTicket> Begin(
    BatchProcessor& p, const std::vector<std::string>& payloads,
    std::stop_token stop = {}) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < payloads.size(); ++i) ids.push_back(MsgId(i));
  std::vector<adapter::BatchItem> items;
  for (size_t i = 0; i < payloads.size(); ++i) {
    items.push_back({.payload = payloads[i], .msg_id = ids[i]});
  }
  return p.Begin(stop, items);
}

inline bool WaitDone(adapter::BatchTicket& t,
                     std::chrono::milliseconds d = kLong) {
  return t.WaitDone({}, Clock::now() + d);
}

}  // namespace app

#endif  // INTERNAL_APP_BATCH_PROCESSOR_TEST_UTIL_H_
