// The flight stage of the real binary: the scenario fixtures of the flight
// engine published in a shuffled order through two instances at once (one
// sequential, one pipelined), one of them killed mid-flow and started
// again, give the flight rows that telegram-flights replay gives over the
// same files, each change published once and nothing left pending; and
// with flights.enabled unset, no flight table is touched and no line told.

#include <fmt/format.h>
#include <httplib.h>
#include <nats/nats.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/core/uuid.h"
#include "tests/e2e/service_fixture.h"
#include "tests/support/servers.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Every telegram file of the scenario fixtures, in a fixed order.
std::vector<std::string> ScenarioFiles() {
  std::vector<std::string> files;
  for (const auto& dir : fs::directory_iterator(testsupport::SourceDir() +
                                                "/tests/flights/scenarios")) {
    for (const auto& f : fs::directory_iterator(dir.path())) {
      if (f.path().extension() == ".tgm") files.push_back(f.path().string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Seconds since the epoch of "YYYY-MM-DD" at 00:00 UTC.
std::time_t DayStart(int year, int month, int day) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  return timegm(&t);
}

std::tm Utc(std::time_t t) {
  std::tm out{};
  gmtime_r(&t, &out);
  return out;
}

// A scenario's telegram moved by `days` whole days: its filing times
// (DDHHMM of the ZCZC and origin lines, read against the scenario's time
// of receipt `received`) and its DOF/YYMMDD items. The service reads a
// filing time against the moment it receives the telegram, so the
// fixtures are moved to the recent past, where every filing time is valid
// and the messages keep their own order whatever the order of receipt.
std::string MovedByDays(const std::string& text, std::time_t received,
                        int days) {
  const std::tm r = Utc(received);
  const std::time_t shift = static_cast<std::time_t>(days) * 24 * 3600;
  auto filing = [&](int dd) {
    // The latest day `dd` on or before the receipt's day.
    int year = r.tm_year + 1900, month = r.tm_mon + 1;
    if (dd > r.tm_mday && --month == 0) {
      month = 12;
      --year;
    }
    return fmt::format("{:02}", Utc(DayStart(year, month, dd) + shift).tm_mday);
  };
  std::string out;
  std::istringstream in(text);
  static const std::regex zczc(R"(^(ZCZC \S+ )(\d{2})(\d{4}\b.*)$)");
  static const std::regex origin(R"(^(\d{2})(\d{4} .*)$)");
  static const std::regex dof(R"(DOF/(\d{2})(\d{2})(\d{2}))");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, zczc)) {
      line = m.str(1) + filing(std::stoi(m.str(2))) + m.str(3);
    } else if (std::regex_match(line, m, origin)) {
      line = filing(std::stoi(m.str(1))) + m.str(2);
    }
    std::string moved;
    auto from = line.cbegin();
    for (std::sregex_iterator it(line.begin(), line.end(), dof), end; it != end;
         ++it) {
      const std::tm d =
          Utc(DayStart(2000 + std::stoi((*it).str(1)), std::stoi((*it).str(2)),
                       std::stoi((*it).str(3))) +
              shift);
      moved.append(from, (*it)[0].first);
      moved += fmt::format("DOF/{:02}{:02}{:02}", d.tm_year % 100, d.tm_mon + 1,
                           d.tm_mday);
      from = (*it)[0].second;
    }
    moved.append(from, line.cend());
    out += moved + "\n";
  }
  return out;
}

// The scenario fixtures moved to the recent past (see MovedByDays), written
// under `dir`, one file each. Each scenario moves on its own, so that its
// receipt falls a day before now (a filing time names a day of the last
// month only), and its aircraft id ABC123 becomes one of its own (A01123
// for scenario 01): scenarios meant one at a time do not meet in one group.
std::vector<std::string> RecentScenarioFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& f : ScenarioFiles()) {
    const fs::path scenario = fs::path(f).parent_path();
    std::tm t{};
    std::istringstream(ReadFile(scenario / "received_at")) >>
        std::get_time(&t, "%Y-%m-%dT%H:%M:%S");
    const std::time_t received = timegm(&t);
    const int days =
        static_cast<int>((std::time(nullptr) - received) / (24 * 3600)) - 1;
    const std::string text = std::regex_replace(
        MovedByDays(ReadFile(f), received, days), std::regex("ABC123"),
        "A" + scenario.filename().string().substr(0, 2) + "123");
    const fs::path to =
        fs::path(dir) / scenario.filename() / fs::path(f).filename();
    fs::create_directories(to.parent_path());
    std::ofstream(to) << text;
    out.push_back(to.string());
  }
  return out;
}

