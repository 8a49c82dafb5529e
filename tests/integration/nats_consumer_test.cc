// The telegram consumer against a real server: the durable consumer, the
// fetch loop, identifiers, redelivery with growing delays and cancellation.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/adapter/batch_handler.h"
#include "internal/app/processor.h"
#include "internal/core/idle_work.h"
#include "internal/infra/nats/consumer/consumer.h"
#include "internal/infra/nats/jetstream.h"
#include "tests/integration/nats_test_helpers.h"

namespace natstest {
namespace {

constexpr char kId[] = "3f0e9a52-8d1c-4b7a-a0e4-5c2b9d6f1a07";

// One consumer's world: its configuration, logger, ports and processor.
class ConsumerTest : public ::testing::Test {
 protected:
  void Init(const std::string& prefix) {
    cfg_ = TestConfig(testsupport::UniqueName(prefix));
    auto js = nats::ProvideJetStream(cfg_, logger_);
    ASSERT_TRUE(js.has_value()) << js.error().Message();
    js_ = std::move(*js);
  }

  core::Result<std::unique_ptr<nats::Consumer>> Provide(
      const config::Config& cfg, nats::ConsumerOptions opts = {}) {
    return nats::ProvideConsumer(*js_, processor_, cfg, logger_,
                                 std::move(opts));
  }

  std::string Subject() const { return cfg_.NATS.Stream + ".raw.in"; }

