// The real telegram-processor binary preparing what it needs and refusing
// to start without it: `setup` on a fresh database and NATS, again, and on
// a database set up before migrations were recorded; `listen` with no
// stream for its records; and the metric names the shipped dashboard and
// alerts ask for, against a real scrape.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/service_fixture.h"

namespace e2e {
namespace {

// The lines of `text`.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class SetupE2eTest : public ServiceTest {
 protected:
  // A database of its own on the suite's cluster, empty; its URL.
  std::string NewDatabase() {
    const std::string db = name_ + "_db";
    EXPECT_TRUE(pg_->Exec("CREATE DATABASE " + db).has_value());
    return "postgres://telegram:telegram@127.0.0.1:" +
           std::to_string(pg_->port()) + "/" + db;
  }

  std::vector<std::string> MigrationNames() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(
             testsupport::SourceDir() + "/db/migrations")) {
      if (e.path().extension() == ".sql") names.push_back(e.path().stem());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(SetupE2eTest, FreshThenAgainThenTheServiceStarts) {
  dead_letter_ = true;
  const std::string db = NewDatabase();
  WriteConfig(nats_->Url(), db);
  auto first = Run({"setup"});
  ASSERT_EQ(first->Wait(30s), 0) << first->Stdout() << first->Stderr();
  std::vector<std::string> want;
  for (const auto& m : MigrationNames()) {
    want.push_back("migration " + m + ": applied");
  }
  want.push_back("raw stream " + Stream() + " (" + RawSubject() +
                 "): created with 1 replica");
  want.push_back("output stream " + Stream() + "_PARSED (" + ParsedSubject() +
                 "): created with 1 replica");
  want.push_back("dead-letter stream " + Stream() + "_DEAD (" + DeadSubject() +
                 "): created with 1 replica");
  const size_t steps = want.size();
  want.push_back("Setup complete: " + std::to_string(steps) +
                 " created or applied, 0 already there");
  EXPECT_EQ(Lines(first->Stdout()), want);

  auto again = Run({"setup"});
  ASSERT_EQ(again->Wait(30s), 0) << again->Stdout() << again->Stderr();
  const std::vector<std::string> lines = Lines(again->Stdout());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Setup complete: nothing changed, all " +
                              std::to_string(steps) + " already there");
  for (const auto& l : lines) {
    EXPECT_EQ(l.find(": created"), std::string::npos) << l;
    EXPECT_EQ(l.find(": applied"), std::string::npos) << l;
  }

  // Nothing made by the test: the service runs on what setup made.
  auto service = Run({"listen"});
  ASSERT_TRUE(service->WaitForStderr("Started consuming messages", 20s))
      << service->Stdout() << service->Stderr();
  NatsPeer peer(nats_->Url());
  const std::string id = core::NewUuidV4();
  peer.Publish(RawSubject(), "ZCZC SETUP", id);
  EXPECT_TRUE(Eventually(
      [&] { return peer.StreamMessages(Stream() + "_PARSED") == 1; }, 20s));
  auto stored = testsupport::ExecSql(
      db, "SELECT count(*) FROM aviation.telegrams WHERE uuid = '" + id + "'");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, "1");
  ExpectCleanStop(*service);
}

// A database whose table was made by hand from db/schema.sql's first
// migration, with a row, before migrations were recorded: setup records
// every migration, runs those it lacks and keeps the row.
TEST_F(SetupE2eTest, OlderDatabaseIsBroughtUpToDate) {
  const std::string db = NewDatabase();
  const std::string first = MigrationNames().front();
  ASSERT_TRUE(
      testsupport::ExecSql(db, ReadFile(testsupport::SourceDir() +
                                        "/db/migrations/" + first + ".sql"))
          .has_value());
  ASSERT_TRUE(testsupport::ExecSql(
                  db,
                  "INSERT INTO aviation.telegrams (uuid, content, received_at, "
                  "parsed_at, dispatched_at) VALUES "
                  "('1b6c1f0e-4f7e-4a55-9c39-0c1d2e3f4a5b', 'ZCZC OLD', now(), "
                  "now(), now())")
                  .has_value());
  WriteConfig(nats_->Url(), db);
  auto setup = Run({"setup", "--output-stream", name_ + "_OUT"});
  ASSERT_EQ(setup->Wait(30s), 0) << setup->Stdout() << setup->Stderr();
  const std::string out = setup->Stdout();
  for (const auto& m : MigrationNames()) {
    EXPECT_NE(out.find("migration " + m + ": applied\n"), std::string::npos)
        << out;
  }
  EXPECT_NE(out.find("output stream " + name_ + "_OUT ("), std::string::npos)
      << out;
  auto kept =
      testsupport::ExecSql(db,
                           "SELECT (SELECT content FROM aviation.telegrams), "
                           "(SELECT count(*) FROM aviation.schema_migrations)");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, "ZCZC OLD\t" + std::to_string(MigrationNames().size()));
}

TEST_F(SetupE2eTest, FailedStepSaysWhichAndExitsOne) {
  WriteConfig(nats_->Url(), "postgres://telegram:s3cr3t@127.0.0.1:" +
                                std::to_string(pg_->port()) + "/telegrams");
  auto setup = Run({"setup"});
  EXPECT_EQ(setup->Wait(30s), 1);
  const std::string out = setup->Stdout();
  EXPECT_EQ(out.rfind("Setup failed: failed to connect to database: ", 0), 0u)
      << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_EQ(out.find("s3cr3t"), std::string::npos) << out;
}