// The telegram of a scenario filed on the 10th of a month (DOF/240610,
// origin lines 10HHMM) moved to yesterday, so that the service, which
// resolves filing times against the time it receives them, reads it as the
// scenario means it.
std::string MovedToYesterday(std::string text) {
  const std::time_t t = std::time(nullptr) - 24 * 3600;
  std::tm day{};
  gmtime_r(&t, &day);
  char dd[3], dof[7];
  std::strftime(dd, sizeof dd, "%d", &day);
  std::strftime(dof, sizeof dof, "%y%m%d", &day);
  text = std::regex_replace(text, std::regex("DOF/240610"),
                            std::string("DOF/") + dof);
  return std::regex_replace(text, std::regex(R"(\b10(\d{4})\b)"),
                            std::string(dd) + "$1");
}

class FlightsTest : public ServiceTest {
 protected:
  std::string FlightSubject() const { return name_ + ".flights"; }
  std::string FlightStream() const { return name_ + "_FLIGHTS"; }

  // The service's configuration with the flight stage on and its changes
  // published on FlightSubject().
  void WriteFlightConfig() {
    extra_config_ = "\n[flights]\nenabled = true\n";
    WriteConfig(nats_->Url(), pg_->Url());
    const std::string path = cwd_ + "/configs/config.e2e.toml";
    std::string text = ReadFile(path);
    const std::string section = "[publisher]\n";
    text.insert(text.find(section) + section.size(),
                "flight_topic = \"" + FlightSubject() + "\"\n");
    std::ofstream(path) << text;
  }

  // An instance of `mode` ("sequential" or "pipelined").
  std::unique_ptr<ChildProcess> Instance(const std::string& mode) {
    return std::make_unique<ChildProcess>(
        BuildDir() + "/telegram-processor", std::vector<std::string>{"listen"},
        cwd_,
        std::vector<std::string>{"APP_ENV=e2e", "TELE_MODE=test",
                                 "ORVELT_APP_MODE=" + mode},
        std::vector<std::string>{"NATS_SERVER", "NATS_SUBJECT"});
  }

  // Each line of a query's text answer (one column).
  std::vector<std::string> Column(const std::string& sql) {
    auto got = pg_->Exec(sql);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().Message());
    return got ? Lines(*got) : std::vector<std::string>{};
  }
};

