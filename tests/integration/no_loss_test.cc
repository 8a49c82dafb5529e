// Telegrams flowing through the real store and publisher while a server
// goes away: each test has a nats-server and a PostgreSQL cluster of its
// own, which it stops and starts again, and checks that every telegram sent
// is stored once and published, and that none is given up.

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/processor.h"
#include "internal/core/uuid.h"
#include "internal/infra/nats/consumer/consumer.h"
#include "internal/infra/nats/dead_letter.h"
#include "internal/infra/nats/jetstream.h"
#include "internal/infra/nats/publisher.h"
#include "internal/infra/postgres/db.h"
#include "internal/infra/postgres/repository.h"
#include "tests/integration/nats_test_helpers.h"

namespace natstest {
namespace {

// Retries `call` every 100 ms until it returns NATS_OK or `limit` passed.
template <typename Call>
natsStatus Retry(Call call, std::chrono::seconds limit = 60s) {
  const auto until = Clock::now() + limit;
  natsStatus s = call();
  while (s != NATS_OK && Clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    s = call();
  }
  return s;
}

class NoLossTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto nats = testsupport::NatsServer::Start();
    ASSERT_TRUE(nats.has_value()) << nats.error().Message();
    nats_ = std::move(*nats);
    auto pg = testsupport::PostgresCluster::Start();
    ASSERT_TRUE(pg.has_value()) << pg.error().Message();
    pg_ = std::move(*pg);

    cfg_ = TestConfig(testsupport::UniqueName("NOLOSS"), nats_->Url());
    cfg_.Postgres.URL = pg_->Url() + "?connect_timeout=2";
    cfg_.Postgres.MaxConns = 4;
    cfg_.Postgres.MinConns = 1;
    cfg_.Timeouts.ReconnectWait = 100ms;
    // The peer's connection rides out the outages too.
    natsOptions* raw_opts = nullptr;
    ASSERT_EQ(natsOptions_Create(&raw_opts), NATS_OK);
    nats::OptionsPtr opts(raw_opts);
    natsOptions_SetURL(raw_opts, nats_->Url().c_str());
    natsOptions_SetMaxReconnect(raw_opts, -1);
    natsOptions_SetReconnectWait(raw_opts, 100);
    natsConnection* nc = nullptr;
    ASSERT_EQ(natsConnection_Connect(&nc, raw_opts), NATS_OK);
    peer_.reset(nc);
    jsCtx* js = nullptr;
    ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
    peer_js_.reset(js);
    ASSERT_NO_FATAL_FAILURE(AddOutputStream());
  }

  void TearDown() override {
    run_.reset();
    consumer_.reset();
    processor_.reset();
    dead_letter_.reset();
    publisher_.reset();
    js_.reset();
    repo_.reset();
    db_.reset();
  }

  std::string OutputStream() const { return cfg_.NATS.Stream + "_OUT"; }

  // The stream of published records, on disk so it outlives a restart.
  void AddOutputStream() {
    const char* subjects[] = {cfg_.Publisher.Topic.c_str()};
    jsStreamConfig sc;
    jsStreamConfig_Init(&sc);
    const std::string name = OutputStream();
    sc.Name = name.c_str();
    sc.Subjects = subjects;
    sc.SubjectsLen = 1;
    sc.Storage = js_FileStorage;
    jsStreamInfo* si = nullptr;
    ASSERT_EQ(Retry([&] {
                return js_AddStream(&si, peer_js_.get(), &sc, nullptr, nullptr);
              }),
              NATS_OK);
    jsStreamInfo_Destroy(si);
  }

  void StartService(nats::ConsumerOptions opts) {
    auto db = postgres::ProvideDB(cfg_);
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    db_ = std::move(*db);
    repo_ = postgres::ProvideRepository(*db_, logger_);
    auto js = nats::ProvideJetStream(cfg_, logger_);
    ASSERT_TRUE(js.has_value()) << js.error().Message();
    js_ = std::move(*js);
    publisher_ = nats::ProvidePublisher(*js_, cfg_, logger_);
    processor_ =
        app::NewMessageProcessor(parser_, *repo_, *publisher_, logger_);
    auto c = nats::ProvideConsumer(*js_, *processor_, cfg_, logger_,
                                   std::move(opts));
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    consumer_ = std::move(*c);
    run_ = std::make_unique<Running>(*consumer_);
  }

  // Holds retried quickly, so that the end of an outage is seen at once.
  static nats::ConsumerOptions Quick() {
    nats::ConsumerOptions o;
    o.hold_max_retry = 1s;
    return o;
  }

