// The batch publisher against a real server: records stored in order with
// their identifiers, a record the client refuses failing alone, and a
// subject no stream stores failing every record.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/core/uuid.h"
#include "internal/infra/nats/batch_publisher.h"
#include "internal/infra/nats/jetstream.h"
#include "tests/integration/nats_test_helpers.h"

namespace natstest {
namespace {

// Runs nats::BatchPublisher through whole Publish calls and compares the outcomes, which come back
// one per record at the record's own index, with what the server holds. The fixture publishes over
// js_ and reads back through client_, a test client apart from the code under test. Each test that
// needs the output stream adds it itself before publishing, because one test depends on the
// subject having none. The outage test stands outside the fixture since it stops and restarts a
// server of its own.
domain::ParsedMessage Record(const std::string& content) {
  domain::ParsedMessage msg = domain::NewParsedMessage();
  msg.Uuid = core::NewUuidV4();
  msg.Content = content;
  return msg;
}

class BatchPublisherTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests dereference js_ without
  // checking it again.
  void SetUp() override {
    cfg_ = TestConfig(testsupport::UniqueName("BPUB"));
    auto js = nats::ProvideJetStream(cfg_, logger_);
    ASSERT_TRUE(js.has_value()) << js.error().Message();
    js_ = std::move(*js);
    out_ = cfg_.NATS.Stream + "_OUT";
  }

  // The stored message at `seq` of the output stream: its payload and
  // Nats-Msg-Id.
  std::pair<std::string, std::string> Stored(uint64_t seq) {
    natsMsg* raw = nullptr;
    jsErrCode jerr = jsErrCode(0);
    EXPECT_EQ(js_GetMsg(&raw, client_.js(), out_.c_str(), seq, nullptr, &jerr),
              NATS_OK);
    // From here m owns the message; payload and identifier are copied into the returned strings
    // before it is freed.
    nats::MsgPtr m(raw);
    // The failed read is already recorded above, so an empty pair only spares the null dereference
    // and lets the caller's comparison fail as well.
    if (!m) return {};
    const char* id = "";
    natsMsgHeader_Get(m.get(), "Nats-Msg-Id", &id);
    return {
        std::string(natsMsg_GetData(m.get()), natsMsg_GetDataLength(m.get())),
        id};
  }