  LogSink sink_;
  logging::Logger logger_{sink_.Options()};
  RawParser parser_;
  FakeRepository repo_;
  NullPublisher publisher_;
  app::MessageProcessor processor_{parser_, repo_, publisher_, logger_};
  config::Config cfg_;
  std::unique_ptr<nats::JetStream> js_;
  Client client_;
};

TEST_F(ConsumerTest, CreatesTheDurableConsumerAndKeepsAnExistingOne) {
  ASSERT_NO_FATAL_FAILURE(Init("CONS_CREATE"));
  const std::string consumer = cfg_.NATS.Consumer;

  auto c = Provide(cfg_);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  {
    nats::ConsumerInfoPtr ci = client_.ConsumerInfo(cfg_.NATS.Stream, consumer);
    ASSERT_NE(ci, nullptr);
    const jsConsumerConfig* cc = ci->Config;
    EXPECT_EQ(std::string(cc->Durable), consumer);
    EXPECT_EQ(cc->DeliverPolicy, js_DeliverAll);
    EXPECT_EQ(cc->AckPolicy, js_AckExplicit);
    EXPECT_EQ(cc->AckWait, 10'000'000'000);
    EXPECT_EQ(cc->MaxDeliver, 5);
    EXPECT_EQ(std::string(cc->FilterSubject), cfg_.Subscription.Topic);
    EXPECT_EQ(cc->ReplayPolicy, js_ReplayInstant);
    EXPECT_EQ(cc->DeliverSubject, nullptr);
  }
  const std::string want =
      nlohmann::ordered_json({{"consumer", consumer},
                              {"stream", cfg_.NATS.Stream},
                              {"subject", cfg_.Subscription.Topic}})
          .dump();
  auto created = sink_.With("Created JetStream consumer");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["level"], "info");
  EXPECT_EQ(Fields(created[0]).dump(), want);

  // The same settings again count as created.
  auto same = Provide(cfg_);
  ASSERT_TRUE(same.has_value()) << same.error().Message();
  EXPECT_EQ(sink_.With("Created JetStream consumer").size(), 2u);

  // Other settings: start-up goes on, the consumer keeps its own.
  config::Config other = cfg_;
  other.Timeouts.AckWait = 20s;
  auto kept = Provide(other);
  ASSERT_TRUE(kept.has_value()) << kept.error().Message();
  EXPECT_EQ(sink_.With("Created JetStream consumer").size(), 2u);
  nats::ConsumerInfoPtr ci = client_.ConsumerInfo(cfg_.NATS.Stream, consumer);
  ASSERT_NE(ci, nullptr);
  EXPECT_EQ(ci->Config->AckWait, 10'000'000'000);
  EXPECT_EQ(ci->Config->MaxDeliver, 5);
}

// A consumer made beforehand with its own limit of deliveries and another
// setting the service does not send: used as it is, not logged as created,
// and its limit decides when a telegram is given up.
TEST_F(ConsumerTest, ExistingConsumerKeepsItsOwnSettings) {
  ASSERT_NO_FATAL_FAILURE(Init("CONS_OWN"));
  jsConsumerConfig cc;
  jsConsumerConfig_Init(&cc);
  cc.Durable = cfg_.NATS.Consumer.c_str();
  cc.AckPolicy = js_AckExplicit;
  cc.AckWait = 10'000'000'000;
  cc.MaxDeliver = 2;
  cc.MaxAckPending = 10;
  cc.FilterSubject = cfg_.Subscription.Topic.c_str();
  jsConsumerInfo* raw_ci = nullptr;
  ASSERT_EQ(js_AddConsumer(&raw_ci, client_.js(), cfg_.NATS.Stream.c_str(), &cc,
                           nullptr, nullptr),
            NATS_OK);
  jsConsumerInfo_Destroy(raw_ci);
  repo_.fail = [] { return true; };
  nats::ConsumerOptions opts;
  opts.nak_delays = {100ms};
  auto c = Provide(cfg_, opts);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_TRUE(sink_.With("Created JetStream consumer").empty());
  EXPECT_EQ((*c)->max_deliver(), 2);
  client_.Publish(Subject(), "ZCZC ABC0003", kId);

  Running run(**c);
  ASSERT_TRUE(sink_.WaitFor("Message dropped after max deliveries", 1, 10s));
  std::this_thread::sleep_for(500ms);
  (void)run.Stop();
  EXPECT_EQ(repo_.Calls().size(), 2u);
  EXPECT_EQ(sink_.With("Failed to process message").size(), 2u);
}

TEST_F(ConsumerTest, MissingStreamFailsToEnsureTheConsumer) {
  ASSERT_NO_FATAL_FAILURE(Init("CONS_NOSTREAM"));
  config::Config cfg = cfg_;
  cfg.NATS.Stream = testsupport::UniqueName("CONS_ABSENT");
  auto c = Provide(cfg);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Message().starts_with(
      "failed to ensure consumer: failed to create consumer: "))
      << c.error().Message();
  EXPECT_TRUE(c.error().Is(core::Code::kNotFound)) << c.error().Message();
}

TEST_F(ConsumerTest, StartBindsAndNeverCreatesAConsumer) {
  ASSERT_NO_FATAL_FAILURE(Init("CONS_BIND"));
  auto c = Provide(cfg_);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  jsErrCode jerr = jsErrCode(0);
  ASSERT_EQ(js_DeleteConsumer(client_.js(), cfg_.NATS.Stream.c_str(),
                              cfg_.NATS.Consumer.c_str(), nullptr, &jerr),
            NATS_OK);

  core::Status st = (*c)->Start(std::stop_token());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(
      st.error().Message().starts_with("failed to create pull subscription: "))
      << st.error().Message();
  EXPECT_EQ(client_.ConsumerInfo(cfg_.NATS.Stream, cfg_.NATS.Consumer),
            nullptr);
  EXPECT_TRUE(sink_.With("Started consuming messages").empty());
}

// The real schedule: 1, 2, 4 and 8 seconds between the five deliveries.
TEST_F(ConsumerTest, FailingMessageIsDeliveredFiveTimesWithGrowingDelays) {
  ASSERT_NO_FATAL_FAILURE(Init("CONS_FIVE"));
  repo_.fail = [] { return true; };
  auto c = Provide(cfg_);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  client_.Publish(Subject(), "ZCZC ABC0001", kId);

  Running run(**c);
  ASSERT_TRUE(repo_.WaitCalls(5, 25s));
  ASSERT_TRUE(sink_.WaitFor("Message dropped after max deliveries", 1, 5s));
  // Time enough for a sixth delivery, were there one.
  std::this_thread::sleep_for(1500ms);
  core::Status st = run.Stop();
  EXPECT_TRUE(st.error().Is(core::Code::kCancelled));

  auto calls = repo_.Calls();
  ASSERT_EQ(calls.size(), 5u);
  const std::chrono::milliseconds want_gap[] = {1s, 2s, 4s, 8s};
  for (size_t i = 1; i < calls.size(); ++i) {
    SCOPED_TRACE("delivery " + std::to_string(i + 1));
    EXPECT_EQ(calls[i].uuid, kId);
    auto gap = calls[i].at - calls[i - 1].at;
    std::printf("gap before delivery %zu: %.3f s\n", i + 1,
                std::chrono::duration<double>(gap).count());
    EXPECT_GE(gap, want_gap[i - 1] - 100ms);
  }

  const std::string err =
      "processor error: failed to insert message: database is down";
  auto failed = sink_.With("Failed to process message");
  ASSERT_EQ(failed.size(), 5u);
  for (const auto& f : failed) {
    EXPECT_EQ(f["level"], "error");
    EXPECT_EQ(Fields(f).dump(),
              nlohmann::ordered_json({{"subject", Subject()}, {"error", err}})
                  .dump());
  }
  auto dropped = sink_.With("Message dropped after max deliveries");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["level"], "error");
  EXPECT_EQ(Fields(dropped[0]).dump(),
            nlohmann::ordered_json(
                {{"msg_id", kId}, {"stream_seq", 1}, {"error", err}})
                .dump());
  EXPECT_TRUE(sink_.With("Failed to NAK message").empty());
}

TEST_F(ConsumerTest, StoreDownForThreeSecondsStillGetsTheTelegram) {
  ASSERT_NO_FATAL_FAILURE(Init("CONS_OUTAGE"));
  const auto back_at = Clock::now() + 3s;
  repo_.fail = [back_at] { return Clock::now() < back_at; };
  auto c = Provide(cfg_);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  client_.Publish(Subject(), "ZCZC ABC0002", kId);

  Running run(**c);
  for (auto until = Clock::now() + 15s;
       repo_.Stored().empty() && Clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  (void)run.Stop();

  auto stored = repo_.Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Uuid, kId);
  EXPECT_EQ(stored[0].Content, "ZCZC ABC0002");
  EXPECT_GE(repo_.Calls().size(), 2u);
  EXPECT_TRUE(sink_.With("Message dropped after max deliveries").empty());
}

// A telegram whose "Nats-Msg-Id" is missing or no UUID gets a name-based
// UUID that stays the same on redelivery.
TEST_F(ConsumerTest, IdentifierThatIsNoUuidIsDerivedTheSameOnRedelivery) {
  ASSERT_NO_FATAL_FAILURE(Init("CONS_DERIVED"));
  // Both telegrams come in one batch and fail on their first delivery.
  int calls = 0;
  repo_.fail = [&calls] { return ++calls <= 2; };
  nats::ConsumerOptions opts;
  opts.nak_delays = {100ms};
  auto c = Provide(cfg_, opts);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  client_.Publish(Subject(), "hello");
  client_.Publish(Subject(), "hello again", "ABC-0001");

  Running run(**c);
  ASSERT_TRUE(repo_.WaitCalls(4, 10s));
  (void)run.Stop();

  std::map<std::string, int> per_uuid;
  for (const auto& call : repo_.Calls()) ++per_uuid[call.uuid];
  ASSERT_EQ(per_uuid.size(), 2u);
  for (const auto& [uuid, n] : per_uuid) {
    SCOPED_TRACE(uuid);
    EXPECT_EQ(n, 2);
    ASSERT_EQ(uuid.size(), 36u);
    EXPECT_EQ(uuid[14], '5');  // name-based, version 5
  }
  auto stored = repo_.Stored();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].Content, "hello");

  auto derived = sink_.With("Message identifier is no UUID, derived one");
  ASSERT_EQ(derived.size(), 4u);
  EXPECT_EQ(derived[0]["level"], "warn");
  const std::string prefix =
      "$JS.ACK." + cfg_.NATS.Stream + "." + cfg_.NATS.Consumer + ".";
  const std::string first_reply = derived[0]["msg_id"];
  EXPECT_TRUE(first_reply.starts_with(prefix)) << first_reply;
  EXPECT_EQ(derived[0]["uuid"], stored[0].Uuid);
  for (const auto& d : derived) {
    if (d["msg_id"] == "ABC-0001") {
      EXPECT_EQ(d["uuid"], stored[1].Uuid);
    }
  }

  auto processing = sink_.With("Processing message");
  ASSERT_EQ(processing.size(), 4u);
  EXPECT_EQ(processing[0]["level"], "debug");
  EXPECT_EQ(Fields(processing[0]).dump(),
            nlohmann::ordered_json({{"subject", Subject()},
                                    {"msg_id", stored[0].Uuid},
                                    {"data_size", 5}})
                .dump());
  EXPECT_TRUE(sink_.With("Failed to ACK message").empty());
}

