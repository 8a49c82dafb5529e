// The durable consumer on a real server: made by two instances at once,
// its own settings kept, and consumer and stream made again once the
// server lost them.

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "internal/infra/nats/consumer/durable.h"
#include "internal/infra/nats/jetstream.h"
#include "tests/integration/nats_test_helpers.h"

namespace natstest {
namespace {

using nats::consumer::DurableSettings;
using nats::consumer::Recreation;

constexpr int64_t kDay = 86400000000000;
constexpr int64_t kHour = 3600000000000;

class DurableTest : public ServiceConnectionTest {
 protected:
  // A stream of its own made by the service (unless `ensure_stream` is
  // false) and the service's connection.
  void Init(const std::string& prefix, bool ensure_stream = true) {
    cfg_ = TestConfig(testsupport::UniqueName(prefix));
    cfg_.Timeouts.AckWait = 2s;
    subject_ = nats::TelegramSubject(cfg_);
    nats::JetStreamOptions o;
    o.ensure_stream = ensure_stream;
    ASSERT_NO_FATAL_FAILURE(Connect(o));
  }

  void Ensure() {
    auto s = nats::consumer::EnsureDurable(*js_, cfg_, subject_, logger_);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_EQ(s->max_deliver, 5);
    EXPECT_EQ(s->ack_wait, 2s);
  }

  void DeleteConsumer() {
    jsErrCode jerr = jsErrCode(0);
    ASSERT_EQ(js_DeleteConsumer(client_.js(), cfg_.NATS.Stream.c_str(),
                                cfg_.NATS.Consumer.c_str(), nullptr, &jerr),
              NATS_OK)
        << nats_GetLastError(nullptr);
  }

  void DeleteStream() {
    jsErrCode jerr = jsErrCode(0);
    ASSERT_EQ(
        js_DeleteStream(client_.js(), cfg_.NATS.Stream.c_str(), nullptr, &jerr),
        NATS_OK)
        << nats_GetLastError(nullptr);
  }

  // A telegram published now reaches the subscription.
  void Receives(natsSubscription* sub) {
    client_.Publish(cfg_.NATS.Stream + ".raw.in", "ZCZC after");
    natsMsgList list{};
    jsErrCode jerr = jsErrCode(0);
    ASSERT_EQ(natsSubscription_Fetch(&list, sub, 1, 3000, &jerr), NATS_OK)
        << nats_GetLastError(nullptr);
    ASSERT_EQ(list.Count, 1);
    EXPECT_EQ(std::string(natsMsg_GetData(list.Msgs[0]),
                          natsMsg_GetDataLength(list.Msgs[0])),
              "ZCZC after");
    natsMsgList_Destroy(&list);
  }

  core::Result<Recreation> MakeAgain() {
    return nats::consumer::MakeAgainIfGone(*js_, cfg_, subject_, logger_);
  }

