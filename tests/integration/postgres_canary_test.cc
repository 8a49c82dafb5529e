// The database canary against a private PostgreSQL cluster: each case
// makes a database (and where needed a role) of its own, breaks it the way
// an outage would, and probes it through a pool of one connection.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/infra/postgres/canary.h"
#include "internal/infra/postgres/conn.h"
#include "internal/infra/postgres/conninfo.h"
#include "internal/infra/postgres/db.h"
#include "tests/support/private_cluster_test.h"
#include "tests/support/servers.h"

namespace {

using namespace std::chrono_literals;

class TableCanaryTest : public testsupport::PrivateClusterTest {
 protected:
  static std::string UrlOf(const std::string& db,
                           const std::string& user = "telegram",
                           const std::string& app = "") {
    std::string url = "postgres://" + user + ":" + kPassword +
                      "@127.0.0.1:" + std::to_string(cluster_->port()) + "/" +
                      db;
    if (!app.empty()) url += "?application_name=" + app;
    return url;
  }

  // Runs `sql` on `db` as the superuser; the rows as text.
  static std::string Sql(const std::string& db, const std::string& sql) {
    auto r = testsupport::ExecSql(UrlOf(db), sql);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? *r : "";
  }

  // A new database with the service's table.
  static std::string CreateDatabase(const std::string& prefix) {
    const std::string db = testsupport::UniqueName(prefix);
    EXPECT_TRUE(cluster_->Exec("CREATE DATABASE " + db));
    std::ifstream in(testsupport::SourceDir() + "/db/schema.sql");
    const std::string schema((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    Sql(db, schema);
    return db;
  }

  // A pool of at most one connection, so that every probe reuses the one
  // the probe before gave back.
  std::unique_ptr<postgres::DB> PoolOn(const std::string& url) {
    auto info = postgres::ParseConnString(url);
    EXPECT_TRUE(info.has_value()) << info.error().Message();
    if (!info) return nullptr;
    auto db = postgres::DB::Create(
        std::move(*info),
        postgres::PoolOptions{.max_conns = 1, .min_conns = 0});
    EXPECT_TRUE(db.has_value()) << db.error().Message();
    return db ? std::move(*db) : nullptr;
  }

  // The states of the backends of `app`, one a line.
  static std::string BackendStates(const std::string& app) {
    return Sql("telegrams",
               "SELECT state FROM pg_stat_activity WHERE application_name = '" +
                   app + "'");
  }

  // After a probe: the pool kept its one connection, idle on the server
  // and outside any transaction.
  static void ExpectConnectionKeptIdle(const postgres::DB& pool,
                                       const std::string& app) {
    EXPECT_EQ(pool.stats().total, 1);
    EXPECT_EQ(pool.stats().idle, 1);
    EXPECT_EQ(BackendStates(app), "idle");
  }

  static constexpr const char* kPassword = "telegram";
};

TEST_F(TableCanaryTest, AnswersOkOnlyWhenATelegramsInsertWouldGetThrough) {
  struct Case {
    std::string name;
    // Breaks database `db` (as the superuser); returns the role to probe
    // as.
    std::function<std::string(const std::string& db)> setup;
    std::string want_sqlstate;  // empty: Ok
  };
  const std::vector<Case> cases = {
      {"writable database", [](const std::string&) { return "telegram"; }, ""},
      {"read-only database",
       [](const std::string& db) {
         Sql(db, "ALTER DATABASE " + db +
                     " SET default_transaction_read_only = on");
         return "telegram";
       },
       "25006"},
      {"missing table",
       [](const std::string& db) {
         Sql(db, "DROP TABLE aviation.telegrams");
         return "telegram";
       },
       "42P01"},
      {"missing column",
       [](const std::string& db) {
         Sql(db, "ALTER TABLE aviation.telegrams DROP COLUMN originator");
         return "telegram";
       },
       "42703"},
      {"role without INSERT",
       [](const std::string& db) {
         const std::string role = testsupport::UniqueName("reader");
         Sql(db,
             "CREATE ROLE " + role + " LOGIN PASSWORD '" + kPassword +
                 "'; GRANT USAGE ON SCHEMA aviation TO " + role +
                 "; GRANT SELECT, UPDATE, DELETE ON aviation.telegrams TO " +
                 role);
         return role;
       },
       "42501"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string db = CreateDatabase("canary");
    const std::string role = c.setup(db);
    const std::string app = testsupport::UniqueName("canary");
    std::unique_ptr<postgres::DB> pool = PoolOn(UrlOf(db, role, app));
    ASSERT_NE(pool, nullptr);
    postgres::TableCanary canary(*pool);
    // Twice: the first probe leaves the connection fit for the next.
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i == 0 ? "first probe" : "second probe");
      core::Status st = canary.Probe({});
      if (c.want_sqlstate.empty()) {
        EXPECT_TRUE(st.has_value()) << st.error().Message();
      } else {
        ASSERT_FALSE(st.has_value());
        const std::string msg = st.error().Message();
        EXPECT_TRUE(msg.starts_with("database canary: ")) << msg;
        EXPECT_NE(msg.find("SQLSTATE " + c.want_sqlstate), std::string::npos)
            << msg;
        EXPECT_EQ(st.error().failure(), core::Failure::kTransient) << msg;
        EXPECT_EQ(st.error().dependency(), postgres::kPostgresDependency);
      }
      ExpectConnectionKeptIdle(*pool, app);
    }
  }
}

TEST_F(TableCanaryTest, LeavesNoRowAndUndoesStatementTriggers) {
  const std::string db = CreateDatabase("canary_trace");
  // Counts the insert statements on the table, even those of zero rows.
  Sql(db,
      "CREATE TABLE aviation.inserts (n int); "
      "CREATE FUNCTION aviation.count_insert() RETURNS trigger "
      "LANGUAGE plpgsql AS $$ BEGIN INSERT INTO aviation.inserts VALUES (1); "
      "RETURN NULL; END $$; "
      "CREATE TRIGGER count_insert AFTER INSERT ON aviation.telegrams "
      "FOR EACH STATEMENT EXECUTE FUNCTION aviation.count_insert()");
  std::unique_ptr<postgres::DB> pool = PoolOn(UrlOf(db));
  ASSERT_NE(pool, nullptr);
  postgres::TableCanary canary(*pool);
  // libpq prints the server's warnings on standard error; a probe that
  // works raises none.
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    core::Status st = canary.Probe({});
    EXPECT_TRUE(st.has_value()) << st.error().Message();
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(Sql(db, "SELECT count(*) FROM aviation.telegrams"), "0");
  EXPECT_EQ(Sql(db, "SELECT count(*) FROM aviation.inserts"), "0");

  // A real insert is seen, so the zero counts are not for want of a trigger.
  Sql(db,
      "INSERT INTO aviation.telegrams (uuid, received_at, parsed_at, "
      "dispatched_at) VALUES (gen_random_uuid(), now(), now(), now())");
  EXPECT_EQ(Sql(db, "SELECT count(*) FROM aviation.telegrams"), "1");
  EXPECT_EQ(Sql(db, "SELECT count(*) FROM aviation.inserts"), "1");
}

TEST_F(TableCanaryTest, ALockedTableEndsTheProbeAtItsTimeOutOrAtStop) {
  struct Case {
    std::string name;
    std::chrono::milliseconds statement_timeout;
    bool stop;  // the caller asks to stop 200 ms into the probe
    std::string want_reason;
  };
  const std::vector<Case> cases = {
      {"statement time-out", 200ms, false, "statement timeout"},
      {"caller stops", 0ms, true, "user request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string db = CreateDatabase("canary_lock");
    // Holds the table as a migration would, until rolled back.
    auto info = postgres::ParseConnString(UrlOf(db));
    ASSERT_TRUE(info.has_value());
    auto holder = postgres::Conn::Open(*info, {});
    ASSERT_TRUE(holder.has_value()) << holder.error().Message();
    ASSERT_TRUE((*holder)->Exec(
        {}, "BEGIN; LOCK TABLE aviation.telegrams IN ACCESS EXCLUSIVE MODE"));

    const std::string app = testsupport::UniqueName("canary_lock");
    std::unique_ptr<postgres::DB> pool = PoolOn(UrlOf(db, "telegram", app));
    ASSERT_NE(pool, nullptr);
    postgres::TableCanary canary(*pool, c.statement_timeout);
    std::stop_source stop;
    std::jthread stopper;
    if (c.stop) {
      stopper = std::jthread([&stop] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
      });
    }
    core::Status st = canary.Probe(stop.get_token());
    ASSERT_FALSE(st.has_value());
    const std::string msg = st.error().Message();
    EXPECT_TRUE(st.error().Is(core::Code::kCancelled)) << msg;
    EXPECT_NE(msg.find(c.want_reason), std::string::npos) << msg;
    EXPECT_NE(msg.find("SQLSTATE 57014"), std::string::npos) << msg;
    EXPECT_EQ(st.error().failure(), core::Failure::kTransient) << msg;
    ExpectConnectionKeptIdle(*pool, app);

    ASSERT_TRUE((*holder)->Exec({}, "ROLLBACK"));
    core::Status after = canary.Probe({});
    EXPECT_TRUE(after.has_value()) << after.error().Message();
  }
}

TEST_F(TableCanaryTest, UnreachableServerIsTransient) {
  // Nothing listens on port 1 of the loopback address.
  std::unique_ptr<postgres::DB> pool =
      PoolOn("postgres://telegram:telegram@127.0.0.1:1/telegrams");
  ASSERT_NE(pool, nullptr);
  core::Status st = postgres::ProvideTableCanary(*pool)->Probe({});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(core::Code::kUnavailable)) << st.error().Message();
  EXPECT_EQ(st.error().failure(), core::Failure::kTransient);
  EXPECT_EQ(st.error().dependency(), postgres::kPostgresDependency);
}

}  // namespace
