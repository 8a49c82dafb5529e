// The consumer's fetches on a real server: deliveries that come after a
// fetch stopped waiting, a lone telegram, a message the server gave up on,
// and a fetch on an empty consumer.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "internal/infra/nats/consumer/durable.h"
#include "internal/infra/nats/consumer/nats_source.h"
#include "internal/infra/nats/consumer_options.h"
#include "internal/infra/nats/jetstream.h"
#include "tests/integration/nats_test_helpers.h"

namespace natstest {
namespace {

using nats::consumer::Batch;
using nats::consumer::FetchEnd;
using nats::consumer::NatsAcks;
using nats::consumer::NatsSource;

constexpr int kBatch = 50;

class PullTest : public ServiceConnectionTest {
 protected:
  void Init(const std::string& prefix,
            std::chrono::milliseconds ack_wait = 30s) {
    cfg_ = TestConfig(testsupport::UniqueName(prefix));
    cfg_.Timeouts.AckWait = ack_wait;
    subject_ = nats::TelegramSubject(cfg_);
    ASSERT_NO_FATAL_FAILURE(Connect());
    auto settings =
        nats::consumer::EnsureDurable(*js_, cfg_, subject_, logger_);
    ASSERT_TRUE(settings.has_value()) << settings.error().Message();
    source_.emplace(*js_, cfg_, subject_, logger_, options_, *settings);
    core::Status st = source_->Bind();
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }

