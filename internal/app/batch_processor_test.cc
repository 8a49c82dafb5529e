#include "internal/app/batch_processor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace app {
namespace {

using adapter::BatchOutcome;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Long enough for any wait that must succeed; a wait that must run out
// uses kShort.
constexpr auto kLong = 20s;
constexpr auto kShort = 300ms;

// The batch a record belongs to: its payload up to the first '-'.
std::string BatchOf(const domain::ParsedMessage& m) {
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
  std::chrono::nanoseconds took() const override { return 1ms; }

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

// Stores through `store`, then links as told: each call's record contents
// are kept, and the changes of the batch of its first record returned (or,
// as a failure to link, its error).
class FakeLinkingStore : public adapter::LinkingStore {
 public:
  using Answer = core::Result<std::vector<adapter::FlightChange>>;
  FakeLinkingStore(adapter::BatchStore& store,
                   std::map<std::string, Answer> answers = {})
      : store_(store), answers_(std::move(answers)) {}

  core::Result<Linked> InsertAndLink(std::stop_token,
                                     const domain::ParsedMessage&) override {
    return core::Error(core::Code::kInvalidArgument, "not on this path");
  }
  core::Result<LinkedBatch> StoreAndLink(
      std::stop_token stop,
      std::span<const domain::ParsedMessage> msgs) override {
    core::Result<std::vector<adapter::StoreOutcome>> stored =
        store_.Store(stop, msgs);
    if (!stored) return tl::unexpected(stored.error());
    std::vector<std::string> contents;
    for (const domain::ParsedMessage& m : msgs) contents.push_back(m.Content);
    LinkedBatch out;
    out.outcomes = std::move(*stored);
    std::lock_guard lock(mu_);
    calls_.push_back(contents);
    const std::string batch = msgs.empty() ? "" : BatchOf(msgs.front());
    const auto it = answers_.find(batch);
    if (it == answers_.end()) return out;
    if (!it->second) {
      out.link = it->second.error();
    } else {
      out.changes = *it->second;
    }
    return out;
  }
  std::vector<std::vector<std::string>> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  adapter::BatchStore& store_;
  const std::map<std::string, Answer> answers_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;
};

// Keeps each sent change's flight, with how many records the record
// publisher had sent by then; the answers of a send that holds the flight
// named `refused` fail.
class FakeFlightPublisher : public adapter::FlightPublisher {
 public:
  FakeFlightPublisher(FakePublisher& records, std::string refused = "")
      : records_(records), refused_(std::move(refused)) {}

  std::unique_ptr<Sent> Send(
      std::span<const adapter::FlightChange> changes) override {
    const size_t sent = records_.Records().size();
    bool refused = false;
    std::lock_guard lock(mu_);
    for (const adapter::FlightChange& change : changes) {
      published_.push_back(change.flight_id + "@" + std::to_string(sent));
      refused = refused || change.flight_id == refused_;
    }
    return std::make_unique<Answers>(refused);
  }
  std::vector<std::string> Published() {
    std::lock_guard lock(mu_);
    return published_;
  }

 private:
  class Answers : public Sent {
   public:
    explicit Answers(bool refused) : refused_(refused) {}
    core::Status Wait() override {
      if (!refused_) return core::Ok();
      return core::Error(core::Code::kMessaging, "no stream")
          .Mark(core::Failure::kTransient, "nats");
    }

   private:
    const bool refused_;
  };

  FakePublisher& records_;
  const std::string refused_;
  std::mutex mu_;
  std::vector<std::string> published_;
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
std::string MsgId(size_t i) {
  return "{6F1C1C9E-5D2B-4F7E-9A51-0C8D2F0E3B" + std::to_string(10 + i) + "}";
}
std::string CanonicalId(size_t i) {
  return "6f1c1c9e-5d2b-4f7e-9a51-0c8d2f0e3b" + std::to_string(10 + i);
}

// Begins the batch of `payloads`, item i under MsgId(i).
std::unique_ptr<adapter::BatchTicket> Begin(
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

bool WaitDone(adapter::BatchTicket& t, std::chrono::milliseconds d = kLong) {
  return t.WaitDone({}, Clock::now() + d);
}

TEST(BatchProcessorTest, OutcomeOfEachTelegram) {
  struct Case {
    std::string name;
    std::vector<std::string> payloads;
    std::set<std::string> duplicates = {};  // the store had these
    std::set<std::string> refused = {};     // the stream refuses these
    std::vector<BatchOutcome> want = {};
    std::vector<std::string> want_sent = {};
    Counted want_counted = {};
  };
  const BatchOutcome kDone = BatchOutcome::kDone;
  const BatchOutcome kSingle = BatchOutcome::kSingle;
  const std::vector<Case> cases = {
      {.name = "stored and acknowledged",
       .payloads = {"A-1", "A-2", "A-3"},
       .want = {kDone, kDone, kDone},
       .want_sent = {"A-1", "A-2", "A-3"},
       .want_counted = {.begun = 1, .stores = 1, .rows = 3, .published = 3}},
      {.name = "refused by the stream",
       .payloads = {"A-1", "A-2", "A-3"},
       .refused = {"A-2"},
       .want = {kDone, kSingle, kDone},
       .want_sent = {"A-1", "A-2", "A-3"},
       .want_counted = {.begun = 1, .stores = 1, .rows = 3, .published = 2}},
      {.name = "stored before",
       .payloads = {"A-1", "A-2", "A-3"},
       .duplicates = {"A-2"},
       .want = {kDone, kSingle, kDone},
       .want_sent = {"A-1", "A-3"},
       .want_counted = {.begun = 1, .stores = 1, .rows = 2, .published = 2}},
      {.name = "empty, no record, and not parsed",
       .payloads = {"", "A-nil", "A-junk"},
       .want = {kSingle, kSingle, kDone},
       .want_sent = {"A-junk"},
       .want_counted =
           {.begun = 1, .stores = 1, .rows = 1, .unparsed = 1, .published = 1}},
      {.name = "no record at all",
       .payloads = {"", "A-nil"},
       .want = {kSingle, kSingle},
       .want_sent = {},
       .want_counted = {.begun = 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    FakeStore store({{"A", {.duplicates = c.duplicates}}});
    FakePublisher publisher(c.refused);
    BatchProcessor p(h.parser, store, publisher, h.logger, h.Counters());

    auto ticket = Begin(p, c.payloads);
    ASSERT_TRUE(WaitDone(*ticket));
    EXPECT_EQ(ticket->Outcomes(), c.want);
    EXPECT_EQ(publisher.SentContents(), c.want_sent);
    EXPECT_EQ(h.counted, c.want_counted);
    // Each record goes out under its item's identifier, spelled as the
    // row holds it.
    for (const domain::ParsedMessage& m : publisher.Records()) {
      size_t item = 0;
      while (c.payloads[item] != m.Content) ++item;
      EXPECT_EQ(m.Uuid, CanonicalId(item)) << m.Content;
    }
  }
}

TEST(BatchProcessorTest, FailedStoreGoesSingleAndHoldsLaterBatches) {
  Harness h;
  FakeStore store(
      {{"A", {.error = core::Error(core::Code::kDatabase, "refused row")}}});
  FakePublisher publisher;
  BatchProcessor p(h.parser, store, publisher, h.logger, h.Counters(),
                   /*writers=*/2);

  auto a = Begin(p, {"A-1", "A-2"});
  auto b = Begin(p, {"B-1", "B-2"});
  ASSERT_TRUE(WaitDone(*a));
  EXPECT_EQ(a->Outcomes(), std::vector(2, BatchOutcome::kSingle));
  ASSERT_TRUE(b->WaitStored({}, Clock::now() + kLong));
  // Stored, but held while the failed batch's telegrams go one by one.
  EXPECT_FALSE(WaitDone(*b, kShort));
  EXPECT_TRUE(publisher.Records().empty());

  a.reset();
  ASSERT_TRUE(WaitDone(*b));
  EXPECT_EQ(b->Outcomes(), std::vector(2, BatchOutcome::kDone));
  EXPECT_EQ(publisher.SentContents(), (std::vector<std::string>{"B-1", "B-2"}));
  // Both stores timed; only the committed one's rows counted.
  EXPECT_EQ(h.counted,
            (Counted{.begun = 2, .stores = 2, .rows = 2, .published = 2}));
}

// A batch is stored and linked in one call, and its flight changes sent
// before its records; a failed link or flight publication sends the whole
// batch the single path, its rows counted as stored.
TEST(BatchProcessorTest, FlightStage) {
  const adapter::FlightChange fa{"fa", 1, "{}"}, fb{"fb", 2, "{}"};
  struct Case {
    std::string name;
    std::vector<std::string> payloads;
    std::set<std::string> duplicates = {};
    FakeLinkingStore::Answer answer = std::vector<adapter::FlightChange>{};
    std::string refuse = "";  // the flight publisher refuses this flight
    std::vector<std::vector<std::string>> want_links;
    // Each sent flight with the records sent before it.
    std::vector<std::string> want_flights;
    std::vector<BatchOutcome> want;
    std::vector<std::string> want_sent;
    uint64_t want_rows = 0;
  };
  const BatchOutcome kDone = BatchOutcome::kDone;
  const BatchOutcome kSingle = BatchOutcome::kSingle;
  const std::vector<Case> cases = {
      {.name = "one call per batch, changes before records",
       .payloads = {"A-1", "A-2", "A-3", "A-nil"},
       .duplicates = {"A-2"},
       .answer = std::vector<adapter::FlightChange>{fa, fb},
       .want_links = {{"A-1", "A-2", "A-3"}},
       .want_flights = {"fa@0", "fb@0"},
       .want = {kDone, kSingle, kDone, kSingle},
       .want_sent = {"A-1", "A-3"},
       .want_rows = 2},
      {.name = "nothing inserted, nothing sent",
       .payloads = {"A-1"},
       .duplicates = {"A-1"},
       .want_links = {{"A-1"}},
       .want_flights = {},
       .want = {kSingle},
       .want_sent = {}},
      {.name = "a failed link sends the batch the single path",
       .payloads = {"A-1", "A-2"},
       .answer = core::Error(core::Code::kUnavailable, "down")
                     .Mark(core::Failure::kTransient, "postgres"),
       .want_links = {{"A-1", "A-2"}},
       .want_flights = {},
       .want = {kSingle, kSingle},
       .want_sent = {},
       .want_rows = 2},
      {.name = "a refused flight sends the batch the single path",
       .payloads = {"A-1", "A-2"},
       .answer = std::vector<adapter::FlightChange>{fa, fb},
       .refuse = "fa",
       .want_links = {{"A-1", "A-2"}},
       .want_flights = {"fa@0", "fb@0"},
       .want = {kSingle, kSingle},
       .want_sent = {"A-1", "A-2"},
       .want_rows = 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    FakeStore store({{"A", {.duplicates = c.duplicates}}});
    FakePublisher publisher;
    FakeLinkingStore linking(store, {{"A", c.answer}});
    FakeFlightPublisher flights(publisher, c.refuse);
    BatchProcessor p(h.parser, store, publisher, h.logger, h.Counters(), 1,
                     &linking, &flights);
    auto ticket = Begin(p, c.payloads);
    ASSERT_TRUE(WaitDone(*ticket));
    EXPECT_EQ(ticket->Outcomes(), c.want);
    EXPECT_EQ(linking.Calls(), c.want_links);
    EXPECT_EQ(flights.Published(), c.want_flights);
    EXPECT_EQ(publisher.SentContents(), c.want_sent);
    EXPECT_EQ(h.counted.rows, c.want_rows);
  }
}

// A batch that could not be linked holds the records of later batches back
// until its telegrams have gone the single path.
TEST(BatchProcessorTest, FailedLinkHoldsLaterBatches) {
  Harness h;
  FakeStore store;
  FakePublisher publisher;
  FakeLinkingStore linking(
      store, {{"A", core::Error(core::Code::kUnavailable, "down")
                        .Mark(core::Failure::kTransient, "postgres")}});
  BatchProcessor p(h.parser, store, publisher, h.logger, h.Counters(),
                   /*writers=*/2, &linking, nullptr);
  auto a = Begin(p, {"A-1"});
  auto b = Begin(p, {"B-1"});
  ASSERT_TRUE(WaitDone(*a));
  EXPECT_EQ(a->Outcomes(), std::vector(1, BatchOutcome::kSingle));
  ASSERT_TRUE(b->WaitStored({}, Clock::now() + kLong));
  EXPECT_FALSE(WaitDone(*b, kShort));
  EXPECT_TRUE(publisher.Records().empty());
  a.reset();
  ASSERT_TRUE(WaitDone(*b));
  EXPECT_EQ(b->Outcomes(), std::vector(1, BatchOutcome::kDone));
  EXPECT_EQ(publisher.SentContents(), std::vector<std::string>{"B-1"});
}

TEST(BatchProcessorTest, PublishesInBeginOrderWhateverOrderTheStoresEnd) {
  Harness h;
  FakeStore store({{"A", {.gated = true}}});
  FakePublisher publisher;
  BatchProcessor p(h.parser, store, publisher, h.logger, h.Counters(),
                   /*writers=*/2);

  auto a = Begin(p, {"A-1", "A-2"});
  auto b = Begin(p, {"B-1", "B-2"});
  ASSERT_TRUE(b->WaitStored({}, Clock::now() + kLong));
  EXPECT_FALSE(WaitDone(*b, kShort));
  EXPECT_TRUE(publisher.Records().empty());

  store.Open();
  ASSERT_TRUE(WaitDone(*a));
  ASSERT_TRUE(WaitDone(*b));
  EXPECT_EQ(store.Done(), (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(publisher.SentContents(),
            (std::vector<std::string>{"A-1", "A-2", "B-1", "B-2"}));
  EXPECT_EQ(a->Outcomes(), std::vector(2, BatchOutcome::kDone));
  EXPECT_EQ(b->Outcomes(), std::vector(2, BatchOutcome::kDone));
  // With every ticket alive, only the writers send.
  for (std::thread::id t : publisher.Threads()) {
    EXPECT_NE(t, std::this_thread::get_id());
  }
}

// With the one writer held in a store, the parser thread parses the batches
// queued behind it; each payload is parsed once, by one thread, and each
// batch's records keep their own payloads, in buffers the batches before
// them used.
TEST(BatchProcessorTest, ParsesQueuedBatchesWhileTheWritersStore) {
  Harness h;
  FakeStore store({{"A", {.gated = true}}});
  FakePublisher publisher;
  BatchProcessor p(h.parser, store, publisher, h.logger, h.Counters(),
                   /*writers=*/1, nullptr, nullptr, /*parsers=*/1);

  auto a = Begin(p, {"A-1"});
  ASSERT_TRUE(store.WaitEntered(1));
  auto b = Begin(p, {"B-1", "B-22"});
  auto c = Begin(p, {"C-333", "C-4"});
  ASSERT_TRUE(h.parser.WaitParsed(5));
  EXPECT_EQ(store.Entered(), std::vector<std::string>{"A"});

  store.Open();
  for (auto* t : {&a, &b, &c}) ASSERT_TRUE(WaitDone(**t));
  auto d = Begin(p, {"D-55555"});
  ASSERT_TRUE(WaitDone(*d));
  EXPECT_EQ(h.parser.Parsed(),
            (std::vector<std::string>{"A-1", "B-1", "B-22", "C-333", "C-4",
                                      "D-55555"}));
  EXPECT_EQ(store.Done(), (std::vector<std::string>{"A", "B", "C", "D"}));
  EXPECT_EQ(publisher.SentContents(),
            (std::vector<std::string>{"A-1", "B-1", "B-22", "C-333", "C-4",
                                      "D-55555"}));
}

// A store in progress ends on the batch's own stop, and on the processor's
// destruction, which leaves the queued batches unstored and returns
// without waiting for the slow store.
TEST(BatchProcessorTest, StopEndsAStoreInProgress) {
  struct Case {
    std::string name;
    bool stop_batch;  // else: destroy the processor
  };
  for (const Case& c : {Case{"the batch is stopped", true},
                        Case{"the processor is destroyed", false}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    FakeStore store(
        {{"A", {.until_stopped = true}}, {"B", {.until_stopped = true}}});
    FakePublisher publisher;
    auto p = std::make_unique<BatchProcessor>(h.parser, store, publisher,
                                              h.logger, h.Counters());
    std::stop_source batch_stop;
    auto a = Begin(*p, {"A-1"}, batch_stop.get_token());
    auto b = Begin(*p, {"B-1"});
    auto d = Begin(*p, {"D-1"});
    ASSERT_TRUE(store.WaitEntered(1));

    if (c.stop_batch) {
      batch_stop.request_stop();
      ASSERT_TRUE(WaitDone(*a));
      EXPECT_EQ(a->Outcomes(), std::vector{BatchOutcome::kSingle});
      // The writer goes on to the next batch.
      ASSERT_TRUE(store.WaitEntered(2));
    }
    a.reset();
    b.reset();
    d.reset();
    p.reset();

    // Every store that began ended on a stop, none on its own time-out.
    EXPECT_EQ(store.Stopped(), c.stop_batch ? 2 : 1);
    const std::vector<std::string> want_entered =
        c.stop_batch ? std::vector<std::string>{"A", "B"}
                     : std::vector<std::string>{"A"};
    EXPECT_EQ(store.Entered(), want_entered);
    EXPECT_TRUE(publisher.Records().empty());
  }
}

}  // namespace
}  // namespace app