  std::string subject_;
};

TEST_F(DurableTest, TwoInstancesAtOnceBothGetTheServersSettings) {
  // Each round is a fresh stream; the two lookups then find nothing and
  // both instances create, one after the other on the server.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    ASSERT_NO_FATAL_FAILURE(Init("DUR_RACE"));
    auto other = nats::ProvideJetStream(cfg_, logger_);
    ASSERT_TRUE(other.has_value()) << other.error().Message();
    nats::JetStream* sides[] = {js_.get(), other->get()};
    std::optional<core::Result<DurableSettings>> got[2];
    std::barrier start(2);
    {
      std::jthread threads[2];
      for (int i = 0; i < 2; ++i) {
        threads[i] = std::jthread([&, i] {
          start.arrive_and_wait();
          got[i] =
              nats::consumer::EnsureDurable(*sides[i], cfg_, subject_, logger_);
        });
      }
    }
    for (const auto& g : got) {
      ASSERT_TRUE(g.has_value() && g->has_value())
          << (g.has_value() ? g->error().Message() : "no result");
      EXPECT_EQ((*g)->max_deliver, 5);
      EXPECT_EQ((*g)->ack_wait, 2s);
    }
    nats::ConsumerInfoPtr ci =
        client_.ConsumerInfo(cfg_.NATS.Stream, cfg_.NATS.Consumer);
    ASSERT_NE(ci, nullptr);
    EXPECT_EQ(ci->Config->AckWait, 2'000'000'000);
    EXPECT_EQ(ci->Config->MaxDeliver, 5);
  }
}

TEST_F(DurableTest, AnExistingDurableKeepsItsOwnSettings) {
  struct Case {
    const char* name;
    int64_t max_deliver;  // 0: unset
    int64_t ack_wait_ns;  // 0: unset
    DurableSettings want;
  };
  const Case cases[] = {
      {"its own limits", 7, 3'000'000'000, {7, 3s}},
      {"no limit of deliveries, the server's ack wait", 0, 0, {0, 30s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Init("DUR_EXISTING"));
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = cfg_.NATS.Consumer.c_str();
    cc.AckPolicy = js_AckExplicit;
    cc.FilterSubject = subject_.c_str();
    if (c.max_deliver > 0) cc.MaxDeliver = c.max_deliver;
    if (c.ack_wait_ns > 0) cc.AckWait = c.ack_wait_ns;
    jsConsumerInfo* raw = nullptr;
    jsErrCode jerr = jsErrCode(0);
    ASSERT_EQ(js_AddConsumer(&raw, client_.js(), cfg_.NATS.Stream.c_str(), &cc,
                             nullptr, &jerr),
              NATS_OK)
        << nats_GetLastError(nullptr);
    nats::ConsumerInfoPtr made(raw);

    auto s = nats::consumer::EnsureDurable(*js_, cfg_, subject_, logger_);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_EQ(s->max_deliver, c.want.max_deliver);
    EXPECT_EQ(s->ack_wait, c.want.ack_wait);
    auto again = MakeAgain();
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    EXPECT_EQ(again->outcome, Recreation::Outcome::kPresent);
    EXPECT_EQ(again->settings.max_deliver, c.want.max_deliver);
    EXPECT_EQ(again->settings.ack_wait, c.want.ack_wait);
    EXPECT_EQ(again->sub, nullptr);
  }
  EXPECT_TRUE(sink_.With("Created JetStream consumer").empty());
}

TEST_F(DurableTest, ADeletedStreamIsMadeAgainWithTheConfiguredSettings) {
  ASSERT_NO_FATAL_FAILURE(Init("DUR_STREAM"));
  ASSERT_NO_FATAL_FAILURE(Ensure());
  ASSERT_NO_FATAL_FAILURE(DeleteStream());

  auto r = MakeAgain();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->outcome, Recreation::Outcome::kRecreated);
  EXPECT_EQ(r->settings.max_deliver, 5);
  EXPECT_EQ(r->settings.ack_wait, 2s);
  ASSERT_NE(r->sub, nullptr);

  nats::StreamInfoPtr si = client_.StreamInfo(cfg_.NATS.Stream);
  ASSERT_NE(si, nullptr);
  ASSERT_EQ(si->Config->SubjectsLen, 1);
  EXPECT_EQ(std::string(si->Config->Subjects[0]), subject_);
  EXPECT_EQ(si->Config->Retention, js_LimitsPolicy);
  EXPECT_EQ(si->Config->MaxAge, kDay);
  EXPECT_EQ(si->Config->Storage, js_FileStorage);
  EXPECT_NE(client_.ConsumerInfo(cfg_.NATS.Stream, cfg_.NATS.Consumer),
            nullptr);

  auto stream_lines = sink_.With("JetStream stream recreated");
  ASSERT_EQ(stream_lines.size(), 1u);
  EXPECT_EQ(stream_lines[0]["level"], "warn");
  EXPECT_EQ(Fields(stream_lines[0]).dump(),
            nlohmann::ordered_json(
                {{"stream", cfg_.NATS.Stream}, {"subject", subject_}})
                .dump());
  auto consumer_lines = sink_.With("JetStream consumer recreated");
  ASSERT_EQ(consumer_lines.size(), 1u);
  EXPECT_EQ(consumer_lines[0]["level"], "warn");
  EXPECT_EQ(Fields(consumer_lines[0]).dump(),
            nlohmann::ordered_json({{"consumer", cfg_.NATS.Consumer},
                                    {"stream", cfg_.NATS.Stream}})
                .dump());
  ASSERT_NO_FATAL_FAILURE(Receives(r->sub.get()));

  // Made again, the consumer is simply there.
  auto after = MakeAgain();
  ASSERT_TRUE(after.has_value()) << after.error().Message();
  EXPECT_EQ(after->outcome, Recreation::Outcome::kPresent);
}

TEST_F(DurableTest, ADeletedConsumerIsMadeAgainOnTheStreamAsItIs) {
  struct Case {
    const char* name;
    bool own_stream;  // a stream of the name with other settings
  };
  const Case cases[] = {
      {"the service's stream", false},
      {"a stream of the name with other settings", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = testsupport::UniqueName("DUR_CONSUMER");
    if (c.own_stream) {
      client_.AddStream(name, name + ".raw.>", kHour);
    }
    LogSink sink;
    logging::Logger logger(sink.Options());
    cfg_ = TestConfig(name);
    cfg_.Timeouts.AckWait = 2s;
    subject_ = nats::TelegramSubject(cfg_);
    auto js = nats::ProvideJetStream(cfg_, logger);
    ASSERT_TRUE(js.has_value()) << js.error().Message();
    js_ = std::move(*js);
    ASSERT_NO_FATAL_FAILURE(Ensure());
    auto bound = nats::consumer::BindPull(*js_, cfg_, subject_);
    ASSERT_TRUE(bound.has_value()) << bound.error().Message();
    ASSERT_NO_FATAL_FAILURE(DeleteConsumer());

    auto r = nats::consumer::MakeAgainIfGone(*js_, cfg_, subject_, logger);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->outcome, Recreation::Outcome::kRecreated);
    EXPECT_EQ(r->settings.max_deliver, 5);
    EXPECT_EQ(r->settings.ack_wait, 2s);
    ASSERT_NE(r->sub, nullptr);
    ASSERT_NO_FATAL_FAILURE(Receives(r->sub.get()));

    nats::StreamInfoPtr si = client_.StreamInfo(name);
    ASSERT_NE(si, nullptr);
    EXPECT_EQ(si->Config->Storage,
              c.own_stream ? js_MemoryStorage : js_FileStorage);
    EXPECT_EQ(si->Config->MaxAge, c.own_stream ? kHour : kDay);
    EXPECT_TRUE(sink.With("JetStream stream recreated").empty());
    EXPECT_EQ(sink.With("JetStream consumer recreated").size(), 1u);
  }
}

TEST(DurableOutageTest, NoAnswerMakesNothing) {
  auto server = testsupport::NatsServer::Start();
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  const std::string name = testsupport::UniqueName("DUR_OUTAGE");
  const config::Config cfg = TestConfig(name, (*server)->Url());
  const std::string subject = nats::TelegramSubject(cfg);
  LogSink sink;
  logging::Logger logger(sink.Options());
  nats::JetStreamOptions o;
  o.request_wait = 500ms;
  auto js = nats::ProvideJetStream(cfg, logger, o);
  ASSERT_TRUE(js.has_value()) << js.error().Message();
  ASSERT_TRUE(nats::consumer::EnsureDurable(**js, cfg, subject, logger));
  ASSERT_TRUE((*server)->Stop().has_value());

  auto r = nats::consumer::MakeAgainIfGone(**js, cfg, subject, logger);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->outcome, Recreation::Outcome::kNoAnswer);
  EXPECT_EQ(r->sub, nullptr);
  EXPECT_TRUE(sink.With("JetStream stream recreated").empty());
  EXPECT_TRUE(sink.With("JetStream consumer recreated").empty());

  // Back with its store, the server still has both: nothing to make.
  ASSERT_TRUE((*server)->StartAgain().has_value());
  std::optional<core::Result<Recreation>> back;
  for (auto until = Clock::now() + 10s; Clock::now() < until;) {
    back = nats::consumer::MakeAgainIfGone(**js, cfg, subject, logger);
    if (back->has_value() &&
        (*back)->outcome != Recreation::Outcome::kNoAnswer) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ((*back)->outcome, Recreation::Outcome::kPresent);
}

}  // namespace
}  // namespace natstest
