// The dead letter and the subject canary on a real server: a telegram too
// large for the server is dead-lettered truncated, never lost; the errors
// that remain are marked so the consumer can hold on them.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/infra/nats/dead_letter.h"
#include "internal/infra/nats/jetstream.h"
#include "internal/infra/nats/subject_canary.h"
#include "tests/integration/nats_test_helpers.h"

namespace natstest {
namespace {

// The header value of `key` in `m`, or "(none)".
std::string Header(natsMsg* m, const char* key) {
  const char* v = nullptr;
  // A missing header and one without a value both read as "(none)", so a test can state that a
  // header must be absent. The text is copied into the returned string, since `v` points into
  // memory that belongs to the message.
  if (natsMsgHeader_Get(m, key, &v) != NATS_OK || v == nullptr) {
    return "(none)";
  }
  return v;
}

class DeadLetterTest : public ServiceConnectionTest {
 protected:
  void SetUp() override {
    // The name comes first because the configuration, the stream and the topic are all built from
    // it; a unique one keeps tests on a shared server apart.
    name_ = testsupport::UniqueName("DLQ");
    cfg_ = TestConfig(name_);
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_NO_FATAL_FAILURE(client_.AddStream(name_ + "_DLQ", Topic()));
  }

  std::string Topic() const { return name_ + ".dead"; }

