// The flight change publisher against a real server.

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "internal/infra/nats/flight_publisher.h"
#include "internal/infra/nats/jetstream.h"
#include "tests/integration/nats_test_helpers.h"

namespace natstest {
namespace {

class FlightPublisherTest : public ServiceConnectionTest {
 protected:
  void SetUp() override {
    cfg_ = TestConfig(testsupport::UniqueName("FLT"));
    Connect();
  }
};

// One message per change: the body as given, "<flight_id>:<version>" as
// its message id, so that a change published again is stored once and the
// next version is a message of its own, whether sent alone or with others.
TEST_F(FlightPublisherTest, OneMessagePerChange) {
  const std::string topic = cfg_.NATS.Stream + ".flights";
  const std::string stream = cfg_.NATS.Stream + "_FLIGHTS";
  client_.AddStream(stream, topic);
  auto publisher = nats::ProvideFlightPublisher(*js_, topic, logger_);
  const adapter::FlightChange v1{"0b8f2c6e-3f4a-8d21-9a10-5c7e1d2b3a44", 1,
                                 "{\"flight_id\":\"x\",\"version\":1}"};
  adapter::FlightChange v2 = v1;
  v2.version = 2;
  v2.json = "{\"flight_id\":\"x\",\"version\":2}";
  ASSERT_TRUE(publisher->Publish(std::span(&v1, 1)).has_value());
  const std::vector<adapter::FlightChange> both = {v1, v2};
  auto sent = publisher->Send(both);
  ASSERT_TRUE(sent->Wait().has_value());
  // A lane is used again once its answers are in.
  ASSERT_TRUE(publisher->Publish(both).has_value());

  nats::StreamInfoPtr si = client_.StreamInfo(stream);
  ASSERT_NE(si, nullptr);
  EXPECT_EQ(si->State.Msgs, 2u);
  const struct {
    uint64_t seq;
    const adapter::FlightChange& want;
    std::string want_id;
  } cases[] = {{1, v1, v1.flight_id + ":1"}, {2, v2, v1.flight_id + ":2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_id);
    natsMsg* raw = nullptr;
    jsErrCode jerr = jsErrCode(0);
    ASSERT_EQ(
        js_GetMsg(&raw, client_.js(), stream.c_str(), c.seq, nullptr, &jerr),
        NATS_OK);
    nats::MsgPtr got(raw);
    EXPECT_EQ(std::string(natsMsg_GetData(got.get()),
                          natsMsg_GetDataLength(got.get())),
              c.want.json);
    const char* value = nullptr;
    ASSERT_EQ(natsMsgHeader_Get(got.get(), "Nats-Msg-Id", &value), NATS_OK);
    EXPECT_EQ(std::string(value), c.want_id);
  }
}

// No stream stores the subject: an error every change would get, which
// the settle rules hold rather than blame on the telegram.
TEST_F(FlightPublisherTest, NoStreamIsTransient) {
  auto publisher = nats::ProvideFlightPublisher(
      *js_, cfg_.NATS.Stream + ".nowhere", logger_);
  const std::vector<adapter::FlightChange> changes = {{"f", 1, "{}"},
                                                      {"g", 1, "{}"}};
  core::Status st = publisher->Publish(changes);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(
      st.error().Message().starts_with("failed to publish flight change: "))
      << st.error().Message();
  EXPECT_EQ(st.error().failure(), core::Failure::kTransient)
      << st.error().Message();
}

}  // namespace
}  // namespace natstest