// Records or dead letters that no stream would keep: the start fails at
// once instead of holding the first telegram for ever.
TEST_F(SetupE2eTest, StartRefusesASubjectNoStreamStores) {
  const struct {
    const char* name;
    bool output_stream;
    bool dead_letter;
    std::string want;
  } cases[] = {
      {"no output stream", false, false,
       "config validation failed: no stream stores publisher.topic \"" +
           ParsedSubject() + "\""},
      {"no dead-letter stream", true, true,
       "config validation failed: no stream stores "
       "publisher.dead_letter_topic \"" +
           DeadSubject() + "\""},
  };
  NatsPeer peer(nats_->Url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.output_stream) peer.CreateStream(ParsedStream(), ParsedSubject());
    dead_letter_ = c.dead_letter;
    WriteConfig(nats_->Url(), pg_->Url());
    auto service = Run({"listen"});
    EXPECT_EQ(service->Wait(30s), 1);
    EXPECT_EQ(service->Stdout(),
              "Error running application: failed to initialize app: " + c.want +
                  "\n");
  }
}

// Every metric name in PromQL `expr`: the identifiers that are neither
// functions, keywords, label names nor values.
std::set<std::string> MetricNames(std::string expr) {
  static const std::regex strings(R"("[^"]*")");
  static const std::regex braces(R"(\{[^}]*\}|\[[^\]]*\])");
  static const std::regex grouping(R"(\b(by|without|on|ignoring)\s*\([^)]*\))");
  static const std::regex ident(R"([A-Za-z_:][A-Za-z0-9_:]*)");
  static const std::set<std::string> keywords = {
      "and", "or", "unless", "bool", "offset", "group_left", "group_right"};
  expr = std::regex_replace(expr, strings, " ");
  expr = std::regex_replace(expr, braces, " ");
  expr = std::regex_replace(expr, grouping, " ");
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(expr.begin(), expr.end(), ident);
       it != std::sregex_iterator(); ++it) {
    const std::string name = it->str();
    const size_t after = it->position() + name.size();
    size_t next = expr.find_first_not_of(' ', after);
    if (next != std::string::npos && expr[next] == '(') continue;  // a call
    if (keywords.count(name) > 0) continue;
    // "up" is the series Prometheus itself records for every scrape.
    if (name == "up") continue;
    names.insert(name);
  }
  return names;
}

// The names the shipped dashboard and alerting rules ask for, each with
// where it is asked for.
std::map<std::string, std::string> WantedMetricNames() {
  std::map<std::string, std::string> wanted;
  std::ifstream dash_file(testsupport::SourceDir() +
                          "/deploy/grafana-dashboard.json");
  const nlohmann::json dash = nlohmann::json::parse(dash_file);
  for (const auto& panel : dash.at("panels")) {
    for (const auto& target : panel.at("targets")) {
      for (const auto& n : MetricNames(target.at("expr"))) {
        wanted[n] =
            "dashboard panel \"" + panel.at("title").get<std::string>() + "\"";
      }
    }
  }
  for (const auto& var : dash.at("templating").at("list")) {
    if (!var.contains("definition")) continue;
    std::string def = var.at("definition");
    // label_values(METRIC, LABEL)
    const size_t open = def.find('('), comma = def.find(',');
    wanted[def.substr(open + 1, comma - open - 1)] =
        "dashboard variable " + var.at("name").get<std::string>();
  }
  std::ifstream alerts(testsupport::SourceDir() +
                       "/deploy/prometheus-alerts.yml");
  for (std::string line; std::getline(alerts, line);) {
    const size_t at = line.find("expr:");
    if (at == std::string::npos) continue;
    for (const auto& n : MetricNames(line.substr(at + 5))) {
      wanted[n] = "alert rule: " + line.substr(at + 5);
    }
  }
  return wanted;
}

TEST_F(SetupE2eTest, DashboardAndAlertsAskOnlyForScrapedMetrics) {
  const std::map<std::string, std::string> wanted = WantedMetricNames();
  // A guard against a parser that finds nothing.
  ASSERT_GE(wanted.size(), 10u);
  for (const char* n :
       {"telegram_stage_seconds_bucket", "telegram_consumer_pending",
        "telegram_dependency_up", "process_resident_memory_bytes"}) {
    EXPECT_EQ(wanted.count(n), 1u) << n;
  }

  NatsPeer(nats_->Url()).CreateStream(ParsedStream(), ParsedSubject());
  const int port = LoopbackListener().port();
  extra_config_ =
      "\n[http]\nlisten = \"127.0.0.1:" + std::to_string(port) + "\"\n";
  auto service = StartService();
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2, 0);
  auto res = client.Get("/metrics");
  ASSERT_TRUE(res) << "no answer from the endpoint";
  ASSERT_EQ(res->status, 200);
  std::set<std::string> scraped;
  for (const auto& line : Lines(res->body)) {
    if (line.empty() || line[0] == '#') continue;
    scraped.insert(line.substr(0, line.find_first_of("{ ")));
  }
  for (const auto& [name, where] : wanted) {
    EXPECT_EQ(scraped.count(name), 1u)
        << name << " (" << where << ") is not in the scrape:\n"
        << res->body;
  }
  ExpectCleanStop(*service);
}

}  // namespace
}  // namespace e2e