// A fetch that fails for another reason than a time-out is logged, and the
// loop goes on after a pause until it is cancelled.
TEST_F(ConsumerTest, FetchFailureIsLoggedAndTheLoopGoesOn) {
  ASSERT_NO_FATAL_FAILURE(Init("CONS_FETCHERR"));
  cfg_.App.BatchTimeout = 2s;
  nats::ConsumerOptions opts;
  opts.fetch_error_pause = 50ms;
  auto c = Provide(cfg_, opts);
  ASSERT_TRUE(c.has_value()) << c.error().Message();

  Running run(**c);
  ASSERT_TRUE(sink_.WaitFor("Started consuming messages", 1, 5s));
  // The consumer shows a pull request waiting once the fetch is on the server.
  bool waiting = false;
  for (int i = 0; i < 250 && !waiting; ++i) {
    nats::ConsumerInfoPtr ci =
        client_.ConsumerInfo(cfg_.NATS.Stream, cfg_.NATS.Consumer);
    waiting = ci != nullptr && ci->NumWaiting > 0;
    if (!waiting) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(waiting);
  jsErrCode jerr = jsErrCode(0);
  ASSERT_EQ(js_DeleteConsumer(client_.js(), cfg_.NATS.Stream.c_str(),
                              cfg_.NATS.Consumer.c_str(), nullptr, &jerr),
            NATS_OK);
  ASSERT_TRUE(sink_.WaitFor("Failed to fetch messages", 1, 5s));
  core::Status st = run.Stop();

  EXPECT_TRUE(st.error().Is(core::Code::kCancelled));
  auto failed = sink_.With("Failed to fetch messages");
  ASSERT_GE(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "error");
  // The server's status text, without the client's source location.
  EXPECT_EQ(failed[0]["error"], "Consumer Deleted");
  EXPECT_EQ(sink_.With("Stopping consumer").size(), 1u);
}

// A connection closed for good ends Start with the client's error, so the
// process exits and a supervisor restarts it.
TEST_F(ConsumerTest, ConnectionClosedForGoodEndsStart) {
  ASSERT_NO_FATAL_FAILURE(Init("CONS_CLOSED"));
  auto c = Provide(cfg_);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  std::optional<core::Status> result;
  std::jthread run([&] { result = (*c)->Start(std::stop_token()); });
  ASSERT_TRUE(sink_.WaitFor("Started consuming messages", 1, 5s));
  natsConnection_Close(js_->connection());
  run.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_TRUE(result->error().Is(core::Code::kUnavailable))
      << result->error().Message();
  EXPECT_FALSE(result->error().Is(core::Code::kCancelled));
}

TEST_F(ConsumerTest, CancellationWhileAFetchWaitsStopsTheConsumer) {
  ASSERT_NO_FATAL_FAILURE(Init("CONS_CANCEL"));
  cfg_.App.BatchTimeout = 1s;
  auto c = Provide(cfg_);
  ASSERT_TRUE(c.has_value()) << c.error().Message();

  Running run(**c);
  ASSERT_TRUE(sink_.WaitFor("Started consuming messages", 1, 5s));
  // Several empty fetches go by, then one is cut short by the stop.
  std::this_thread::sleep_for(2500ms);
  core::Status st = run.Stop();

  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(core::Code::kCancelled));
  EXPECT_EQ(st.error().Message(), "context canceled");
  auto started = sink_.With("Started consuming messages");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(Fields(started[0]).dump(),
            nlohmann::ordered_json({{"subject", cfg_.Subscription.Topic},
                                    {"consumer", cfg_.NATS.Consumer},
                                    {"stream", cfg_.NATS.Stream}})
                .dump());
  auto stopping = sink_.With("Stopping consumer");
  ASSERT_EQ(stopping.size(), 1u);
  EXPECT_EQ(stopping[0]["level"], "info");
  EXPECT_EQ(Fields(stopping[0]).dump(),
            nlohmann::ordered_json({{"error", "context canceled"}}).dump());
  // Empty fetches are silent, and the durable consumer outlives Start.
  EXPECT_TRUE(sink_.With("Failed to fetch messages").empty());
  EXPECT_NE(client_.ConsumerInfo(cfg_.NATS.Stream, cfg_.NATS.Consumer),
            nullptr);
}

