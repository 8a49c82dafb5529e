#ifndef TESTS_SUPPORT_PRIVATE_CLUSTER_TEST_H_
#define TESTS_SUPPORT_PRIVATE_CLUSTER_TEST_H_

#include <gtest/gtest.h>

#include "tests/support/servers.h"

namespace testsupport {

// A fixture whose suite has a PostgreSQL cluster of its own, for cases that
// change what other tests share (databases, roles, settings). Each case is
// skipped when the cluster could not be started.
class PrivateClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = PostgresCluster::Start();
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    cluster_ = c->release();
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    if (cluster_ == nullptr) GTEST_SKIP() << "no private cluster";
  }

  static inline PostgresCluster* cluster_ = nullptr;
};

}  // namespace testsupport

#endif  // TESTS_SUPPORT_PRIVATE_CLUSTER_TEST_H_
