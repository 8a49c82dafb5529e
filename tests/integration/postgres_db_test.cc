// The database pool against real PostgreSQL servers: the shared test
// database, and a private cluster for a stopped server and a wrong
// password.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/infra/config/config.h"
#include "internal/infra/postgres/db.h"
#include "tests/support/servers.h"

namespace {

using namespace std::chrono_literals;

config::Config ConfigFor(const std::string& url, int32_t max_conns = 10,
                         int32_t min_conns = 2) {
  config::Config cfg;
  cfg.Postgres.URL = url;
  cfg.Postgres.MaxConns = max_conns;
  cfg.Postgres.MinConns = min_conns;
  return cfg;
}

std::string WithParams(const std::string& url, const std::string& params) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + params;
}

// The shared database's URL with an application name of its own, so a test
// can count its connections in pg_stat_activity.
std::string SharedUrlNamed(const std::string& app) {
  return WithParams(testsupport::SharedPostgresUrl(),
                    "application_name=" + app);
}

int BackendsOf(const std::string& app) {
  auto n = testsupport::ExecSql(
      testsupport::SharedPostgresUrl(),
      "SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + app +
          "'");
  return n ? std::stoi(*n) : -1;
}

// Polls until `app` has `want` backends or a few seconds have passed, and
// returns the last count.
int WaitForBackends(const std::string& app, int want) {
  int n = -1;
  for (int i = 0; i < 100; ++i) {
    n = BackendsOf(app);
    if (n == want) break;
    std::this_thread::sleep_for(50ms);
  }
  return n;
}

// Polls until a backend of `app` runs a statement that contains `text`, for
// a few seconds at most.
bool WaitForActiveStatement(const std::string& app, const std::string& text) {
  for (int i = 0; i < 100; ++i) {
    auto n = testsupport::ExecSql(
        testsupport::SharedPostgresUrl(),
        "SELECT count(*) FROM pg_stat_activity WHERE application_name = '" +
            app + "' AND state = 'active' AND strpos(query, '" + text +
            "') > 0");
    if (n && *n != "0") return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

testsupport::PostgresCluster& PrivateCluster() {
  static std::unique_ptr<testsupport::PostgresCluster> cluster = [] {
    auto c = testsupport::PostgresCluster::Start();
    if (!c) {
      ADD_FAILURE() << c.error().Message();
      std::abort();
    }
    return std::move(*c);
  }();
  return *cluster;
}

postgres::Statement SqlStatement(std::string_view name, std::string_view sql) {
  return postgres::Statement{.name = name, .sql = sql, .param_types = {}};
}

TEST(ProvideDBTest, ParseErrorDoesNotShowThePassword) {
  auto db = postgres::ProvideDB(
      ConfigFor("postgresql://app:S3cr3tPW@[::1/telegrams"));
  ASSERT_FALSE(db.has_value());
  const std::string msg = db.error().Message();
  EXPECT_TRUE(msg.starts_with("failed to parse postgres URL: ")) << msg;
  EXPECT_EQ(msg.find("S3cr3tPW"), std::string::npos) << msg;
}

TEST(ProvideDBTest, RefusesPoolSizes) {
  struct Case {
    std::string name;
    int32_t max_conns;
    int32_t min_conns;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"max_conns -1", -1, 2,
       "failed to create connection pool: max_conns must be at least 1, got "
       "-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = postgres::ProvideDB(
        ConfigFor(testsupport::SharedPostgresUrl(), c.max_conns, c.min_conns));
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().Message(), c.want);
  }
}

TEST(ProvideDBTest, NegativeMinConnsKeepsNoneOpen) {
  auto db =
      postgres::ProvideDB(ConfigFor(testsupport::SharedPostgresUrl(), 10, -1));
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  EXPECT_EQ((*db)->options().min_conns, 0);
}

TEST(ProvideDBTest, UnreachableServerFailsThePing) {
  testsupport::PostgresCluster& cluster = PrivateCluster();
  ASSERT_TRUE(cluster.Stop());
  auto db = postgres::ProvideDB(ConfigFor(cluster.Url()));
  ASSERT_TRUE(cluster.StartAgain());
  ASSERT_FALSE(db.has_value());
  const std::string msg = db.error().Message();
  EXPECT_TRUE(msg.starts_with("failed to ping database: ")) << msg;
  EXPECT_NE(msg.find("Connection refused"), std::string::npos) << msg;
  EXPECT_TRUE(db.error().Is(core::Code::kUnavailable));
}

TEST(ProvideDBTest, WrongPasswordFailsThePingWithoutShowingIt) {
  testsupport::PostgresCluster& cluster = PrivateCluster();
  const std::string url = "postgres://telegram:Wr0ngS3cret@127.0.0.1:" +
                          std::to_string(cluster.port()) + "/telegrams";
  auto db = postgres::ProvideDB(ConfigFor(url));
  ASSERT_FALSE(db.has_value());
  const std::string msg = db.error().Message();
  EXPECT_TRUE(msg.starts_with("failed to ping database: ")) << msg;
  EXPECT_NE(msg.find("password authentication failed"), std::string::npos)
      << msg;
  EXPECT_EQ(msg.find("Wr0ngS3cret"), std::string::npos) << msg;
}