// A handler that records what the consumer gives it, and each parse ahead
// among the telegrams, and runs the thread's idle work as a store does once
// its request is out. `on_handle` may fail a telegram or block.
class ScriptedHandler : public adapter::MessageHandler {
 public:
  core::Status Handle(std::stop_token, std::string_view payload,
                      std::string_view) override {
    Record("handle " + std::string(payload));
    core::RunIdleWork();
    return on_handle ? on_handle(payload) : core::Ok();
  }
  void Record(std::string event) {
    std::lock_guard lock(mu);
    events.push_back(std::move(event));
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu);
    return events;
  }

  std::function<core::Status(std::string_view)> on_handle;
  std::mutex mu;
  std::vector<std::string> events;
};

// Polls the durable consumer until its ack floor reaches `seq`.
bool WaitAckFloor(Client& client, const config::Config& cfg, uint64_t seq,
                  std::chrono::milliseconds limit) {
  for (auto until = Clock::now() + limit; Clock::now() < until;) {
    nats::ConsumerInfoPtr ci =
        client.ConsumerInfo(cfg.NATS.Stream, cfg.NATS.Consumer);
    if (ci && ci->AckFloor.Stream >= seq) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The acknowledgements of a batch leave together, except that a failing
// telegram first sends those of the telegrams done before it; the next
// telegram of the batch is parsed ahead in the wait of the one before.
TEST_F(ConsumerTest, BatchAcknowledgementsLeaveTogetherAndNextIsParsedAhead) {
  ASSERT_NO_FATAL_FAILURE(Init("CONS_IDLE"));
  ScriptedHandler handler;
  std::atomic<bool> a_acked_before_c{false};
  bool b_failed = false;
  handler.on_handle = [&](std::string_view payload) -> core::Status {
    if (payload == "C") a_acked_before_c = WaitAckFloor(client_, cfg_, 1, 2s);
    if (payload != "B" || b_failed) return core::Ok();
    b_failed = true;
    return core::Error(core::Code::kDatabase, "bad row")
        .Mark(core::Failure::kTelegram);
  };
  nats::ConsumerOptions opts;
  opts.nak_delays = {100ms};
  opts.parse_ahead = [&](std::string_view p) {
    handler.Record("ahead " + std::string(p));
  };
  for (const char* p : {"A", "B", "C", "D"}) client_.Publish(Subject(), p);
  auto c = nats::ProvideConsumer(*js_, handler, cfg_, logger_, opts);
  ASSERT_TRUE(c.has_value()) << c.error().Message();

  {
    Running run(**c);
    ASSERT_TRUE(WaitAckFloor(client_, cfg_, 4, 10s));
  }
  EXPECT_TRUE(a_acked_before_c);
  // B comes back alone, after its delay: nothing follows it to parse.
  const std::vector<std::string> want = {"handle A", "ahead B",  "handle B",
                                         "ahead C",  "handle C", "ahead D",
                                         "handle D", "handle B"};
  EXPECT_EQ(handler.Events(), want);
  nats::ConsumerInfoPtr ci =
      client_.ConsumerInfo(cfg_.NATS.Stream, cfg_.NATS.Consumer);
  ASSERT_NE(ci, nullptr);
  EXPECT_EQ(ci->NumAckPending, 0);
  EXPECT_EQ(ci->NumPending, 0u);
}

// A stop between two telegrams hands the rest back and still sends the
// acknowledgement of the one just done.
TEST_F(ConsumerTest, StopAfterATelegramStillAcknowledgesIt) {
  ASSERT_NO_FATAL_FAILURE(Init("CONS_IDLE_STOP"));
  ScriptedHandler handler;
  std::mutex mu;
  std::condition_variable cv;
  bool in_a = false, release = false;
  handler.on_handle = [&](std::string_view payload) -> core::Status {
    if (payload == "A") {
      std::unique_lock lock(mu);
      in_a = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    return core::Ok();
  };
  for (const char* p : {"A", "B", "C"}) client_.Publish(Subject(), p);
  auto c = nats::ProvideConsumer(*js_, handler, cfg_, logger_);
  ASSERT_TRUE(c.has_value()) << c.error().Message();

  Running run(**c);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return in_a; }));
  }
  std::thread stopper([&] { (void)run.Stop(); });
  // The stop is requested while A is in hand; A then succeeds.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  stopper.join();

  EXPECT_EQ(handler.Events(), std::vector<std::string>{"handle A"});
  ASSERT_TRUE(WaitAckFloor(client_, cfg_, 1, 5s));
  nats::ConsumerInfoPtr ci =
      client_.ConsumerInfo(cfg_.NATS.Stream, cfg_.NATS.Consumer);
  ASSERT_NE(ci, nullptr);
  EXPECT_EQ(ci->AckFloor.Stream, 1u);
}

