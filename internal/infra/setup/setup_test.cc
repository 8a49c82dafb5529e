// telegram-processor setup against a real PostgreSQL and nats-server: a
// fresh database and server, the same again, a database at an older
// migration, and the steps that fail.

#include "internal/infra/setup/setup.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/infra/postgres/conn.h"
#include "internal/infra/postgres/conninfo.h"
#include "internal/infra/setup/migrate.h"
#include "tests/integration/nats_test_helpers.h"
#include "tests/support/servers.h"

namespace setup {
namespace {

using natstest::Client;
using natstest::LogSink;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// A loopback port on which nothing listens.
int UnusedPort() {
  // Binds to port 0 so that the kernel picks a free port, then closes the socket without ever
  // listening on it.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  // Overwrites `addr` with the bound address, which now holds the port the kernel chose.
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  close(fd);
  return ntohs(addr.sin_port);
}

// A database of its own, empty, on the shared cluster.
std::string NewDatabase(const std::string& name) {
  // Creates the database through the shared URL, then returns that URL with only the database name
  // exchanged: ".../main?x=1" becomes ".../setup_1?x=1".
  const std::string& shared = testsupport::SharedPostgresUrl();
  // The name goes in unquoted, and PostgreSQL folds unquoted names to lower case, so it must be a
  // plain lower-case identifier to match the one put into the URL.
  auto made = testsupport::ExecSql(shared, "CREATE DATABASE " + name);
  // The text after << is evaluated only when the expectation fails, so error() isn't called on a
  // success.
  EXPECT_TRUE(made.has_value()) << made.error().Message();
  std::string url = shared;
  const size_t slash = url.rfind('/');
  const size_t query = url.find('?', slash);
  url.replace(slash + 1,
              (query == std::string::npos ? url.size() : query) - slash - 1,
              name);
  return url;
}

// A file that can't be opened gives an empty string, not a test failure.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Gives each test a database of its own and a unique name from which its streams and subjects are
// built, so tests can share the servers without meeting each other's data.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = testsupport::UniqueName("setup");
    cfg_ = natstest::TestConfig(name_);
    cfg_.Postgres.URL = NewDatabase(name_);
    // Switches on the optional dead-letter step, which makes three streams per run: raw, output
    // and dead-letter.
    cfg_.Publisher.DeadLetterTopic = name_ + ".dead";
  }

  // Runs the set-up; its lines in `lines`.
  core::Status Run(Lines& lines) {
    // Lets a test run the set-up twice with the same `lines` and compare the second account alone.
    lines.clear();
    SetupOptions options;
    options.request_wait = 3000ms;
    return RunSetup(cfg_, logger_, options,
                    [&lines](std::string_view l) { lines.emplace_back(l); });
  }

  // A connection to the test's database; its settings (which hold the
  // redactor the connection borrows) live as long as the fixture.
  std::unique_ptr<postgres::Conn> Connect() {
    auto info = postgres::ParseConnString(cfg_.Postgres.URL);
    EXPECT_TRUE(info.has_value());
    if (!info) return nullptr;
    // TwoSetupsAtOnceApplyEachMigrationOnce calls this from two threads, and both the push and the
    // use of back() must see the same entry.
    std::lock_guard lock(infos_mu_);
    // Each ConnInfo sits on the heap so that its address holds when the vector grows under
    // connections that borrow from it.
    infos_.push_back(std::make_unique<postgres::ConnInfo>(std::move(*info)));
    auto conn = postgres::Conn::Open(*infos_.back(), {});
    EXPECT_TRUE(conn.has_value()) << conn.error().Message();
    return conn ? std::move(*conn) : nullptr;
  }

  std::string Sql(const std::string& sql) {
    auto out = testsupport::ExecSql(cfg_.Postgres.URL, sql);
    EXPECT_TRUE(out.has_value()) << out.error().Message();
    // After a failed statement the caller gets an empty string and goes on, with the failure
    // already recorded.
    return out.value_or("");
  }