TEST_F(FlightsTest, TwoInstancesAnyOrderAKillGiveTheReplaysRows) {
  NatsPeer peer(nats_->Url());
  peer.CreateStream(ParsedStream(), ParsedSubject());
  peer.CreateStream(FlightStream(), FlightSubject());
  peer.CreateStream(Stream(), RawSubject());
  batch_size_ = 5;
  WriteFlightConfig();

  const std::vector<std::string> files =
      RecentScenarioFiles(cwd_ + "/scenarios");
  ASSERT_GT(files.size(), 50u);
  // Receipt times lie within minutes of now in the service; with every
  // filing time valid, the time of receipt orders nothing.
  const std::time_t now = std::time(nullptr);
  char received_at[32];
  std::strftime(received_at, sizeof received_at, "%Y-%m-%dT%H:%M:%SZ",
                std::gmtime(&now));

  auto sequential = Instance("sequential");
  auto pipelined = Instance("pipelined");
  for (auto* p : {sequential.get(), pipelined.get()}) {
    ASSERT_TRUE(p->WaitForStderr("Started consuming messages", 20s))
        << p->Stderr();
    EXPECT_TRUE(p->WaitForStderr("\"msg\":\"Flight state\"", 1s))
        << p->Stderr();
  }

  std::vector<size_t> order(files.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::mt19937 rng(20240610);
  std::shuffle(order.begin(), order.end(), rng);
  const std::vector<std::string> ids = NewIds(static_cast<int>(files.size()));
  const size_t half = order.size() / 2;
  for (size_t k = 0; k < half; ++k) {
    peer.Publish(RawSubject(), ReadFile(files[order[k]]), ids[order[k]]);
  }
  // Mid-flow: some telegrams linked, others not yet delivered.
  EXPECT_TRUE(Eventually(
      [&] {
        const auto n = Column("SELECT count(*) FROM aviation.flight_messages");
        return !n.empty() && std::stoi(n[0]) >= 5;
      },
      20s));
  sequential->Signal(SIGKILL);
  (void)sequential->Wait(10s);
  for (size_t k = half; k < order.size(); ++k) {
    peer.Publish(RawSubject(), ReadFile(files[order[k]]), ids[order[k]]);
  }
  sequential = Instance("sequential");
  ASSERT_TRUE(sequential->WaitForStderr("Started consuming messages", 20s))
      << sequential->Stderr();

  // The killed instance's deliveries come back after the ack wait.
  ASSERT_TRUE(peer.WaitDrained(Stream(), Consumer(), 90s))
      << sequential->Stderr() << pipelined->Stderr();
  EXPECT_EQ(peer.Outstanding(Stream(), Consumer()), 0);
  EXPECT_EQ(Column("SELECT count(*) FROM aviation.telegrams"),
            std::vector<std::string>{std::to_string(files.size())});
  EXPECT_EQ(Column("SELECT count(*) FROM aviation.flight_messages"),
            std::vector<std::string>{std::to_string(files.size())});

  // The rows, identifiers aside, are the replay's flights.
  std::vector<std::string> args = {"replay", "--received-at", received_at};
  args.insert(args.end(), files.begin(), files.end());
  ChildProcess replay(BuildDir() + "/telegram-flights", args, cwd_);
  ASSERT_EQ(replay.Wait(30s), 0) << replay.Stderr();
  std::vector<std::string> want;
  for (const std::string& line : Lines(replay.Stdout())) {
    if (!line.starts_with("{\"unlinked\"")) want.push_back(line);
  }
  std::vector<std::string> rows =
      Column("SELECT record FROM aviation.flights ORDER BY record");
  std::sort(want.begin(), want.end());
  // Moved as they are, the scenarios make the flights they make alone.
  size_t fixture_flights = 0;
  for (const auto& dir : fs::directory_iterator(testsupport::SourceDir() +
                                                "/tests/flights/scenarios")) {
    for (const std::string& line :
         Lines(ReadFile(dir.path() / "expected.jsonl"))) {
      if (!line.starts_with("{\"unlinked\"")) ++fixture_flights;
    }
  }
  ASSERT_EQ(want.size(), fixture_flights) << replay.Stdout();
  EXPECT_EQ(rows, want);

  // Each change once, and every row's current version among them with the
  // row's record.
  std::map<std::string, std::string> published;  // "id:version" -> body
  for (const std::string& body : peer.ReadAll(FlightStream())) {
    const auto j = nlohmann::ordered_json::parse(body);
    const std::string key = j.at("flight_id").get<std::string>() + ":" +
                            std::to_string(j.at("version").get<int64_t>());
    EXPECT_TRUE(published.emplace(key, body).second) << "twice: " << key;
  }
  const std::vector<std::string> current = Column(
      "SELECT flight_id || ':' || version || ' ' || record FROM "
      "aviation.flights");
  ASSERT_EQ(current.size(), want.size());
  for (const std::string& line : current) {
    const std::string key = line.substr(0, line.find(' '));
    const std::string record = line.substr(line.find(' ') + 1);
    ASSERT_TRUE(published.count(key)) << "not published: " << key;
    auto j = nlohmann::ordered_json::parse(published[key]);
    j.erase("flight_id");
    j.erase("version");
    EXPECT_EQ(j, nlohmann::ordered_json::parse(record)) << key;
  }
  // Every record reached the output stream once.
  EXPECT_EQ(peer.StreamMessages(ParsedStream()), files.size());

  ExpectCleanStop(*sequential);
  ExpectCleanStop(*pipelined);
}

// One scenario through the running service: /flights answers the flight
// by aircraft id and by id, and the metrics count the roles and the states.
TEST_F(FlightsTest, EndpointAndMetricsShowTheFlight) {
  // The suite's database is its own and its tests run one at a time: the
  // flights of an earlier test go, so that the counts are this one's.
  ASSERT_TRUE(pg_->Exec("TRUNCATE aviation.flights, aviation.flight_messages")
                  .has_value());
  NatsPeer peer(nats_->Url());
  peer.CreateStream(ParsedStream(), ParsedSubject());
  peer.CreateStream(FlightStream(), FlightSubject());
  const int port = LoopbackListener().port();
  extra_config_ = "";
  WriteFlightConfig();
  auto service = std::make_unique<ChildProcess>(
      BuildDir() + "/telegram-processor", std::vector<std::string>{"listen"},
      cwd_,
      std::vector<std::string>{
          "APP_ENV=e2e", "TELE_MODE=test",
          "ORVELT_HTTP_LISTEN=127.0.0.1:" + std::to_string(port)},
      std::vector<std::string>{"NATS_SERVER", "NATS_SUBJECT"});
  ASSERT_TRUE(service->WaitForStderr("Started consuming messages", 20s))
      << service->Stderr();
  const std::string dir = testsupport::SourceDir() +
                          "/tests/flights/scenarios/01-delay-depart-arrive";
  const std::vector<std::string> files = {
      dir + "/01-fpl.tgm", dir + "/02-dla.tgm", dir + "/03-dep.tgm",
      dir + "/04-arr.tgm"};
  for (const std::string& f : files) {
    peer.Publish(RawSubject(), MovedToYesterday(ReadFile(f)),
                 core::NewUuidV4());
  }
  ASSERT_TRUE(peer.WaitDrained(Stream(), Consumer(), 30s)) << service->Stderr();

  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(5, 0);
  auto list = http.Get("/flights?acid=abc123");
  ASSERT_TRUE(list) << "no answer";
  ASSERT_EQ(list->status, 200) << list->body;
  EXPECT_EQ(list->get_header_value("Content-Type"), "application/json");
  const auto flights = nlohmann::json::parse(list->body);
  ASSERT_EQ(flights.size(), 1u) << list->body;
  EXPECT_EQ(flights[0]["state"], "arrived");
  EXPECT_EQ(flights[0]["messages"], 4);
  const std::string id = flights[0]["flight_id"];
  auto one = http.Get("/flights/" + id);
  ASSERT_TRUE(one) << "no answer";
  EXPECT_EQ(one->status, 200);
  EXPECT_EQ(nlohmann::json::parse(one->body), flights[0]);
  auto none = http.Get("/flights/" + core::NewUuidV4());
  ASSERT_TRUE(none) << "no answer";
  EXPECT_EQ(none->status, 404);

  // The states are counted at start and then every 10 s.
  EXPECT_TRUE(Eventually(
      [&] {
        auto m = http.Get("/metrics");
        return m && m->body.find("telegram_flights{state=\"arrived\"} 1\n") !=
                        std::string::npos;
      },
      15s));
  auto m = http.Get("/metrics");
  ASSERT_TRUE(m) << "no answer";
  EXPECT_NE(m->body.find("telegram_flights_linked_total{role=\"applied\"} 4\n"),
            std::string::npos)
      << m->body;
  EXPECT_NE(m->body.find("telegram_flight_link_seconds_count 4\n"),
            std::string::npos)
      << m->body;
  ExpectCleanStop(*service);
}

// Flight changes that no stream would keep: the start fails at once.
TEST_F(FlightsTest, StartRefusesAFlightTopicNoStreamStores) {
  NatsPeer peer(nats_->Url());
  peer.CreateStream(ParsedStream(), ParsedSubject());
  WriteFlightConfig();
  auto service = Run({"listen"});
  EXPECT_EQ(service->Wait(30s), 1);
  EXPECT_EQ(service->Stdout(),
            "Error running application: failed to initialize app: config "
            "validation failed: no stream stores publisher.flight_topic \"" +
                FlightSubject() + "\"\n");
}

// Reads and writes of the flight tables so far, as the statistics count
// them (each ended connection has flushed its own).
std::string FlightTableUse(const testsupport::PostgresCluster& pg) {
  auto got = pg.Exec(
      "SELECT coalesce(sum(seq_scan + coalesce(idx_scan, 0) + n_tup_ins + "
      "n_tup_upd + n_tup_del), 0) FROM pg_stat_user_tables WHERE schemaname "
      "= 'aviation' AND relname IN ('flights', 'flight_messages')");
  return got ? *got : got.error().Message();
}

TEST_F(FlightsTest, OffByDefaultTouchesNoFlightTableAndTellsNothing) {
  NatsPeer peer(nats_->Url());
  peer.CreateStream(ParsedStream(), ParsedSubject());
  const std::string before = FlightTableUse(*pg_);
  auto service = StartService();
  const std::vector<std::string> files = ScenarioFiles();
  const std::vector<std::string> ids = NewIds(10);
  for (size_t i = 0; i < ids.size(); ++i) {
    peer.Publish(RawSubject(), ReadFile(files[i]), ids[i]);
  }
  ASSERT_TRUE(peer.WaitDrained(Stream(), Consumer(), 30s)) << service->Stderr();
  ExpectCleanStop(*service);
  EXPECT_EQ(peer.StreamMessages(ParsedStream()), ids.size());
  // A backend's counts reach the statistics when it ends, soon after the
  // service closed it.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(FlightTableUse(*pg_), before);
  const std::string err = service->Stderr();
  EXPECT_EQ(err.find("light"), std::string::npos) << err;
}

}  // namespace
}  // namespace e2e
