// The messaging connection against real servers: the telegram stream, a
// server that is down at start, and the connection's event lines.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/infra/nats/jetstream.h"
#include "tests/integration/nats_test_helpers.h"

namespace natstest {
namespace {

constexpr int64_t kDay = 86400000000000;

TEST(JetStreamTest, CreatesTheStreamWithItsConfiguration) {
  const std::string name = testsupport::UniqueName("JS_CREATE");
  const config::Config cfg = TestConfig(name);
  LogSink sink;
  logging::Logger logger(sink.Options());

  auto js = nats::ProvideJetStream(cfg, logger);
  ASSERT_TRUE(js.has_value()) << js.error().Message();

  Client client;
  nats::StreamInfoPtr si = client.StreamInfo(name);
  ASSERT_NE(si, nullptr);
  const jsStreamConfig* c = si->Config;
  EXPECT_EQ(std::string(c->Name), name);
  ASSERT_EQ(c->SubjectsLen, 1);
  EXPECT_EQ(std::string(c->Subjects[0]), name + ".raw.>");
  EXPECT_EQ(c->Retention, js_LimitsPolicy);
  EXPECT_EQ(c->MaxAge, kDay);
  EXPECT_EQ(c->Storage, js_FileStorage);
  EXPECT_EQ(c->Replicas, 1);
  EXPECT_EQ(c->MaxMsgs, -1);
  EXPECT_EQ(c->MaxBytes, -1);

  // The same configuration again is a success and logged the same way.
  auto again = nats::ProvideJetStream(cfg, logger);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  auto lines = sink.With("Created JetStream");
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_EQ(l["level"], "info");
    EXPECT_EQ(
        Fields(l).dump(),
        nlohmann::ordered_json({{"stream", name}, {"subject", name + ".raw.>"}})
            .dump());
  }
}

TEST(JetStreamTest, KeepsAnExistingStreamWithOtherSettings) {
  const std::string name = testsupport::UniqueName("JS_EXISTING");
  Client client;
  client.AddStream(name, name + ".old.>", 3600000000000);
  LogSink sink;
  logging::Logger logger(sink.Options());

  auto js = nats::ProvideJetStream(TestConfig(name), logger);
  ASSERT_TRUE(js.has_value()) << js.error().Message();

  nats::StreamInfoPtr si = client.StreamInfo(name);
  ASSERT_NE(si, nullptr);
  ASSERT_EQ(si->Config->SubjectsLen, 1);
  EXPECT_EQ(std::string(si->Config->Subjects[0]), name + ".old.>");
  EXPECT_EQ(si->Config->MaxAge, 3600000000000);
  EXPECT_EQ(si->Config->Storage, js_MemoryStorage);
  EXPECT_TRUE(sink.With("Created JetStream").empty());
}

TEST(JetStreamTest, RefusedStreamClosesAndFails) {
  // Its subject overlaps the stream created first, which the server refuses.
  const std::string first = testsupport::UniqueName("JS_FIRST");
  Client client;
  client.AddStream(first, first + ".raw.>");
  config::Config cfg = TestConfig(testsupport::UniqueName("JS_OVERLAP"));
  cfg.Subscription.Topic = first + ".raw.x";
  LogSink sink;
  logging::Logger logger(sink.Options());

  auto js = nats::ProvideJetStream(cfg, logger);
  ASSERT_FALSE(js.has_value());
  EXPECT_TRUE(js.error().Message().starts_with("failed to create stream: "))
      << js.error().Message();
  EXPECT_TRUE(js.error().Is(core::Code::kMessaging)) << js.error().Message();
}

TEST(JetStreamTest, ZeroTimeoutsMeanTheClientsDefaults) {
  struct Case {
    const char* name;
    config::Duration server;
    config::Duration reconnect_wait;
  };
  const Case cases[] = {
      {"zero connect time-out", config::Duration{0}, 100ms},
      {"zero reconnect wait", 2s, config::Duration{0}},
      {"both zero, as in a minimal configuration", config::Duration{0},
       config::Duration{0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = testsupport::UniqueName("JS_ZERO");
    config::Config cfg = TestConfig(name);
    cfg.Timeouts.Server = c.server;
    cfg.Timeouts.ReconnectWait = c.reconnect_wait;
    LogSink sink;
    logging::Logger logger(sink.Options());
    auto js = nats::ProvideJetStream(cfg, logger);
    ASSERT_TRUE(js.has_value()) << js.error().Message();
    EXPECT_EQ(sink.With("Created JetStream").size(), 1u);
  }
}

TEST(JetStreamTest, ServerDownAtStartFailsAfterTheRequestWait) {
  auto server = testsupport::NatsServer::Start();
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  const std::string url = (*server)->Url();
  ASSERT_TRUE((*server)->Stop().has_value());

  LogSink sink;
  logging::Logger logger(sink.Options());
  // The service waits 5 s; a shorter wait proves the same path sooner.
  EXPECT_EQ(nats::JetStreamOptions{}.request_wait, 5000ms);
  nats::JetStreamOptions options;
  options.request_wait = 500ms;
  const auto began = Clock::now();
  auto js = nats::ProvideJetStream(
      TestConfig(testsupport::UniqueName("JS_DOWN"), url), logger, options);
  const auto took = Clock::now() - began;

  ASSERT_FALSE(js.has_value());
  EXPECT_TRUE(js.error().Message().starts_with("failed to create stream: "))
      << js.error().Message();
  EXPECT_TRUE(js.error().Is(core::Code::kTimeout)) << js.error().Message();
  // The connect itself succeeded and the request waited for a server.
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 4500ms);
  std::printf("server down at start: %s after %.2f s\n",
              js.error().Message().c_str(),
              std::chrono::duration<double>(took).count());
  EXPECT_TRUE(sink.With("NATS disconnected").empty());
}

TEST(JetStreamTest, ReconnectLinesShowNoUserInformation) {
  testsupport::NatsServerOptions opts;
  opts.user = "svc";
  opts.password = "Pa55w0rd";
  auto server = testsupport::NatsServer::Start(opts);
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  const std::string url =
      "nats://svc:Pa55w0rd@127.0.0.1:" + std::to_string((*server)->port());
  // No subscription topic: the stream takes the default subject, which is
  // free on this private server.
  config::Config cfg = TestConfig("TELEGRAM", url);
  cfg.Subscription.Topic = "";

  LogSink sink;
  {
    logging::Logger logger(sink.Options());
    auto js = nats::ProvideJetStream(cfg, logger);
    ASSERT_TRUE(js.has_value()) << js.error().Message();
    auto created = sink.With("Created JetStream");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0]["subject"], "telegram.>");

    ASSERT_TRUE((*server)->Restart().has_value());
    ASSERT_TRUE(sink.WaitFor("NATS reconnected", 1, 10s));

    auto disconnected = sink.With("NATS disconnected");
    ASSERT_EQ(disconnected.size(), 1u);
    EXPECT_EQ(disconnected[0]["level"], "warn");
    EXPECT_FALSE(disconnected[0].value("error", "").empty());
    auto reconnected = sink.With("NATS reconnected");
    ASSERT_EQ(reconnected.size(), 1u);
    EXPECT_EQ(reconnected[0]["level"], "info");
    EXPECT_EQ(Fields(reconnected[0]).dump(),
              nlohmann::ordered_json(
                  {{"url", "127.0.0.1:" + std::to_string((*server)->port())}})
                  .dump());
    // Closing the connection here is no lost connection.
  }
  EXPECT_EQ(sink.With("NATS disconnected").size(), 1u);
  for (const std::string& line : sink.Raw()) {
    EXPECT_EQ(line.find("Pa55w0rd"), std::string::npos) << line;
    EXPECT_EQ(line.find("svc"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace natstest