  // "0001\ttelegrams\n0002\t..." as the database records them.
  std::string Recorded() {
    // Pads versions to four digits, as MigrationLabel does, so that the result can be compared
    // with AllBuiltIn().
    return Sql(
        "SELECT lpad(version::text, 4, '0'), name FROM "
        "aviation.schema_migrations ORDER BY version");
  }
  static std::string AllBuiltIn() {
    std::string out;
    for (const Migration& m : BuiltInMigrations()) {
      if (!out.empty()) out += "\n";
      // The label "0001_telegrams" gives "0001" here, then a tab and the name, matching a row of
      // Recorded().
      out += MigrationLabel(m).substr(0, 4) + "\t" + std::string(m.name);
    }
    return out;
  }
  // The account's lines of the migrations: those before `first_new`
  // already applied, the rest applied.
  static Lines MigrationLines(size_t first_new) {
    // With three migrations and `first_new` 1, the first line says "already applied" and the other
    // two "applied". 0 describes a database without records, the full count one that is up to
    // date.
    Lines out;
    auto all = BuiltInMigrations();
    for (size_t i = 0; i < first_new; ++i) {
      out.push_back("migration " + MigrationLabel(all[i]) +
                    ": already applied");
    }
    for (size_t i = first_new; i < all.size(); ++i) {
      out.push_back("migration " + MigrationLabel(all[i]) + ": applied");
    }
    return out;
  }

  std::mutex infos_mu_;
  std::vector<std::unique_ptr<postgres::ConnInfo>> infos_;
  std::string name_;
  config::Config cfg_;
  LogSink sink_;
  // Built from sink_, so it must be declared after it: members are initialised in order of
  // declaration.
  logging::Logger logger_{sink_.Options()};
  Client client_;
};

// Runs the set-up twice on the same database and server. The first account must show everything
// created, the second everything present, with the records untouched.
TEST_F(SetupTest, FreshThenAgainChangesNothingAndSaysSo) {
  const size_t n = BuiltInMigrations().size();
  // With no built-in migrations the comparisons below would hold without showing anything.
  ASSERT_GE(n, 1u);
  Lines lines;
  ASSERT_TRUE(Run(lines).has_value());
  Lines want = MigrationLines(0);
  want.push_back("raw stream " + name_ + " (" + name_ +
                 ".raw.>): created with 1 replica");
  want.push_back("output stream " + name_ + "_PARSED (" + name_ +
                 ".parsed): created with 1 replica");
  want.push_back("dead-letter stream " + name_ + "_DEAD (" + name_ +
                 ".dead): created with 1 replica");
  // The n migrations and the three streams add up to n + 3.
  want.push_back("Setup complete: " + std::to_string(n + 3) +
                 " created or applied, 0 already there");
  EXPECT_EQ(lines, want);
  EXPECT_EQ(Recorded(), AllBuiltIn());
  // Fails if the migrations were recorded without making the table, since the query itself would
  // then fail.
  EXPECT_EQ(Sql("SELECT count(*) FROM aviation.telegrams"), "0");
  for (const auto& [stream, subject] :
       {std::pair{name_, name_ + ".raw.>"},
        std::pair{name_ + "_PARSED", name_ + ".parsed"},
        std::pair{name_ + "_DEAD", name_ + ".dead"}}) {
    SCOPED_TRACE(stream);
    nats::StreamInfoPtr si = client_.StreamInfo(stream);
    ASSERT_NE(si, nullptr);
    // Must stop the test on a mismatch, because the next line reads Subjects[0].
    ASSERT_EQ(si->Config->SubjectsLen, 1);
    EXPECT_EQ(si->Config->Subjects[0], subject);
    EXPECT_EQ(si->Config->Storage, js_FileStorage);
  }
  // Taken between the two runs: applied_at defaults to now(), so a migration recorded afresh by
  // the second run would show a different time.
  const std::string applied_at =
      Sql("SELECT applied_at FROM aviation.schema_migrations ORDER BY 1");

  ASSERT_TRUE(Run(lines).has_value());
  want = MigrationLines(n);
  want.push_back("raw stream " + name_ + ": already there");
  want.push_back("output stream " + name_ +
                 "_PARSED stores publisher.topic \"" + name_ +
                 ".parsed\": already there");
  want.push_back("dead-letter stream " + name_ +
                 "_DEAD stores publisher.dead_letter_topic \"" + name_ +
                 ".dead\": already there");
  want.push_back("Setup complete: nothing changed, all " +
                 std::to_string(n + 3) + " already there");
  EXPECT_EQ(lines, want);
  EXPECT_EQ(Sql("SELECT applied_at FROM aviation.schema_migrations ORDER BY 1"),
            applied_at);
}