// Telegrams that take long each do not keep the acknowledgements of those
// done before them waiting for the whole batch.
TEST_F(ConsumerTest, SlowBatchSendsAcknowledgementsThatWaitedTooLong) {
  ASSERT_NO_FATAL_FAILURE(Init("CONS_ACK_HOLD"));
  ScriptedHandler handler;
  std::atomic<bool> two_acked_during_c{false};
  handler.on_handle = [&](std::string_view payload) -> core::Status {
    if (payload == "C") two_acked_during_c = WaitAckFloor(client_, cfg_, 2, 2s);
    std::this_thread::sleep_for(150ms);
    return core::Ok();
  };
  nats::ConsumerOptions opts;
  opts.ack_hold_limit = 100ms;
  for (const char* p : {"A", "B", "C"}) client_.Publish(Subject(), p);
  auto c = nats::ProvideConsumer(*js_, handler, cfg_, logger_, opts);
  ASSERT_TRUE(c.has_value()) << c.error().Message();

  Running run(**c);
  ASSERT_TRUE(WaitAckFloor(client_, cfg_, 3, 10s));
  EXPECT_TRUE(two_acked_during_c);
}

// Settles every telegram of a batch at once except those whose payload is
// "S", which it leaves to the single-telegram path.
class SettlingBatchHandler : public adapter::BatchHandler {
 public:
  int MaxInFlight() const override { return 2; }
  std::unique_ptr<adapter::BatchTicket> Begin(
      std::stop_token, std::span<const adapter::BatchItem> items) override {
    std::vector<adapter::BatchOutcome> outcomes;
    for (const adapter::BatchItem& item : items) {
      outcomes.push_back(item.payload == "S" ? adapter::BatchOutcome::kSingle
                                             : adapter::BatchOutcome::kDone);
    }
    return std::make_unique<Ticket>(std::move(outcomes));
  }

