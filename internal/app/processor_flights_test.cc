#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/app/flight_republish.h"
#include "internal/app/processor.h"
#include "internal/app/processor_test_util.h"

namespace app {
namespace {

using ::testing::_;
using ::testing::StrictMock;

class MockLinkingStore : public adapter::LinkingStore {
 public:
  MOCK_METHOD(core::Result<Linked>, InsertAndLink,
              (std::stop_token stop, const domain::ParsedMessage& msg),
              (override));
  MOCK_METHOD(core::Result<LinkedBatch>, StoreAndLink,
              (std::stop_token stop,
               std::span<const domain::ParsedMessage> msgs),
              (override));
};

// Notes each change sent and each wait in `calls`; the wait fails when a
// change of flight `refuse` was sent.
class FakeFlightPublisher : public adapter::FlightPublisher {
 public:
  FakeFlightPublisher(std::vector<std::string>& calls, std::string refuse)
      : calls_(calls), refuse_(std::move(refuse)) {}

  std::unique_ptr<Sent> Send(
      std::span<const adapter::FlightChange> changes) override {
    bool refused = false;
    for (const adapter::FlightChange& ch : changes) {
      calls_.push_back(fmt::format("flight {}:{}", ch.flight_id, ch.version));
      refused = refused || ch.flight_id == refuse_;
    }
    return std::make_unique<Answers>(calls_, refused);
  }

 private:
  class Answers : public Sent {
   public:
    Answers(std::vector<std::string>& calls, bool refused)
        : calls_(calls), refused_(refused) {}
    core::Status Wait() override {
      calls_.push_back("flights answered");
      if (!refused_) return core::Ok();
      return core::Error(core::Code::kMessaging, "no stream")
          .Mark(core::Failure::kTransient, "nats");
    }

   private:
    std::vector<std::string>& calls_;
    const bool refused_;
  };