  // The order matters: logger_ is built from sink_, and js_, declared after both, is destroyed
  // before them.
  LogSink sink_;
  logging::Logger logger_{sink_.Options()};
  config::Config cfg_;
  std::unique_ptr<nats::JetStream> js_;
  Client client_;
  std::string out_;
};

TEST_F(BatchPublisherTest, StoresEveryRecordInOrderOnce) {
  client_.AddStream(out_, cfg_.Publisher.Topic);
  auto publisher = nats::BatchPublisher::Create(*js_, cfg_.Publisher.Topic);
  ASSERT_TRUE(publisher) << publisher.error().Message();

  std::vector<domain::ParsedMessage> batch;
  for (int i = 0; i < 120; ++i)
    batch.push_back(Record("ZCZC " + std::to_string(i)));
  const auto outcomes = (*publisher)->Publish(batch);
  // Fatal, because the loop below indexes outcomes by the batch's positions.
  ASSERT_EQ(outcomes.size(), batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(outcomes[i].status) << outcomes[i].status.error().Message();
    // Stream sequences start at 1 and this stream is new, so record 0 gets 1 and record 119 gets
    // 120.
    EXPECT_EQ(outcomes[i].sequence, i + 1);
    EXPECT_FALSE(outcomes[i].duplicate);
  }
  for (uint64_t seq : {1u, 60u, 120u}) {
    SCOPED_TRACE(seq);
    // Sequence 60 must hold batch[59], whose content is "ZCZC 59".
    EXPECT_EQ(Stored(seq),
              std::make_pair(batch[seq - 1].ToJson(), batch[seq - 1].Uuid));
  }

  // Published again, the records are recognised by their identifiers.
  const std::vector again(batch.begin(), batch.begin() + 3);
  const auto repeated = (*publisher)->Publish(again);
  for (size_t i = 0; i < again.size(); ++i) {
    ASSERT_TRUE(repeated[i].status);
    EXPECT_TRUE(repeated[i].duplicate);
    // A duplicate is answered with the sequence of the first storing: 1, 2 and 3 again, not 121 to
    // 123.
    EXPECT_EQ(repeated[i].sequence, i + 1);
  }
  EXPECT_EQ(client_.StreamInfo(out_)->State.Msgs, batch.size());
  EXPECT_TRUE((*publisher)->Publish({}).empty());
}

TEST_F(BatchPublisherTest, RecordTooLargeFailsAlone) {
  client_.AddStream(out_, cfg_.Publisher.Topic);
  auto publisher = nats::BatchPublisher::Create(*js_, cfg_.Publisher.Topic);
  ASSERT_TRUE(publisher) << publisher.error().Message();
  const int64_t max_payload = natsConnection_GetMaxPayload(js_->connection());
  // The content alone is one byte over the limit the server announced, so the JSON around it
  // cannot bring the payload back under.
  const std::vector batch = {Record("first"),
                             Record(std::string(max_payload + 1, 'x')),
                             Record("third")};
  const auto outcomes = (*publisher)->Publish(batch);
  ASSERT_EQ(outcomes.size(), 3u);
  ASSERT_TRUE(outcomes[0].status) << outcomes[0].status.error().Message();
  ASSERT_FALSE(outcomes[1].status);
  EXPECT_TRUE(outcomes[1].status.error().Message().starts_with(
      "failed to publish message: "))
      << outcomes[1].status.error().Message();
  ASSERT_TRUE(outcomes[2].status) << outcomes[2].status.error().Message();
  EXPECT_EQ(outcomes[0].sequence, 1u);
  // The refused record uses up no sequence, so the third record is stored as 2.
  EXPECT_EQ(outcomes[2].sequence, 2u);
  EXPECT_EQ(Stored(2).second, batch[2].Uuid);
}

TEST_F(BatchPublisherTest, SubjectWithoutStreamFailsEveryRecord) {
  // Create succeeds although no stream stores the subject; that shows only when Publish is
  // answered. An empty subject, tried at the end, is refused by Create itself.
  auto publisher = nats::BatchPublisher::Create(*js_, cfg_.Publisher.Topic);
  ASSERT_TRUE(publisher) << publisher.error().Message();
  const std::vector batch = {Record("a"), Record("b"), Record("c")};
  const auto outcomes = (*publisher)->Publish(batch);
  ASSERT_EQ(outcomes.size(), 3u);
  for (const nats::PublishOutcome& o : outcomes) {
    ASSERT_FALSE(o.status);
    EXPECT_EQ(o.status.error().Message(),
              "failed to publish message: no stream stores subject \"" +
                  cfg_.Publisher.Topic + "\"");
    EXPECT_TRUE(o.status.error().Is(core::Code::kUnavailable));
  }

  EXPECT_FALSE(nats::BatchPublisher::Create(*js_, ""));
}

// Records sent while the server is down are not answered in time; sent
// again with the same identifiers after it is back, each is stored once.
TEST(BatchPublisherOutageTest, UnansweredRecordsTimeOutAndRetryStoresOnce) {
  auto server = testsupport::NatsServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  LogSink sink;
  logging::Logger logger(sink.Options());
  config::Config cfg =
      TestConfig(testsupport::UniqueName("BPOUT"), (*server)->Url());
  // The service's own stream (file storage) stores the subject, so it
  // survives the restart.
  const std::string subject = cfg.NATS.Stream + ".raw.out";
  auto js = nats::ProvideJetStream(cfg, logger);
  ASSERT_TRUE(js) << js.error().Message();
  // The short ack_wait keeps each unanswered Publish brief, both while the server is down and in
  // the retry loop.
  auto publisher = nats::BatchPublisher::Create(
      **js, subject, {.ack_wait = std::chrono::milliseconds(300)});
  ASSERT_TRUE(publisher) << publisher.error().Message();

  std::vector<domain::ParsedMessage> batch;
  for (int i = 0; i < 5; ++i)
    batch.push_back(Record("ZCZC " + std::to_string(i)));
  ASSERT_TRUE((*server)->Stop());
  for (const nats::PublishOutcome& o : (*publisher)->Publish(batch)) {
    ASSERT_FALSE(o.status);
    EXPECT_TRUE(o.status.error().Is(core::Code::kTimeout))
        << o.status.error().Message();
  }

  ASSERT_TRUE((*server)->StartAgain());
  std::vector<nats::PublishOutcome> retried;
  const auto deadline = Clock::now() + 10s;
  // The whole batch goes out again until its last record succeeds or ten seconds pass. Records
  // stored in an earlier round are sent again too, which is harmless because their identifiers are
  // unchanged.
  do {
    retried = (*publisher)->Publish(batch);
  } while (!retried.back().status && Clock::now() < deadline);
  std::vector<uint64_t> sequences;
  for (const nats::PublishOutcome& o : retried) {
    ASSERT_TRUE(o.status) << o.status.error().Message();
    sequences.push_back(o.sequence);
  }
  // Whichever round stored a record, its outcome carries the original sequence, so the order of
  // the batch must show as 1 to 5.
  EXPECT_EQ(sequences, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  Client client((*server)->Url());
  EXPECT_EQ(client.StreamInfo(cfg.NATS.Stream)->State.Msgs, batch.size());
}

}  // namespace
}  // namespace natstest
