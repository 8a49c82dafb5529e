#include "internal/app/batch_processor.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/batch_processor_test_util.h"

namespace app {
namespace {

using adapter::BatchOutcome;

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