// A database set up before: by hand from db/schema.sql with rows in it (no
// record of migrations), or by the runner up to some migration. The set-up
// applies what is missing and keeps the rows.
TEST_F(SetupTest, OlderDatabaseGetsTheMissingMigrationsAndKeepsItsRows) {
  // Stops short of all.size(), so in each round at least one migration is left for the set-up to
  // apply.
  const auto all = BuiltInMigrations();
  for (size_t at = 0; at < all.size(); ++at) {
    SCOPED_TRACE("database at migration " + std::to_string(at));
    // Each round needs a fresh database, but the stream names stay those of the fixture, so later
    // rounds find the streams of the first.
    cfg_.Postgres.URL = NewDatabase(name_ + "_at" + std::to_string(at));
    if (at == 0) {
      // Makes the objects without recording any version, so the set-up must run every migration
      // over what is already there.
      Sql(ReadFile(testsupport::SourceDir() + "/db/schema.sql"));
    } else {
      auto conn = Connect();
      ASSERT_NE(conn, nullptr);
      // Leaves the database as an older build would: the first `at` migrations applied and
      // recorded, the rest absent.
      auto report = ApplyMigrations(*conn, all.first(at));
      ASSERT_TRUE(report.has_value()) << report.error().Message();
      EXPECT_EQ(report->applied.size(), at);
    }
    // The fixed uuid can be used in every round because each has its own database.
    Sql("INSERT INTO aviation.telegrams (uuid, content, received_at, "
        "parsed_at, dispatched_at) VALUES "
        "('8c0f6f3e-52a4-4d8e-9d0a-6f1c1b9a7e21', 'ZCZC KEPT', now(), now(), "
        "now())");
    Lines lines;
    ASSERT_TRUE(Run(lines).has_value());
    const Lines want = MigrationLines(at);
    ASSERT_GE(lines.size(), want.size());
    // Compares only the leading migration lines, since the stream lines differ between the first
    // round and the later ones.
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + want.size()), want);
    EXPECT_EQ(Recorded(), AllBuiltIn());
    EXPECT_EQ(Sql("SELECT content FROM aviation.telegrams"), "ZCZC KEPT");
  }
}

TEST_F(SetupTest, FailedMigrationIsRolledBackWholeAndEndsTheRun) {
  const auto built_in = BuiltInMigrations();
  // A copy that can be extended and mended, as the built-in span is read-only.
  std::vector<Migration> migrations(built_in.begin(), built_in.end());
  // Versions count from 1 without gaps, so version `next` lands at index next - 1: after three
  // built-in migrations the broken one is version 4 at index 3.
  const int next = static_cast<int>(migrations.size()) + 1;
  // The first two statements succeed and the third fails, so a table left behind would show that
  // the rollback didn't cover the whole migration.
  migrations.push_back({next, "broken",
                        "CREATE TABLE aviation.half_made (x int);\n"
                        "INSERT INTO aviation.half_made VALUES (1);\n"
                        "SELECT no_such_function();"});
  // Valid by itself, it shows that the run ends at the failure and doesn't skip ahead to later
  // migrations.
  migrations.push_back(
      {next + 1, "after", "CREATE TABLE aviation.after (x int);"});
  auto conn = Connect();
  ASSERT_NE(conn, nullptr);
  auto report = ApplyMigrations(*conn, migrations);
  ASSERT_FALSE(report.has_value());
  // rfind with position 0 can match only at the start, so a result of 0 means the message begins
  // with this text.
  EXPECT_EQ(report.error().Message().rfind(
                "failed to apply migration " +
                    MigrationLabel(migrations[next - 1]) + ": ",
                0),
            0u)
      << report.error().Message();
  EXPECT_NE(report.error().Message().find("no_such_function"),
            std::string::npos);
  // The built-in migrations before the failure stay committed and recorded, while neither added
  // one is.
  EXPECT_EQ(Recorded(), AllBuiltIn());
  EXPECT_EQ(Sql("SELECT count(*) FROM pg_tables WHERE schemaname = 'aviation' "
                "AND tablename IN ('half_made', 'after')"),
            "0");

  // The same connection is usable again, and a mended migration applies.
  migrations[next - 1].sql = "CREATE TABLE aviation.half_made (x int);";
  // Without the ROLLBACK after the failure, the session would still be in an aborted transaction
  // and reject these statements.
  report = ApplyMigrations(*conn, migrations);
  ASSERT_TRUE(report.has_value()) << report.error().Message();
  // The mended migration and "after" are new, and the built-in ones are found recorded from the
  // first attempt.
  EXPECT_EQ(report->applied.size(), 2u);
  EXPECT_EQ(report->already.size(), built_in.size());
}