 private:
  class Ticket : public adapter::BatchTicket {
   public:
    explicit Ticket(std::vector<adapter::BatchOutcome> o)
        : outcomes_(std::move(o)) {}
    bool WaitStored(std::stop_token, Clock::time_point) override {
      return true;
    }
    bool WaitDone(std::stop_token, Clock::time_point) override { return true; }
    std::vector<adapter::BatchOutcome> Outcomes() override { return outcomes_; }

   private:
    std::vector<adapter::BatchOutcome> outcomes_;
  };
};

// Messages the server has had from the client over `js`'s connection.
uint64_t MessagesSent(const nats::JetStream& js) {
  natsStatistics* stats = nullptr;
  EXPECT_EQ(natsStatistics_Create(&stats), NATS_OK);
  uint64_t out = 0;
  EXPECT_EQ(natsConnection_GetStats(js.connection(), stats), NATS_OK);
  EXPECT_EQ(
      natsStatistics_GetCounts(stats, nullptr, nullptr, &out, nullptr, nullptr),
      NATS_OK);
  natsStatistics_Destroy(stats);
  return out;
}

// The batches settled whole are acknowledged on the other connection; a
// telegram left to the single path follows on the consumer's own, and
// nothing is acknowledged twice or delivered again.
TEST_F(ConsumerTest, WholeBatchesAreAcknowledgedOnTheOtherConnection) {
  ASSERT_NO_FATAL_FAILURE(Init("CONS_BATCH_ACKS"));
  cfg_.App.BatchSize = 3;
  nats::JetStreamOptions gathered;
  gathered.send_at_once = false;
  gathered.ensure_stream = false;
  auto other = nats::ProvideJetStream(cfg_, logger_, gathered);
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  const uint64_t sent_before = MessagesSent(**other);

  ScriptedHandler single;
  SettlingBatchHandler batches;
  nats::ConsumerOptions opts;
  opts.batch_handler = &batches;
  opts.batch_acks_via = other->get();
  const std::vector<std::string> payloads = {"A", "B", "C", "D",
                                             "S", "E", "F", "G"};
  for (const std::string& p : payloads) client_.Publish(Subject(), p);
  auto c = nats::ProvideConsumer(*js_, single, cfg_, logger_, opts);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  {
    Running run(**c);
    ASSERT_TRUE(WaitAckFloor(client_, cfg_, payloads.size(), 10s));
  }

  EXPECT_EQ(single.Events(), std::vector<std::string>{"handle S"});
  // A, B, C and F, G settled whole; D and E with S on the single path.
  EXPECT_EQ(MessagesSent(**other) - sent_before, 5u);
  nats::ConsumerInfoPtr ci =
      client_.ConsumerInfo(cfg_.NATS.Stream, cfg_.NATS.Consumer);
  ASSERT_NE(ci, nullptr);
  EXPECT_EQ(ci->NumAckPending, 0);
  EXPECT_EQ(ci->NumRedelivered, 0);
  EXPECT_EQ(ci->Delivered.Stream, payloads.size());
}

}  // namespace
}  // namespace natstest