TEST(ProvideDBTest, PoolKeysInTheStringDoNotOverrideTheSettings) {
  const std::string app = testsupport::UniqueName("pool_keys");
  auto db = postgres::ProvideDB(ConfigFor(
      WithParams(SharedUrlNamed(app), "pool_max_conns=50&pool_min_conns=7")));
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  EXPECT_EQ((*db)->options().max_conns, 10);

  // All ten are lent out; an eleventh caller has to wait.
  std::vector<postgres::DB::Lease> leases;
  for (int i = 0; i < 10; ++i) {
    auto lease = (*db)->Acquire({});
    ASSERT_TRUE(lease.has_value()) << lease.error().Message();
    leases.push_back(std::move(*lease));
  }
  EXPECT_EQ(BackendsOf(app), 10);
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto eleventh = (*db)->Acquire(stop.get_token());
  ASSERT_FALSE(eleventh.has_value());
  EXPECT_TRUE(eleventh.error().Is(core::Code::kCancelled));
  EXPECT_EQ((*db)->stats().total, 10);
}

TEST(ProvideDBTest, PoolKeysInKeywordFormAreRemovedToo) {
  testsupport::PostgresCluster& cluster = PrivateCluster();
  const std::string conn =
      "host=127.0.0.1 port=" + std::to_string(cluster.port()) +
      " user=telegram password=telegram dbname=telegrams "
      "pool_max_conns=50";
  auto db = postgres::ProvideDB(ConfigFor(conn, 3, 1));
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  EXPECT_EQ((*db)->options().max_conns, 3);
}

TEST(ProvideDBTest, OpensMinConnsInTheBackground) {
  const std::string app = testsupport::UniqueName("min_conns");
  auto db = postgres::ProvideDB(ConfigFor(SharedUrlNamed(app), 10, 2));
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  EXPECT_EQ(WaitForBackends(app, 2), 2);
  EXPECT_EQ((*db)->stats().total, 2);
}

TEST(ProvideDBTest, MinAboveMaxKeepsTheMaximumOpen) {
  const std::string app = testsupport::UniqueName("min_above_max");
  auto db = postgres::ProvideDB(ConfigFor(SharedUrlNamed(app), 1, 2));
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  EXPECT_TRUE((*db)->Ping({}));
  EXPECT_EQ(WaitForBackends(app, 1), 1);
  EXPECT_EQ((*db)->stats().total, 1);
}

class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = testsupport::UniqueName("db");
    auto db = postgres::ProvideDB(ConfigFor(SharedUrlNamed(app_), 1, 0));
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    db_ = std::move(*db);
  }

  std::string app_;
  std::unique_ptr<postgres::DB> db_;
};

TEST_F(DBTest, CallerWaitsWhileAllConnectionsAreBusy) {
  std::atomic<bool> got{false};
  std::jthread waiter;
  {
    auto first = db_->Acquire({});
    ASSERT_TRUE(first.has_value());
    waiter = std::jthread([&] {
      auto second = db_->Acquire({});
      EXPECT_TRUE(second.has_value());
      got = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(got);
  }  // gives the connection back
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(db_->stats().total, 1);
}

TEST_F(DBTest, CancelledCallerStopsWaitingForAConnection) {
  auto first = db_->Acquire({});
  ASSERT_TRUE(first.has_value());
  std::stop_source stop;
  core::Status result = core::Ok();
  std::jthread waiter([&] { result = db_->Ping(stop.get_token()); });
  std::this_thread::sleep_for(100ms);
  stop.request_stop();
  waiter.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(core::Code::kCancelled));
  EXPECT_EQ(result.error().Message(),
            "cancelled while waiting for a connection");
}

TEST_F(DBTest, StatementInFlightIsCancelledOnTheServer) {
  std::stop_source stop;
  std::jthread canceller([&] {
    EXPECT_TRUE(WaitForActiveStatement(app_, "pg_sleep(60)"));
    stop.request_stop();
  });
  core::Status st = db_->Exec(stop.get_token(),
                              SqlStatement("sleep", "SELECT pg_sleep(60)"), {});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(core::Code::kCancelled));
  EXPECT_NE(st.error().Message().find("canceling statement due to user "
                                      "request"),
            std::string::npos)
      << st.error().Message();
  // The connection survives the cancel and serves the next call.
  EXPECT_TRUE(db_->Ping({}));
  EXPECT_EQ(db_->stats().total, 1);
}

TEST_F(DBTest, BrokenConnectionIsDiscardedAndReplaced) {
  ASSERT_TRUE(db_->Ping({}));
  ASSERT_EQ(WaitForBackends(app_, 1), 1);
  auto killed = testsupport::ExecSql(
      testsupport::SharedPostgresUrl(),
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
      "WHERE application_name = '" +
          app_ + "'");
  ASSERT_TRUE(killed.has_value()) << killed.error().Message();
  ASSERT_EQ(WaitForBackends(app_, 0), 0);

  // The first call may meet the dead connection and report it; the pool
  // then has a fresh one for the next.
  (void)db_->Ping({});
  core::Status st = db_->Ping({});
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(BackendsOf(app_), 1);
  EXPECT_EQ(db_->stats().total, 1);
}

}  // namespace