  // Waits (boundedly) until the consumer has nothing pending or
  // unacknowledged.
  bool Drained() {
    for (int i = 0; i < 100; ++i) {
      nats::ConsumerInfoPtr ci =
          client_.ConsumerInfo(cfg_.NATS.Stream, cfg_.NATS.Consumer);
      if (ci != nullptr && ci->NumPending == 0 && ci->NumAckPending == 0) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Publishes a telegram and answers its five deliveries with a negative
  // acknowledgement each; `msg_id` is what they were known by.
  void NakFiveTimes(std::string& msg_id) {
    ASSERT_NO_FATAL_FAILURE(
        client_.Publish(cfg_.NATS.Stream + ".raw.in", "telegram"));
    NatsAcks acks(*js_, logger_);
    for (uint64_t n = 1; n <= 5; ++n) {
      Batch b;
      core::Error err;
      ASSERT_EQ(source_->Fetch(kBatch, 2s, b, err), FetchEnd::kMessages)
          << "delivery " << n << ": " << err.Message();
      ASSERT_EQ(b.deliveries.size(), 1u);
      const auto& d = b.deliveries[0];
      EXPECT_EQ(d.delivered, n);
      EXPECT_FALSE(d.given_up);
      msg_id = d.msg_id;
      ASSERT_TRUE(acks.Nak(d, 0ms));
    }
    acks.Flush();
  }

  std::string subject_;
  nats::ConsumerOptions options_;
  std::optional<NatsSource> source_;
};

// Fetches that wait a millisecond end before the server has answered their
// pull requests, so the server's deliveries for them come while no fetch
// waits, often more than half a batch at once. The client's own fetch
// wrote such a queue past the end of its list; here every fetch hands out
// at most its batch and every message once, the late ones first.
TEST_F(PullTest, LateDeliveriesStartTheNextFetchAndNoFetchExceedsItsBatch) {
  ASSERT_NO_FATAL_FAILURE(Init("PULL_LATE"));
  constexpr size_t kMessages = 10000;
  for (size_t i = 0; i < kMessages; ++i) {
    ASSERT_NO_FATAL_FAILURE(
        client_.Publish(cfg_.NATS.Stream + ".raw.in", "telegram"));
  }
  NatsAcks acks(*js_, logger_);
  std::set<uint64_t> seen;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (seen.size() < kMessages &&
         std::chrono::steady_clock::now() < give_up) {
    // Three requests left open on the server, then a wait long enough to
    // be answered, behind whatever they delivered meanwhile.
    for (auto wait : {1ms, 1ms, 1ms, 500ms}) {
      Batch b;
      core::Error err;
      const FetchEnd end = source_->Fetch(kBatch, wait, b, err);
      ASSERT_NE(end, FetchEnd::kFailed) << err.Message();
      ASSERT_NE(end, FetchEnd::kClosed);
      ASSERT_LE(b.deliveries.size(), static_cast<size_t>(kBatch));
      for (const auto& d : b.deliveries) {
        ASSERT_TRUE(seen.insert(d.stream_seq).second)
            << "stream sequence " << d.stream_seq << " handed out twice";
        EXPECT_EQ(d.delivered, 1u);
        ASSERT_TRUE(acks.Ack(d));
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  acks.Flush();
  EXPECT_EQ(seen.size(), kMessages);
  EXPECT_TRUE(Drained());
}

// Late deliveries wait on the subscription while the loop holds other
// messages, for longer than the ack wait. Reported in progress meanwhile,
// they are not offered to anyone else and come, once, with the next fetch.
TEST_F(PullTest, QueuedDeliveriesReportedInProgressAreNotRedelivered) {
  ASSERT_NO_FATAL_FAILURE(Init("PULL_QUEUED", 1s));
  constexpr size_t kMessages = 400;
  // Large enough that a batch takes the server longer than the fetch waits.
  const std::string telegram(16 * 1024, 'x');
  for (size_t i = 0; i < kMessages; ++i) {
    ASSERT_NO_FATAL_FAILURE(
        client_.Publish(cfg_.NATS.Stream + ".raw.in", telegram));
  }
  NatsAcks acks(*js_, logger_);
  size_t acked = 0;
  auto take = [&](const Batch& b) {
    for (const auto& d : b.deliveries) {
      EXPECT_EQ(d.delivered, 1u) << "stream sequence " << d.stream_seq;
      ASSERT_TRUE(acks.Ack(d));
      ++acked;
    }
  };
  auto delivered = [&] {
    nats::ConsumerInfoPtr ci =
        client_.ConsumerInfo(cfg_.NATS.Stream, cfg_.NATS.Consumer);
    return ci != nullptr ? ci->Delivered.Consumer : 0;
  };
  // Fetches that stop waiting before the server has answered, until the
  // server has delivered more than they handed out.
  bool late = false;
  for (int i = 0; i < 20 && !late; ++i) {
    Batch b;
    core::Error err;
    ASSERT_NE(source_->Fetch(4 * kBatch, 1ms, b, err), FetchEnd::kFailed);
    take(b);
    std::this_thread::sleep_for(50ms);
    late = delivered() > acked;
  }
  ASSERT_TRUE(late) << "every delivery came within its fetch";
  // Three ack waits with the deliveries queued, reported every quarter.
  for (auto until = std::chrono::steady_clock::now() + 3s;
       std::chrono::steady_clock::now() < until;) {
    source_->ReportQueued();
    std::this_thread::sleep_for(250ms);
  }
  // Another instance on the consumer is offered what was never delivered,
  // and none of the queued ones again.
  {
    auto settings =
        nats::consumer::EnsureDurable(*js_, cfg_, subject_, logger_);
    ASSERT_TRUE(settings.has_value()) << settings.error().Message();
    NatsSource other(*js_, cfg_, subject_, logger_, options_, *settings);
    ASSERT_TRUE(other.Bind().has_value());
    // Until it is offered nothing more: a fetch ends at a lull in the
    // server's deliveries, and what comes after it would go back at the
    // stop below.
    for (int i = 0; i < 20; ++i) {
      Batch b;
      core::Error err;
      ASSERT_NE(other.Fetch(kBatch, 300ms, b, err), FetchEnd::kFailed);
      if (b.deliveries.empty()) break;
      take(b);
    }
    acks.Flush();
    other.Unsubscribe();
  }
  for (int i = 0; i < 20 && acked < kMessages; ++i) {
    Batch b;
    core::Error err;
    ASSERT_NE(source_->Fetch(kBatch, 200ms, b, err), FetchEnd::kFailed);
    take(b);
  }
  acks.Flush();
  EXPECT_EQ(acked, kMessages);
  EXPECT_TRUE(Drained());
  EXPECT_EQ(delivered(), kMessages);
}

// Asked ahead, the next batch comes while the caller works on the one it
// has; at a stop what came for no fetch goes back at once, not after the
// ack wait.
TEST_F(PullTest, BatchAskedAheadComesMeanwhileAndGoesBackAtStop) {
  ASSERT_NO_FATAL_FAILURE(Init("PULL_AHEAD"));
  constexpr size_t kMessages = 3 * kBatch;
  for (size_t i = 0; i < kMessages; ++i) {
    ASSERT_NO_FATAL_FAILURE(
        client_.Publish(cfg_.NATS.Stream + ".raw.in", "telegram"));
  }
  auto delivered = [&] {
    nats::ConsumerInfoPtr ci =
        client_.ConsumerInfo(cfg_.NATS.Stream, cfg_.NATS.Consumer);
    return ci != nullptr ? ci->Delivered.Consumer : 0;
  };
  source_->RequestAhead(2s);
  NatsAcks acks(*js_, logger_);
  std::set<uint64_t> seen;
  for (int i = 0; i < 2; ++i) {
    // A batch, in more than one fetch when the server's deliveries pause.
    for (size_t have = 0, k = 0; have < static_cast<size_t>(kBatch) && k < 20;
         ++k) {
      Batch b;
      core::Error err;
      ASSERT_EQ(source_->Fetch(static_cast<int>(kBatch - have), 500ms, b, err),
                FetchEnd::kMessages)
          << err.Message();
      have += b.deliveries.size();
      for (const auto& d : b.deliveries) {
        ASSERT_TRUE(seen.insert(d.stream_seq).second);
        ASSERT_TRUE(acks.Ack(d));
      }
    }
    ASSERT_EQ(seen.size(), static_cast<size_t>((i + 1) * kBatch));
    // The next batch is delivered before anyone fetches it.
    const auto want = static_cast<uint64_t>((i + 2) * kBatch);
    for (int k = 0; k < 100 && delivered() < want; ++k) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(delivered(), want);
  }
  acks.Flush();
  // A stop with the third batch delivered and not fetched.
  const auto stopped = std::chrono::steady_clock::now();
  source_->Unsubscribe();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s + 1s);
  auto settings = nats::consumer::EnsureDurable(*js_, cfg_, subject_, logger_);
  ASSERT_TRUE(settings.has_value()) << settings.error().Message();
  NatsSource other(*js_, cfg_, subject_, logger_, options_, *settings);
  ASSERT_TRUE(other.Bind().has_value());
  size_t again = 0;
  for (int i = 0; i < 10 && again < kBatch; ++i) {
    Batch b;
    core::Error err;
    ASSERT_NE(other.Fetch(kBatch, 200ms, b, err), FetchEnd::kFailed);
    for (const auto& d : b.deliveries) {
      EXPECT_FALSE(seen.count(d.stream_seq)) << d.stream_seq;
      EXPECT_EQ(d.delivered, 2u);
      ASSERT_TRUE(acks.Ack(d));
      ++again;
    }
  }
  acks.Flush();
  EXPECT_EQ(again, static_cast<size_t>(kBatch));
  other.Unsubscribe();
  EXPECT_TRUE(Drained());
}

// A message whose last delivery is answered with a negative
// acknowledgement (as a stop hands it back) is given up by the server.
// Read back from the stream, it is handed out once more, to one of the two
// instances on the consumer, as the same telegram on its last delivery.
TEST_F(PullTest, MessageGivenUpByTheServerIsHandedOutOnceMore) {
  ASSERT_NO_FATAL_FAILURE(Init("PULL_GIVEN_UP"));
  auto settings = nats::consumer::EnsureDurable(*js_, cfg_, subject_, logger_);
  ASSERT_TRUE(settings.has_value()) << settings.error().Message();
  ASSERT_EQ(settings->max_deliver, 5);
  NatsSource other(*js_, cfg_, subject_, logger_, options_, *settings);
  ASSERT_TRUE(other.Bind().has_value());
  std::string msg_id;
  ASSERT_NO_FATAL_FAILURE(NakFiveTimes(msg_id));
  NatsAcks acks(*js_, logger_);
  std::vector<nats::consumer::Delivery> given_up;
  for (int i = 0; i < 20 && given_up.empty(); ++i) {
    for (NatsSource* s : {&*source_, &other}) {
      Batch b;
      core::Error err;
      ASSERT_NE(s->Fetch(kBatch, 100ms, b, err), FetchEnd::kFailed)
          << err.Message();
      for (const auto& d : b.deliveries) {
        EXPECT_TRUE(d.given_up);
        EXPECT_TRUE(acks.Ack(d));  // nothing to answer: done
        given_up.push_back(d);
      }
    }
  }
  ASSERT_EQ(given_up.size(), 1u);
  EXPECT_EQ(given_up[0].stream_seq, 1u);
  EXPECT_EQ(given_up[0].msg_id, msg_id);
  EXPECT_GE(given_up[0].delivered, 5u);
  // Each instance fetched again meanwhile: neither is offered it twice.
  for (NatsSource* s : {&*source_, &other}) {
    Batch b;
    core::Error err;
    EXPECT_EQ(s->Fetch(kBatch, 300ms, b, err), FetchEnd::kTimedOut);
  }
  other.Unsubscribe();
  EXPECT_TRUE(Drained());
}

// A message given up and gone from the stream meanwhile cannot be handled
// again: it is logged as dropped, by its stream sequence.
TEST_F(PullTest, MessageGivenUpAndGoneFromTheStreamIsLoggedDropped) {
  ASSERT_NO_FATAL_FAILURE(Init("PULL_GIVEN_UP_GONE"));
  std::string msg_id;
  ASSERT_NO_FATAL_FAILURE(NakFiveTimes(msg_id));
  // The last fetch's request is still open: the server gives the message
  // up at once, and its word waits for the next fetch.
  ASSERT_TRUE(Drained());
  ASSERT_EQ(
      js_DeleteMsg(client_.js(), cfg_.NATS.Stream.c_str(), 1, nullptr, nullptr),
      NATS_OK);
  for (int i = 0;
       i < 20 && sink_.With("Message dropped after max deliveries").empty();
       ++i) {
    Batch b;
    core::Error err;
    ASSERT_NE(source_->Fetch(kBatch, 100ms, b, err), FetchEnd::kFailed);
    EXPECT_TRUE(b.deliveries.empty());
  }
  const auto dropped = sink_.With("Message dropped after max deliveries");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["stream_seq"], 1);
  EXPECT_EQ(dropped[0]["level"], "error");
  EXPECT_TRUE(Drained());
}

// A fetch waiting for a batch hands out a lone telegram as it comes, not at
// the end of its wait.
TEST_F(PullTest, LoneTelegramIsHandedOutAsItComes) {
  ASSERT_NO_FATAL_FAILURE(Init("PULL_LONE"));
  std::jthread later([&] {
    std::this_thread::sleep_for(300ms);
    client_.Publish(cfg_.NATS.Stream + ".raw.in", "telegram");
  });
  Batch b;
  core::Error err;
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(source_->Fetch(kBatch, 10s, b, err), FetchEnd::kMessages)
      << err.Message();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(b.deliveries.size(), 1u);
}

// On a consumer with nothing to deliver the server ends the request before
// the fetch's wait is over, and the fetch says it timed out.
TEST_F(PullTest, FetchOnAnEmptyConsumerTimesOut) {
  ASSERT_NO_FATAL_FAILURE(Init("PULL_EMPTY"));
  for (auto wait : {5ms, 300ms}) {
    SCOPED_TRACE(wait.count());
    Batch b;
    core::Error err;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(source_->Fetch(kBatch, wait, b, err), FetchEnd::kTimedOut)
        << err.Message();
    EXPECT_TRUE(b.deliveries.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - began, wait + 2s);
  }
}

}  // namespace
}  // namespace natstest
