/*
 * Calls a LoopObserver by hand and checks the snapshot that state() hands back after the calls,
 * with a fresh fixture for each test.
 */
#include "internal/metrics/loop_observer.h"

#include <gtest/gtest.h>

namespace metrics {
namespace {

class LoopObserverStateTest : public ::testing::Test {
 protected:
  // Declared in order of dependence: telegrams_ is built on registry_ and observer_ on telegrams_
  // and heartbeat_, so moving a member up would pass on a reference to something not yet
  // constructed.
  Registry registry_;
  TelegramMetrics telegrams_{registry_};
  Heartbeat heartbeat_;
  LoopObserver observer_{telegrams_, heartbeat_};
};

TEST_F(LoopObserverStateTest, HeldUntilResumedWithTheLatestReason) {
  observer_.Held("postgres", "connection refused");
  observer_.Held("postgres", "too many clients");
  ConsumerState s = observer_.state();
  EXPECT_TRUE(s.held);
  EXPECT_EQ(s.held_dependency, "postgres");
  EXPECT_EQ(s.held_reason, "too many clients");

  observer_.Resumed();
  s = observer_.state();
  EXPECT_FALSE(s.held);
  EXPECT_EQ(s.held_reason, "");
}

TEST_F(LoopObserverStateTest, JetStreamFailingUntilAnswered) {
  const auto created = observer_.state().jetstream_answered_at;
  observer_.JetStreamFailed("timeout");
  ConsumerState s = observer_.state();
  EXPECT_TRUE(s.jetstream_failing);
  EXPECT_EQ(s.jetstream_reason, "timeout");
  // A failure does not move the time of the last answer.
  EXPECT_EQ(s.jetstream_answered_at, created);

  observer_.JetStreamAnswered();
  s = observer_.state();
  EXPECT_FALSE(s.jetstream_failing);
  EXPECT_EQ(s.jetstream_reason, "");
  // Not strictly greater, since two clock readings this close together may be equal.
  EXPECT_GE(s.jetstream_answered_at, created);
}

TEST_F(LoopObserverStateTest, BoundShowsInTheSnapshot) {
  EXPECT_FALSE(observer_.state().bound);
  observer_.Bound();
  EXPECT_TRUE(observer_.state().bound);
}

}  // namespace
}  // namespace metrics
