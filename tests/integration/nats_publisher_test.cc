// The parsed telegram publisher against a real server.

#include <gtest/gtest.h>

#include <string>

#include "internal/infra/nats/dead_letter.h"
#include "internal/infra/nats/jetstream.h"
#include "internal/infra/nats/publisher.h"
#include "tests/integration/nats_test_helpers.h"

namespace natstest {
namespace {

class PublisherTest : public ServiceConnectionTest {
 protected:
  void SetUp() override {
    cfg_ = TestConfig(testsupport::UniqueName("PUB"));
    Connect();
  }
};

TEST_F(PublisherTest, PublishesTheJsonFormAndWaitsForTheStream) {
  const std::string out = cfg_.NATS.Stream + "_OUT";
  client_.AddStream(out, cfg_.Publisher.Topic);
  auto publisher = nats::ProvidePublisher(*js_, cfg_, logger_);

  domain::ParsedMessage msg = domain::NewParsedMessage();
  msg.Uuid = "3f0e9a52-8d1c-4b7a-a0e4-5c2b9d6f1a07";
  msg.Content = "ZCZC <A&B>\n(DEP-X)";
  ASSERT_TRUE(publisher->Publish(msg).has_value());
  // The same record twice is stored once: its uuid is the message id.
  ASSERT_TRUE(publisher->Publish(msg).has_value());

  nats::StreamInfoPtr si = client_.StreamInfo(out);
  ASSERT_NE(si, nullptr);
  EXPECT_EQ(si->State.Msgs, 1u);

  natsMsg* raw = nullptr;
  jsErrCode jerr = jsErrCode(0);
  ASSERT_EQ(js_GetLastMsg(&raw, client_.js(), out.c_str(),
                          cfg_.Publisher.Topic.c_str(), nullptr, &jerr),
            NATS_OK);
  nats::MsgPtr got(raw);
  const std::string payload(natsMsg_GetData(got.get()),
                            natsMsg_GetDataLength(got.get()));
  EXPECT_EQ(payload, msg.ToJson());
  EXPECT_NE(payload.find("\\u003cA\\u0026B\\u003e"), std::string::npos)
      << payload;
  auto decoded = nlohmann::json::parse(payload);
  EXPECT_EQ(decoded["uuid"], msg.Uuid);
  EXPECT_EQ(decoded["content"], msg.Content);
  const char* value = nullptr;
  ASSERT_EQ(natsMsgHeader_Get(got.get(), "Nats-Msg-Id", &value), NATS_OK);
  EXPECT_STREQ(value, msg.Uuid.c_str());

  auto lines = sink_.With("Published message");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["level"], "debug");
  EXPECT_EQ(Fields(lines[0]).dump(),
            nlohmann::ordered_json(
                {{"topic", cfg_.Publisher.Topic}, {"size", payload.size()}})
                .dump());
}

TEST_F(PublisherTest, Failures) {
  struct Case {
    std::string name;
    std::string topic;
    std::string want_prefix;
    core::Code want_code;
  };
  const std::vector<Case> cases = {
      {"topic not configured", "", "publisher topic is not configured",
       core::Code::kInvalidArgument},
      {"no stream stores the topic", cfg_.NATS.Stream + ".nowhere",
       "failed to publish message: ", core::Code::kUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = cfg_;
    cfg.Publisher.Topic = c.topic;
    nats::Publisher publisher(*js_, cfg, logger_);
    core::Status st = publisher.Publish(domain::NewParsedMessage());
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Message().starts_with(c.want_prefix))
        << st.error().Message();
    EXPECT_TRUE(st.error().Is(c.want_code)) << st.error().Message();
  }
  EXPECT_TRUE(sink_.With("Published message").empty());
}

TEST_F(PublisherTest, DeadLetterTopicMustBeStoredByAStream) {
  config::Config cfg = cfg_;
  EXPECT_EQ(nats::ProvideDeadLetter(*js_, cfg).value(), nullptr);

  cfg.Publisher.DeadLetterTopic = cfg_.NATS.Stream + ".dead.telegram";
  auto missing = nats::ProvideDeadLetter(*js_, cfg);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "no stream stores the dead letter topic \"" +
                cfg.Publisher.DeadLetterTopic + "\"");

  client_.AddStream(cfg_.NATS.Stream + "_DEAD", cfg_.NATS.Stream + ".dead.>");
  auto found = nats::ProvideDeadLetter(*js_, cfg);
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  ASSERT_NE(*found, nullptr);
  EXPECT_EQ((*found)->topic(), cfg.Publisher.DeadLetterTopic);
}

}  // namespace
}  // namespace natstest