  // Sends `n` telegrams on their own thread, one every `every`, each with a
  // fresh uuid and retried until the stream took it.
  void Send(int n, std::chrono::milliseconds every) {
    sender_ = std::jthread([this, n, every](std::stop_token stop) {
      const std::string subject = cfg_.NATS.Stream + ".raw.in";
      for (int i = 0; i < n && !stop.stop_requested(); ++i) {
        const std::string id = core::NewUuidV4();
        const std::string data = "ZCZC NOLOSS " + std::to_string(i);
        natsStatus s = Retry([&] {
          natsMsg* m = nullptr;
          natsMsg_Create(&m, subject.c_str(), nullptr, data.data(),
                         static_cast<int>(data.size()));
          nats::MsgPtr msg(m);
          natsMsgHeader_Set(m, "Nats-Msg-Id", id.c_str());
          jsPubAck* pa = nullptr;
          natsStatus r =
              js_PublishMsg(&pa, peer_js_.get(), m, nullptr, nullptr);
          jsPubAck_Destroy(pa);
          return r;
        });
        if (s == NATS_OK) ++sent_;
        std::this_thread::sleep_for(every);
      }
    });
  }

  int64_t Stored() {
    auto r = pg_->Exec("SELECT count(*) FROM aviation.telegrams");
    return r.has_value() ? std::stoll(*r) : -1;
  }

  int64_t Published() {
    jsStreamInfo* si = nullptr;
    if (js_GetStreamInfo(&si, peer_js_.get(), OutputStream().c_str(), nullptr,
                         nullptr) != NATS_OK) {
      return -1;
    }
    const auto n = static_cast<int64_t>(si->State.Msgs);
    jsStreamInfo_Destroy(si);
    return n;
  }

  size_t GivenUp() {
    return sink_.With("Message dropped after max deliveries").size() +
           sink_.With("Message dead-lettered").size();
  }

  // Waits until the sender is done and every telegram is stored and
  // published, then checks that none was lost or given up.
  void ExpectEverythingThrough(int n, std::chrono::seconds limit) {
    sender_.join();
    ASSERT_EQ(sent_.load(), n);
    const auto until = Clock::now() + limit;
    while ((Stored() < n || Published() < n) && Clock::now() < until) {
      std::this_thread::sleep_for(200ms);
    }
    std::printf("sent %d, stored %lld, published %lld, given up %zu\n",
                sent_.load(), static_cast<long long>(Stored()),
                static_cast<long long>(Published()), GivenUp());
    EXPECT_EQ(Stored(), n);
    EXPECT_EQ(Published(), n);
    EXPECT_EQ(GivenUp(), 0u);
  }

  // Deliveries the durable consumer made so far, redeliveries included.
  uint64_t Deliveries() {
    jsConsumerInfo* ci = nullptr;
    if (js_GetConsumerInfo(&ci, peer_js_.get(), cfg_.NATS.Stream.c_str(),
                           cfg_.NATS.Consumer.c_str(), nullptr,
                           nullptr) != NATS_OK) {
      return 0;
    }
    const uint64_t n = ci->Delivered.Consumer;
    jsConsumerInfo_Destroy(ci);
    return n;
  }

  std::unique_ptr<testsupport::NatsServer> nats_;
  std::unique_ptr<testsupport::PostgresCluster> pg_;
  config::Config cfg_;
  nats::ConnectionPtr peer_;
  nats::JsCtxPtr peer_js_;
  LogSink sink_;
  logging::Logger logger_{sink_.Options()};
  RawParser parser_;
  std::unique_ptr<postgres::DB> db_;
  std::unique_ptr<postgres::Repository> repo_;
  std::unique_ptr<nats::JetStream> js_;
  std::unique_ptr<nats::Publisher> publisher_;
  std::unique_ptr<nats::DeadLetter> dead_letter_;
  std::unique_ptr<app::MessageProcessor> processor_;
  std::unique_ptr<nats::Consumer> consumer_;
  std::unique_ptr<Running> run_;
  std::atomic<int> sent_{0};
  std::jthread sender_;
};

// Longer than the whole negative-acknowledgement back-off (15 s).
TEST_F(NoLossTest, DatabaseDownFortySeconds) {
  constexpr int kTelegrams = 1200;
  ASSERT_NO_FATAL_FAILURE(StartService(Quick()));
  Send(kTelegrams, 40ms);
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(pg_->Stop().has_value());
  std::this_thread::sleep_for(40s);
  ASSERT_TRUE(pg_->StartAgain().has_value());
  ASSERT_NO_FATAL_FAILURE(ExpectEverythingThrough(kTelegrams, 60s));

  auto holding = sink_.With("Dependency unavailable, holding message");
  ASSERT_EQ(holding.size(), 1u);
  EXPECT_EQ(holding[0]["level"], "warn");
  EXPECT_EQ(holding[0]["dependency"], "postgres");
  auto back = sink_.With("Dependency available again");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0]["dependency"], "postgres");
  EXPECT_GE(back[0]["outage_seconds"].get<int>(), 38);
  // Held, not redelivered: one delivery per telegram.
  EXPECT_EQ(Deliveries(), static_cast<uint64_t>(kTelegrams));
}

