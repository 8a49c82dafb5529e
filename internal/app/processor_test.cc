#include "internal/app/processor.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/app/flight_republish.h"

namespace app {
namespace {

using ::testing::_;
using ::testing::StrictMock;

class MockParser : public adapter::Parser {
 public:
  MOCK_METHOD(std::unique_ptr<domain::ParsedMessage>, Parse,
              (std::string_view raw), (override));
};

class MockRepository : public adapter::Repository {
 public:
  MOCK_METHOD(core::Status, InsertOne,
              (std::stop_token stop, const domain::ParsedMessage& msg),
              (override));
  MOCK_METHOD(core::Status, InsertBatch,
              (std::stop_token stop,
               std::span<const domain::ParsedMessage> msgs),
              (override));
};

class MockPublisher : public adapter::Publisher {
 public:
  MOCK_METHOD(core::Status, Publish, (const domain::ParsedMessage& msg),
              (override));
};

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

// Collects the logger's JSON entries, without the members that vary from run
// to run, in the order they were written (member order kept).
class LogSink {
 public:
  logging::LoggerOptions Options() {
    logging::LoggerOptions o;
    o.level = logging::Level::kDebug;
    o.writer = [this](std::string_view entry) {
      std::lock_guard lock(mu_);
      auto j = nlohmann::ordered_json::parse(entry);
      j.erase("ts");
      j.erase("caller");
      j.erase("stacktrace");
      lines_.push_back(j.dump());
    };
    return o;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

constexpr char kMsgId[] = "6f1c1c9e-5d2b-4f7e-9a51-0c8d2f0e3b11";

domain::ParsedMessage Record(bool parsed) {
  domain::ParsedMessage m = domain::NewParsedMessage();
  m.Uuid = "00000000-0000-4000-8000-000000000000";  // the parser's own id
  m.Parsed = parsed;
  m.Content = parsed ? "ZCZC ... (DEP-ABC123-EGLL1200-LFPG) NNNN" : "hello";
  if (parsed) {
    m.MessageID = "ABC0042";
    m.Category = "DEP";
  }
  return m;
}

TEST(MessageProcessorTest, Handle) {
  struct Case {
    std::string name;
    std::string payload;
    std::optional<domain::ParsedMessage> parsed;  // nullopt: parser gives nil
    std::optional<core::Error> insert_err = std::nullopt;
    std::optional<core::Error> publish_err = std::nullopt;
    bool want_parse = false, want_insert = false, want_publish = false;
    std::string want_err = "";  // empty: success
    std::optional<core::Code> want_code = std::nullopt;
    std::vector<nlohmann::ordered_json> want_logs = {};
    // Called as a retry of the same delivery: all the work again, but
    // nothing told of the telegram a second time.
    bool retry = false;
  };
  const core::Error db_err(core::Code::kDatabase, "invalid UUID: bad");
  const core::Error pub_err(core::Code::kTimeout,
                            "failed to publish message: nats: timeout");
  const std::vector<Case> cases = {
      {.name = "empty payload",
       .payload = "",
       .parsed = std::nullopt,
       .want_parse = false,
       .want_insert = false,
       .want_publish = false,
       .want_err = "empty message"},
      {.name = "parser returns nil",
       .payload = "ZCZC",
       .parsed = std::nullopt,
       .want_parse = true,
       .want_insert = false,
       .want_publish = false,
       .want_err = "parser returned nil"},
      {.name = "not parsed is stored and published",
       .payload = "hello",
       .parsed = Record(false),
       .want_parse = true,
       .want_insert = true,
       .want_publish = true,
       .want_logs = {{{"level", "info"},
                      {"msg", "Message not parsed"},
                      {"msg_id", kMsgId},
                      {"content", "hello"}}}},
      {.name = "parsed is stored and published",
       .payload = "ZCZC ... (DEP-ABC123-EGLL1200-LFPG) NNNN",
       .parsed = Record(true),
       .want_parse = true,
       .want_insert = true,
       .want_publish = true,
       .want_logs = {{{"level", "info"},
                      {"msg", "Message parsed successfully"},
                      {"msg_id", kMsgId},
                      {"message_id", "ABC0042"},
                      {"category", "DEP"}}}},
      {.name = "store fails, nothing published",
       .payload = "hello",
       .parsed = Record(false),
       .insert_err = db_err,
       .want_parse = true,
       .want_insert = true,
       .want_publish = false,
       .want_err = "failed to insert message: invalid UUID: bad",
       .want_code = core::Code::kDatabase,
       .want_logs = {{{"level", "info"},
                      {"msg", "Message not parsed"},
                      {"msg_id", kMsgId},
                      {"content", "hello"}}}},
      {.name = "publisher fails after insert",
       .payload = "ZCZC ... (DEP-ABC123-EGLL1200-LFPG) NNNN",
       .parsed = Record(true),
       .publish_err = pub_err,
       .want_parse = true,
       .want_insert = true,
       .want_publish = true,
       .want_err = "failed to publish message: failed to publish message: "
                   "nats: timeout",
       .want_code = core::Code::kTimeout,
       .want_logs = {{{"level", "info"},
                      {"msg", "Message parsed successfully"},
                      {"msg_id", kMsgId},
                      {"message_id", "ABC0042"},
                      {"category", "DEP"}},
                     {{"level", "error"},
                      {"msg", "Failed to publish message"},
                      {"msg_id", kMsgId},
                      {"error", "failed to publish message: nats: timeout"}}}},
      {.name = "retry is stored and published without its lines",
       .payload = "ZCZC ... (DEP-ABC123-EGLL1200-LFPG) NNNN",
       .parsed = Record(true),
       .want_parse = true,
       .want_insert = true,
       .want_publish = true,
       .retry = true},
      {.name = "retry whose publish fails logs nothing",
       .payload = "ZCZC ... (DEP-ABC123-EGLL1200-LFPG) NNNN",
       .parsed = Record(true),
       .publish_err = pub_err,
       .want_parse = true,
       .want_insert = true,
       .want_publish = true,
       .want_err = "failed to publish message: failed to publish message: "
                   "nats: timeout",
       .want_code = core::Code::kTimeout,
       .retry = true},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StrictMock<MockParser> parser;
    StrictMock<MockRepository> repo;
    StrictMock<MockPublisher> publisher;
    LogSink sink;
    logging::Logger logger(sink.Options());
    std::stop_source stop;

    if (c.want_parse) {
      EXPECT_CALL(parser, Parse(std::string_view(c.payload)))
          .WillOnce([&c](std::string_view) {
            return c.parsed ? std::make_unique<domain::ParsedMessage>(*c.parsed)
                            : nullptr;
          });
    }
    std::optional<domain::ParsedMessage> stored, published;
    if (c.want_insert) {
      EXPECT_CALL(repo, InsertOne(_, _))
          .WillOnce([&](std::stop_token st,
                        const domain::ParsedMessage& m) -> core::Status {
            EXPECT_TRUE(st == stop.get_token());
            stored = m;
            if (c.insert_err) return *c.insert_err;
            return core::Ok();
          });
    }
    if (c.want_publish) {
      EXPECT_CALL(publisher, Publish(_))
          .WillOnce([&](const domain::ParsedMessage& m) -> core::Status {
            published = m;
            if (c.publish_err) return *c.publish_err;
            return core::Ok();
          });
    }

    auto processor = NewMessageProcessor(parser, repo, publisher, logger);
    core::Status got =
        c.retry ? processor->Retry(stop.get_token(), c.payload, kMsgId)
                : processor->Handle(stop.get_token(), c.payload, kMsgId);

    if (c.want_err.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.want_err);
      if (c.want_code) {
        EXPECT_TRUE(got.error().Is(*c.want_code));
      }
    }
    // The store and the publisher see the consumer's identifier, not the
    // parser's, and otherwise the parser's record unchanged.
    if (stored) {
      domain::ParsedMessage want = *c.parsed;
      want.Uuid = kMsgId;
      EXPECT_EQ(*stored, want);
    }
    if (published) {
      EXPECT_EQ(*published, *stored);
    }

    std::vector<std::string> want_logs;
    for (const auto& j : c.want_logs) want_logs.push_back(j.dump());
    EXPECT_EQ(sink.Lines(), want_logs);
  }
}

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

TEST(MessageProcessorTest, StoresAndPublishesTheCanonicalUuid) {
  struct Case {
    std::string name;
    std::string msg_id;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"canonical", kMsgId, kMsgId},
      {"upper case", "6F1C1C9E-5D2B-4F7E-9A51-0C8D2F0E3B11", kMsgId},
      {"braces", "{6f1c1c9e-5d2b-4f7e-9a51-0c8d2f0e3b11}", kMsgId},
      {"urn prefix", "URN:UUID:6f1c1c9e-5d2b-4f7e-9a51-0c8d2f0e3b11", kMsgId},
      {"32 digits", "6f1c1c9e5d2b4f7e9a510c8d2f0e3b11", kMsgId},
      {"no UUID is left for the store to refuse", "order-17", "order-17"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StrictMock<MockParser> parser;
    StrictMock<MockRepository> repo;
    StrictMock<MockPublisher> publisher;
    LogSink sink;
    logging::Logger logger(sink.Options());
    EXPECT_CALL(parser, Parse(_)).WillOnce([](std::string_view) {
      return std::make_unique<domain::ParsedMessage>(Record(true));
    });
    std::string stored, published;
    EXPECT_CALL(repo, InsertOne(_, _))
        .WillOnce([&](std::stop_token, const domain::ParsedMessage& m) {
          stored = m.Uuid;
          return core::Ok();
        });
    EXPECT_CALL(publisher, Publish(_))
        .WillOnce([&](const domain::ParsedMessage& m) {
          published = m.Uuid;
          return core::Ok();
        });
    MessageProcessor processor(parser, repo, publisher, logger);
    ASSERT_TRUE(processor.Handle({}, "ZCZC", c.msg_id).has_value());
    EXPECT_EQ(stored, c.want);
    EXPECT_EQ(published, c.want);
    // The log line names the message as the producer spelled it.
    ASSERT_FALSE(sink.Lines().empty());
    EXPECT_EQ(nlohmann::json::parse(sink.Lines()[0])["msg_id"], c.msg_id);
  }
}

// The payload goes to the parser byte for byte, including bytes that are not
// valid UTF-8 and embedded NULs.
TEST(MessageProcessorTest, PayloadReachesParserUnchanged) {
  StrictMock<MockParser> parser;
  StrictMock<MockRepository> repo;
  StrictMock<MockPublisher> publisher;
  LogSink sink;
  logging::Logger logger(sink.Options());
  const std::string payload("ZCZC\xff\0 x\r\n", 10);
  std::string seen;
  EXPECT_CALL(parser, Parse(_)).WillOnce([&](std::string_view raw) {
    seen = raw;
    return nullptr;
  });
  MessageProcessor processor(parser, repo, publisher, logger);
  ASSERT_FALSE(processor.Handle({}, payload, kMsgId).has_value());
  EXPECT_EQ(seen, payload);
}

}  // namespace
}  // namespace app