TEST_F(SetupTest, TwoSetupsAtOnceApplyEachMigrationOnce) {
  const auto all = BuiltInMigrations();
  std::vector<MigrationReport> reports(2);
  std::vector<std::thread> runs;
  for (auto& r : reports) {
    // `r` refers to this thread's own element of a vector that isn't resized, so the threads need
    // no lock for the reports.
    runs.emplace_back([this, &r, all] {
      auto conn = Connect();
      ASSERT_NE(conn, nullptr);
      auto report = ApplyMigrations(*conn, all);
      // A failed ASSERT here returns from the lambda only, so the main thread still joins and runs
      // its checks.
      ASSERT_TRUE(report.has_value()) << report.error().Message();
      r = std::move(*report);
    });
  }
  // The reports may be read only once both threads have finished writing them.
  for (auto& t : runs) t.join();
  // Either thread may get the lock first, so only the sum is fixed: the winner applies all, and
  // the other waits, then finds them recorded and applies none.
  EXPECT_EQ(reports[0].applied.size() + reports[1].applied.size(), all.size());
  EXPECT_EQ(Recorded(), AllBuiltIn());
}

// Streams that store the subjects under other names are used as they are,
// and a stream named like the raw one is kept whatever it stores.
TEST_F(SetupTest, StreamsThatAreThereAreKeptAsTheyAre) {
  // Takes the raw stream's name with an unrelated subject, to show that the raw stream is looked
  // up by name alone.
  client_.AddStream(name_, "elsewhere_" + name_);
  // The wildcard matches one further token, so this single stream stores both the ".parsed" and
  // the ".dead" subject.
  client_.AddStream(name_ + "_MINE", name_ + ".*");
  Lines lines;
  ASSERT_TRUE(Run(lines).has_value());
  const size_t n = BuiltInMigrations().size();
  // n migration lines, three stream lines and the closing line.
  ASSERT_EQ(lines.size(), n + 4);
  EXPECT_EQ(lines[n], "raw stream " + name_ + ": already there");
  EXPECT_EQ(lines[n + 1], "output stream " + name_ +
                              "_MINE stores publisher.topic \"" + name_ +
                              ".parsed\": already there");
  EXPECT_EQ(lines[n + 2], "dead-letter stream " + name_ +
                              "_MINE stores publisher.dead_letter_topic \"" +
                              name_ + ".dead\": already there");
  nats::StreamInfoPtr raw = client_.StreamInfo(name_);
  ASSERT_NE(raw, nullptr);
  // The set-up must not have replaced the subject with the telegram subject from its plan.
  EXPECT_EQ(raw->Config->Subjects[0], "elsewhere_" + name_);
}

TEST_F(SetupTest, FailingStepsEndTheRunWithTheirCause) {
  const size_t n = BuiltInMigrations().size();
  // The first case keeps what follows the '@' of the shared URL and swaps the credentials before
  // it, so the server is reached but refuses the login.
  const struct {
    const char* name;
    std::string pg_url;  // empty: the test's own
    int replicas;
    std::string want_prefix;
    // 0 when the database step fails, n when a NATS step fails after the n migrations have been
    // told.
    size_t lines_before;  // lines said before the failure
  } cases[] = {
      {"database refuses the password",
       "postgres://telegram:s3cr3t@" +
           testsupport::SharedPostgresUrl().substr(
               testsupport::SharedPostgresUrl().find('@') + 1),
       1, "failed to connect to database: ", 0},
      {"no NATS server", "", 1, "failed to connect to NATS: ", n},
      {"more replicas than servers", "", 3,
       "failed to set up raw stream: failed to create stream " + name_, n},
  };
  // The cases share the fixture's database, so the last one finds the migrations applied by the
  // one before. Only the number of lines is compared, which is n either way.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy per case keeps one case's URLs from reaching the next.
    config::Config cfg = cfg_;
    if (!c.pg_url.empty()) cfg.Postgres.URL = c.pg_url;
    if (std::string_view(c.name) == "no NATS server") {
      cfg.NATS.URL = "nats://127.0.0.1:" + std::to_string(UnusedPort());
    }
    Lines lines;
    SetupOptions options;
    options.request_wait = 3000ms;
    options.replicas = c.replicas;
    core::Status s =
        RunSetup(cfg, logger_, options,
                 [&lines](std::string_view l) { lines.emplace_back(l); });
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message().rfind(c.want_prefix, 0), 0u)
        << s.error().Message();
    // Checked in every case, though only the first puts this password into a URL.
    EXPECT_EQ(s.error().Message().find("s3cr3t"), std::string::npos)
        << s.error().Message();
    EXPECT_EQ(lines.size(), c.lines_before);
  }
}

}  // namespace
}  // namespace setup