  std::vector<std::string>& calls_;
  const std::string refuse_;
};

// The flight stage: stored and linked in one step, the changes sent before
// the record and their answers awaited after it, and any failure on the way
// fails the telegram with the failure kind of its cause, so that the settle
// rules treat it as they treat a failed store.
TEST(MessageProcessorTest, FlightStage) {
  using adapter::FlightChange;
  using Linked = adapter::LinkingStore::Linked;
  const FlightChange a{"11111111-1111-4111-8111-111111111111", 3, "{\"a\":1}"};
  const FlightChange b{"22222222-2222-4222-8222-222222222222", 1, "{\"b\":1}"};
  struct Case {
    std::string name;
    bool with_publisher = true;  // a flight publisher is set
    // What InsertAndLink returns.
    core::Result<Linked> linked = Linked{};
    // The flight publisher fails on the change of this flight.
    std::string refuse = "";
    std::vector<std::string> want_calls;
    std::string want_err = "";  // empty: success
    core::Failure want_failure = core::Failure::kTelegram;
  };
  const core::Error down =
      core::Error(core::Code::kUnavailable, "connection refused")
          .Mark(core::Failure::kTransient, "postgres");
  const std::string sent_a = "flight " + a.flight_id + ":3";
  const std::string sent_b = "flight " + b.flight_id + ":1";
  const std::vector<Case> cases = {
      {.name = "nothing changed: linked, then the record",
       .want_calls = {"insert and link", "record"}},
      {.name = "changes go out in the linker's order, answered after the "
               "record",
       .linked = Linked{core::Ok(), {a, b}},
       .want_calls = {"insert and link", sent_a, sent_b, "record",
                      "flights answered"}},
      {.name = "without a flight publisher the changes stay unpublished",
       .with_publisher = false,
       .linked = Linked{core::Ok(), {a}},
       .want_calls = {"insert and link", "record"}},
      {.name = "a failed store publishes nothing",
       .linked = core::Error(core::Code::kDatabase, "refused"),
       .want_calls = {"insert and link"},
       .want_err = "failed to insert message: refused"},
      {.name = "a transient link failure after the store is held, nothing "
               "published",
       .linked = Linked{down, {}},
       .want_calls = {"insert and link"},
       .want_err = "connection refused",
       .want_failure = core::Failure::kTransient},
      {.name = "a failed flight publication fails the telegram",
       .linked = Linked{core::Ok(), {a, b}},
       .refuse = a.flight_id,
       .want_calls = {"insert and link", sent_a, sent_b, "record",
                      "flights answered"},
       .want_err = "no stream",
       .want_failure = core::Failure::kTransient},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StrictMock<MockParser> parser;
    StrictMock<MockRepository> repo;  // the linking store stores instead
    StrictMock<MockPublisher> publisher;
    StrictMock<MockLinkingStore> linking;
    LogSink sink;
    logging::Logger logger(sink.Options());
    std::vector<std::string> calls;
    FakeFlightPublisher flights(calls, c.refuse);
    EXPECT_CALL(parser, Parse(_)).WillOnce([](std::string_view) {
      return std::make_unique<domain::ParsedMessage>(Record(true));
    });
    EXPECT_CALL(linking, InsertAndLink(_, _))
        .WillOnce([&](std::stop_token, const domain::ParsedMessage& record) {
          calls.push_back("insert and link");
          // The record under the consumer's identifier.
          EXPECT_EQ(record.Uuid, kMsgId);
          return c.linked;
        });
    if (c.linked && c.linked->link) {
      EXPECT_CALL(publisher, Publish(_))
          .WillOnce([&](const domain::ParsedMessage&) {
            calls.push_back("record");
            return core::Ok();
          });
    }
    MessageProcessor processor(parser, repo, publisher, logger, &linking,
                               c.with_publisher ? &flights : nullptr);
    core::Status got = processor.Handle({}, "ZCZC", kMsgId);
    EXPECT_EQ(calls, c.want_calls);
    if (c.want_err.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.want_err);
      EXPECT_EQ(got.error().failure(), c.want_failure);
    }
  }
}

// A link that changes nothing answers the telegram's flights as they are
// now, so that a redelivered telegram publishes them again; a link that
// changed something, or failed, is answered as it is. The rows the store
// gave with the link spare asking for them.
TEST(RepublishingLinkerTest, CurrentRowsWhenNothingChanged) {
  using adapter::FlightChange;
  const FlightChange now{"f", 4, "{}"}, changed{"g", 2, "{}"},
      given{"h", 7, "{}"};
  struct Case {
    std::string name;
    core::Result<adapter::LinkingStore::Linked> linked;
    bool want_current;
    std::vector<std::string> want;  // flight:version; empty with want_err
    std::string want_err = "";
  };
  const std::vector<Case> cases = {
      {"nothing changed", adapter::LinkingStore::Linked{}, true, {"f:4"}},
      {"nothing changed, the rows given",
       adapter::LinkingStore::Linked{
           core::Ok(), {}, std::vector<FlightChange>{given}},
       false,
       {"h:7"}},
      {"changed",
       adapter::LinkingStore::Linked{core::Ok(), {changed}},
       false,
       {"g:2"}},
      {"not stored",
       core::Error(core::Code::kUnavailable, "down"),
       false,
       {},
       "down"},
      {"stored, not linked",
       adapter::LinkingStore::Linked{
           core::Error(core::Code::kUnavailable, "link down"), {}},
       false,
       {},
       "link down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StrictMock<MockLinkingStore> inner;
    EXPECT_CALL(inner, InsertAndLink(_, _)).WillOnce([&](auto, auto&) {
      return c.linked;
    });
    int asked = 0;
    RepublishingLinker linker(inner, [&](std::stop_token, auto records) {
      ++asked;
      EXPECT_EQ(records.size(), 1u);
      return core::Result<std::vector<FlightChange>>(
          std::vector<FlightChange>{now});
    });
    const domain::ParsedMessage record = Record(true);
    auto got = linker.InsertAndLink({}, record);
    EXPECT_EQ(asked, c.want_current ? 1 : 0);
    if (!c.want_err.empty()) {
      const core::Status failed = got ? got->link : core::Status(got.error());
      ASSERT_FALSE(failed.has_value());
      EXPECT_EQ(failed.error().Message(), c.want_err);
      continue;
    }
    ASSERT_TRUE(got.has_value());
    std::vector<std::string> ids;
    for (const FlightChange& ch : got->changes) {
      ids.push_back(fmt::format("{}:{}", ch.flight_id, ch.version));
    }
    EXPECT_EQ(ids, c.want);
  }
}

}  // namespace
}  // namespace app