  std::string name_;
};

TEST_F(DeadLetterTest, APayloadTooLargeForTheServerIsDeadLetteredTruncated) {
  // The limit is the one the server announced to this connection. The check below keeps it well
  // above the 300 bytes of the small case and the 512 bytes allowed for headers.
  const int64_t max = natsConnection_GetMaxPayload(js_->connection());
  ASSERT_GT(max, 4096);
  struct Case {
    const char* name;
    int64_t length;
    bool truncated;
  };
  // The server counts headers and payload together against its limit. With a limit of 1048576, the
  // second case has 1048560 bytes: legal alone, but the 16 bytes left cannot hold the headers.
  const Case cases[] = {
      {"a small telegram", 300, false},
      {"a telegram that fits only without the headers", max - 16, true},
      {"a telegram of the server's maximum", max, true},
      {"a telegram twice the maximum", 2 * max, true},
  };
  nats::DeadLetter dl(*js_, Topic());
  // A line break would end a header line early, so the cause carries one on purpose; the header is
  // expected to hold a space in its place.
  const core::Error cause =
      core::Error(core::Code::kDatabase, "row refused\nfor good");
  // Gives each case its own last digit, 0 to 3. JetStream discards a repeated "Nats-Msg-Id" within
  // its duplicate window, and the read below would then return the message of the case before.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data(static_cast<size_t>(c.length), ' ');
    // The repeating alphabet makes a shifted or reordered payload visible, which a run of one
    // character would hide.
    for (size_t i = 0; i < data.size(); ++i) data[i] = 'A' + i % 26;
    const std::string subject = name_ + ".raw.in";
    natsMsg* raw = nullptr;
    ASSERT_EQ(natsMsg_Create(&raw, subject.c_str(), nullptr, data.data(),
                             static_cast<int>(data.size())),
              NATS_OK);
    nats::MsgPtr in(raw);
    const std::string id =
        "3f0e9a52-8d1c-4b7a-a0e4-5c2b9d6f1a0" + std::to_string(n++);

    core::Status st = dl.Publish(in.get(), id, cause, 42, 5);
    ASSERT_TRUE(st.has_value()) << st.error().Message();

    natsMsg* raw_out = nullptr;
    jsErrCode jerr = jsErrCode(0);
    // Read without any wait, so a successful Publish has to mean that the stream already holds the
    // message.
    ASSERT_EQ(js_GetLastMsg(&raw_out, client_.js(), (name_ + "_DLQ").c_str(),
                            Topic().c_str(), nullptr, &jerr),
              NATS_OK)
        << nats_GetLastError(nullptr);
    nats::MsgPtr out(raw_out);
    EXPECT_EQ(Header(out.get(), "Nats-Msg-Id"), id);
    EXPECT_EQ(Header(out.get(), "Telegram-Error"), "row refused for good");
    EXPECT_EQ(Header(out.get(), "Telegram-Stream-Seq"), "42");
    EXPECT_EQ(Header(out.get(), "Telegram-Deliveries"), "5");
    EXPECT_EQ(Header(out.get(), "Telegram-Subject"), subject);
    // The header carries the length of the original payload, not of the part that was kept.
    EXPECT_EQ(Header(out.get(), "Telegram-Payload-Truncated"),
              c.truncated ? std::to_string(c.length) : "(none)");
    const std::string stored(natsMsg_GetData(out.get()),
                             natsMsg_GetDataLength(out.get()));
    if (!c.truncated) {
      EXPECT_EQ(stored, data);
      continue;
    }
    // The first bytes, as many as fit beside the headers (a few hundred
    // bytes).
    EXPECT_EQ(stored, data.substr(0, stored.size()));
    // The prefix check alone would accept an empty payload. With a limit of 1048576, these bounds
    // demand 1048065 to 1048575 bytes.
    EXPECT_LT(static_cast<int64_t>(stored.size()), max);
    EXPECT_GT(static_cast<int64_t>(stored.size()), max - 512);
  }
}

TEST_F(DeadLetterTest, NoStreamForTheTopicIsTransient) {
  nats::DeadLetter dl(*js_, name_ + ".nowhere");
  natsMsg* raw = nullptr;
  ASSERT_EQ(natsMsg_Create(&raw, "x.raw.in", nullptr, "ZCZC", 4), NATS_OK);
  nats::MsgPtr in(raw);

  // The cause passed in is a database error, yet the result must describe the failed publish:
  // unavailable, transient and due to "nats".
  core::Status st =
      dl.Publish(in.get(), "3f0e9a52-8d1c-4b7a-a0e4-5c2b9d6f1a07",
                 core::Error(core::Code::kDatabase, "refused"), 1, 5);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(
      st.error().Message().starts_with("failed to publish dead letter: "))
      << st.error().Message();
  EXPECT_TRUE(st.error().Is(core::Code::kUnavailable)) << st.error().Message();
  EXPECT_EQ(st.error().failure(), core::Failure::kTransient);
  EXPECT_EQ(st.error().dependency(), "nats");
}

TEST_F(DeadLetterTest, TheCanaryTellsWhetherAStreamStoresTheSubject) {
  nats::SubjectCanary stored(*js_, Topic());
  EXPECT_TRUE(stored.Probe({}).has_value());
  // Two tokens follow "raw", so a stream subject ending in a single-token wildcard would not
  // match.
  nats::SubjectCanary raw(*js_, name_ + ".raw.any.thing");
  EXPECT_TRUE(raw.Probe({}).has_value());

  const std::string nowhere = name_ + ".nowhere";
  nats::SubjectCanary missing(*js_, nowhere);
  core::Status st = missing.Probe({});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "no stream stores subject \"" + nowhere + "\"");
  EXPECT_EQ(st.error().code(), core::Code::kUnavailable);
  EXPECT_EQ(st.error().failure(), core::Failure::kTransient);
  EXPECT_EQ(st.error().dependency(), "nats");
}

// Runs its own server, because stopping a shared one would break the other tests.
TEST(SubjectCanaryTest, AServerThatDoesNotAnswerIsTransient) {
  auto server = testsupport::NatsServer::Start();
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  const config::Config cfg =
      TestConfig(testsupport::UniqueName("CANARY"), (*server)->Url());
  LogSink sink;
  logging::Logger logger(sink.Options());
  nats::JetStreamOptions o;
  o.request_wait = 500ms;
  auto js = nats::ProvideJetStream(cfg, logger, o);
  ASSERT_TRUE(js.has_value()) << js.error().Message();
  nats::SubjectCanary canary(**js, nats::TelegramSubject(cfg));
  // A first success shows that the subject is stored, so the later failure comes from the stopped
  // server and not from a missing stream.
  ASSERT_TRUE(canary.Probe({}).has_value());
  ASSERT_TRUE((*server)->Stop().has_value());

  core::Status st = canary.Probe({});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().failure(), core::Failure::kTransient)
      << st.error().Message();
  EXPECT_EQ(st.error().dependency(), "nats");
}

}  // namespace
}  // namespace natstest