// More than five ack waits: in-progress acknowledgements keep the held
// telegram and the rest of its batch from being redelivered or given up.
TEST_F(NoLossTest, DatabaseDownFortySecondsWithShortAckWait) {
  constexpr int kTelegrams = 1000;
  cfg_.Timeouts.AckWait = 5s;
  ASSERT_NO_FATAL_FAILURE(StartService(Quick()));
  Send(kTelegrams, 40ms);
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(pg_->Stop().has_value());
  std::this_thread::sleep_for(40s);
  ASSERT_TRUE(pg_->StartAgain().has_value());
  ASSERT_NO_FATAL_FAILURE(ExpectEverythingThrough(kTelegrams, 60s));
  EXPECT_EQ(sink_.With("Dependency unavailable, holding message").size(), 1u);
  EXPECT_EQ(sink_.With("Dependency available again").size(), 1u);
  EXPECT_EQ(Deliveries(), static_cast<uint64_t>(kTelegrams));
}

TEST_F(NoLossTest, NatsDownTwentySeconds) {
  constexpr int kTelegrams = 400;
  ASSERT_NO_FATAL_FAILURE(StartService(Quick()));
  Send(kTelegrams, 40ms);
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(nats_->Stop().has_value());
  std::this_thread::sleep_for(20s);
  ASSERT_TRUE(nats_->StartAgain().has_value());
  ASSERT_NO_FATAL_FAILURE(ExpectEverythingThrough(kTelegrams, 60s));
}

TEST_F(NoLossTest, PublishStreamDeletedAndMadeAgain) {
  constexpr int kTelegrams = 400;
  ASSERT_NO_FATAL_FAILURE(StartService(Quick()));
  ASSERT_TRUE(sink_.WaitFor("Started consuming messages", 1, 10s));
  ASSERT_EQ(
      js_DeleteStream(peer_js_.get(), OutputStream().c_str(), nullptr, nullptr),
      NATS_OK);
  Send(kTelegrams, 40ms);
  std::this_thread::sleep_for(20s);
  ASSERT_NO_FATAL_FAILURE(AddOutputStream());
  ASSERT_NO_FATAL_FAILURE(ExpectEverythingThrough(kTelegrams, 60s));
  auto holding = sink_.With("Dependency unavailable, holding message");
  ASSERT_EQ(holding.size(), 1u);
  EXPECT_EQ(holding[0]["dependency"], "nats");
}

// The client's default would give up after 60 reconnect attempts.
TEST_F(NoLossTest, NatsDownLongerThanSixtyReconnectWaits) {
  ASSERT_NO_FATAL_FAILURE(StartService(Quick()));
  ASSERT_TRUE(sink_.WaitFor("Started consuming messages", 1, 10s));
  ASSERT_TRUE(nats_->Stop().has_value());
  std::this_thread::sleep_for(8s);  // 80 waits of 100 ms
  ASSERT_TRUE(nats_->StartAgain().has_value());
  Send(5, 10ms);
  ASSERT_NO_FATAL_FAILURE(ExpectEverythingThrough(5, 30s));
}

// A consumer deleted on the server is made again and consumption goes on.
TEST_F(NoLossTest, DurableConsumerDeletedWhileRunning) {
  nats::ConsumerOptions opts = Quick();
  opts.lookup_every = 1s;
  opts.idle_before_lookup = 2s;
  ASSERT_NO_FATAL_FAILURE(StartService(opts));
  ASSERT_TRUE(sink_.WaitFor("Started consuming messages", 1, 10s));
  ASSERT_EQ(js_DeleteConsumer(peer_js_.get(), cfg_.NATS.Stream.c_str(),
                              cfg_.NATS.Consumer.c_str(), nullptr, nullptr),
            NATS_OK);
  ASSERT_TRUE(sink_.WaitFor("JetStream consumer recreated", 1, 20s));
  Send(20, 10ms);
  ASSERT_NO_FATAL_FAILURE(ExpectEverythingThrough(20, 30s));
  auto recreated = sink_.With("JetStream consumer recreated");
  EXPECT_EQ(Fields(recreated[0]).dump(),
            nlohmann::ordered_json({{"consumer", cfg_.NATS.Consumer},
                                    {"stream", cfg_.NATS.Stream}})
                .dump());
}

}  // namespace
}  // namespace natstest
