/*
 * Drives the message processor with strict mocks for the parser, the store and the publisher, and
 * a sink that collects its log entries. A telegram goes from the parser to the store and then to
 * the publisher, and a failure on the way ends it, so the tests check which ports were reached as
 * well as the error returned. The record takes the caller's message identifier in canonical form
 * before it is stored, while the log keeps the spelling that was passed in.
 */
#include "internal/app/processor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/app/processor_test_util.h"

namespace app {
namespace {

using ::testing::_;
using ::testing::StrictMock;

// Every pass of the loop builds its own mocks, whose expectations are verified when they go out of
// scope, so no case can meet the expectations of another.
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
  // The publisher's text already begins with "failed to publish message", and the processor puts
  // the same words in front when it wraps the error. The returned message therefore has them
  // twice, the log entry once.
  const core::Error pub_err(core::Code::kTimeout,
                            "failed to publish message: nats: timeout");
  // Designated initialisers must follow the order of the members in Case. Members left out keep
  // their defaults: without want_logs a case demands that nothing is logged, without want_err that
  // the call succeeds.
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
    // A strict mock fails the test on a call that has no expectation. A false want_ flag sets
    // none, so it demands that the port is not called at all.
    StrictMock<MockParser> parser;
    StrictMock<MockRepository> repo;
    StrictMock<MockPublisher> publisher;
    LogSink sink;
    logging::Logger logger(sink.Options());
    std::stop_source stop;

    if (c.want_parse) {
      EXPECT_CALL(parser, Parse(std::string_view(c.payload)))
          .WillOnce([&c](std::string_view) {
            // Hands out a copy, so the case's own record stays as the parser made it and can serve
            // below as the base of the expected one.
            return c.parsed ? std::make_unique<domain::ParsedMessage>(*c.parsed)
                            : nullptr;
          });
    }
    std::optional<domain::ParsedMessage> stored, published;
    if (c.want_insert) {
      EXPECT_CALL(repo, InsertOne(_, _))
          .WillOnce([&](std::stop_token st,
                        const domain::ParsedMessage& m) -> core::Status {
            // Two stop tokens are equal when they share a stop state, so this shows that the
            // caller's token reaches the store.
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
      // ASSERT leaves the whole test function, so later cases do not run. It has to come before
      // error(), which needs a result without a value.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.want_err);
      if (c.want_code) {
        EXPECT_TRUE(got.error().Is(*c.want_code));
      }
    }
    // The store and the publisher see the consumer's identifier, not the
    // parser's, and otherwise the parser's record unchanged.
    if (stored) {
      // Only the Uuid is swapped in the expected record, so a change the processor made to another
      // compared field shows up as a difference.
      domain::ParsedMessage want = *c.parsed;
      want.Uuid = kMsgId;
      EXPECT_EQ(*stored, want);
    }
    if (published) {
      // Reads `stored` without a check of its own: a case that wants a publish has to want an
      // insert too.
      EXPECT_EQ(*published, *stored);
    }

    std::vector<std::string> want_logs;
    // Ordered JSON keeps the members as written, so their order counts as well as their values.
    // The whole list is compared, so an extra entry fails just as a missing one does.
    for (const auto& j : c.want_logs) want_logs.push_back(j.dump());
    EXPECT_EQ(sink.Lines(), want_logs);
  }
}

TEST(MessageProcessorTest, StoresAndPublishesTheCanonicalUuid) {
  struct Case {
    std::string name;
    std::string msg_id;
    std::string want;
  };
  // The first five spell the same 128 bits, so one expected value serves them. The mock store
  // accepts any identifier, which lets "order-17" go on to the publisher unaltered.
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
    // The default stop token has no stop state and can never report a stop request.
    ASSERT_TRUE(processor.Handle({}, "ZCZC", c.msg_id).has_value());
    EXPECT_EQ(stored, c.want);
    EXPECT_EQ(published, c.want);
    // The log line names the message as the producer spelled it.
    ASSERT_FALSE(sink.Lines().empty());
    // The first entry is the one on the parse result; in the braces case it must still show the
    // braces.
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
  // The length is given because a constructor from the bare literal would stop at the NUL, after
  // five bytes. The ten are ZCZC, 0xff, NUL, a space, x, CR and LF.
  const std::string payload("ZCZC\xff\0 x\r\n", 10);
  std::string seen;
  EXPECT_CALL(parser, Parse(_)).WillOnce([&](std::string_view raw) {
    seen = raw;
    // A null record ends the handling with an error, so the strict store and publisher need no
    // expectations.
    return nullptr;
  });
  MessageProcessor processor(parser, repo, publisher, logger);
  ASSERT_FALSE(processor.Handle({}, payload, kMsgId).has_value());
  EXPECT_EQ(seen, payload);
}

}  // namespace
}  // namespace app
