// One telegram through the whole messaging road: the consumer fetches it,
// the real parser reads it, a fake store keeps it, the publisher puts the
// record on the parsed topic, and a subscriber reads that record back.

#include <gtest/gtest.h>

#include <string>

#include "internal/adapter/parser/aviation_parser.h"
#include "internal/app/processor.h"
#include "internal/infra/nats/consumer/consumer.h"
#include "internal/infra/nats/jetstream.h"
#include "internal/infra/nats/publisher.h"
#include "pkg/utils/log.h"
#include "tests/integration/nats_test_helpers.h"

namespace natstest {
namespace {

constexpr char kId[] = "9b2d7c1e-4f3a-4e8b-b6d0-2a5c7e9f0b13";
constexpr char kTelegram[] =
    "ZCZC QXA123 141230\nFF EGLLZPZX LFPGZPZX\n141229 KJFKZOZX\n"
    "(FPL-ABC123-IS\n-A320/M-SDE2E3FGHIJ1RWY/LB1\n-ZZAA0800\n"
    "-N0450F330 DCT PNT1 DCT\n-ZZBB0200 ZZCC\n"
    "-PBN/A1B1 NAV/RNVD1 REG/B1234 EET/ZZXX0130 SEL/ABCD PER/C RIF/PNT2 ZZDD "
    "RMK/TEST FLIGHT)\nNNNN\n";

TEST(FlowTest, TelegramIsParsedStoredPublishedAndAcked) {
  const config::Config cfg = TestConfig(testsupport::UniqueName("FLOW"));
  LogSink sink;
  logging::Logger logger(sink.Options());
  adapter::AviationParser parser{utils::ProcessDiagnostics()};
  FakeRepository repo;
  Client client;
  client.AddStream(cfg.NATS.Stream + "_OUT", cfg.Publisher.Topic);
  natsSubscription* raw_sub = nullptr;
  ASSERT_EQ(natsConnection_SubscribeSync(&raw_sub, client.conn(),
                                         cfg.Publisher.Topic.c_str()),
            NATS_OK);
  nats::SubscriptionPtr sub(raw_sub);
  ASSERT_EQ(natsConnection_Flush(client.conn()), NATS_OK);

  auto js = nats::ProvideJetStream(cfg, logger);
  ASSERT_TRUE(js.has_value()) << js.error().Message();
  auto publisher = nats::ProvidePublisher(**js, cfg, logger);
  auto processor = app::NewMessageProcessor(parser, repo, *publisher, logger);
  auto consumer = nats::ProvideConsumer(**js, *processor, cfg, logger);
  ASSERT_TRUE(consumer.has_value()) << consumer.error().Message();
  client.Publish(cfg.NATS.Stream + ".raw.fpl", kTelegram, kId);

  Running run(**consumer);
  natsMsg* raw_msg = nullptr;
  ASSERT_EQ(natsSubscription_NextMsg(&raw_msg, sub.get(), 10000), NATS_OK);
  nats::MsgPtr got(raw_msg);
  // The ack follows the publication; wait until the server has it.
  for (auto until = Clock::now() + 5s; Clock::now() < until;) {
    nats::ConsumerInfoPtr ci =
        client.ConsumerInfo(cfg.NATS.Stream, cfg.NATS.Consumer);
    if (ci && ci->AckFloor.Stream == 1) break;
    std::this_thread::sleep_for(20ms);
  }
  (void)run.Stop();

  auto record = nlohmann::json::parse(std::string(
      natsMsg_GetData(got.get()), natsMsg_GetDataLength(got.get())));
  EXPECT_EQ(record["uuid"], kId);
  EXPECT_EQ(record["messageId"], "QXA123");
  EXPECT_EQ(record["category"], "FPL");
  EXPECT_EQ(record["bodyData"]["flight_number"], "ABC123");
  EXPECT_EQ(record["parsed"], true);
  EXPECT_EQ(record["content"], kTelegram);

  auto stored = repo.Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Uuid, kId);
  EXPECT_EQ(record.dump(), nlohmann::json::parse(stored[0].ToJson()).dump());

  nats::ConsumerInfoPtr ci =
      client.ConsumerInfo(cfg.NATS.Stream, cfg.NATS.Consumer);
  ASSERT_NE(ci, nullptr);
  EXPECT_EQ(ci->AckFloor.Stream, 1u);
  EXPECT_EQ(ci->NumAckPending, 0);
  EXPECT_EQ(ci->NumRedelivered, 0);

  auto parsed = sink.With("Message parsed successfully");
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0]["msg_id"], kId);
  EXPECT_EQ(sink.With("Published message").size(), 1u);
}

}  // namespace
}  // namespace natstest
