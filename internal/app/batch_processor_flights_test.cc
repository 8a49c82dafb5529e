#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/app/batch_processor.h"
#include "internal/app/batch_processor_test_util.h"

namespace app {
namespace {

using adapter::BatchOutcome;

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

}  // namespace
}  // namespace app
