// The flight store against a database of its own in the test cluster: the
// rows that linking stored telegrams gives, in any order, one call at a
// time or from two threads at once, again and again, and by a rebuild, are
// the flights the engine makes of the same telegrams.

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/uuid.h"
#include "internal/domain/aviation.h"
#include "internal/flights/engine.h"
#include "internal/flights/flight_json.h"
#include "internal/infra/config/config.h"
#include "internal/infra/postgres/db.h"
#include "internal/infra/postgres/flight_store.h"
#include "tests/support/servers.h"
#include "tools/telegram_files.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

// "2024-06-10T12:00:00Z".
core::Instant ParseTime(std::string s) {
  s.erase(s.find_last_not_of(" \r\n") + 1);
  const int64_t days =
      core::DaysFromCivil(std::stoi(s.substr(0, 4)), std::stoi(s.substr(5, 2)),
                          std::stoi(s.substr(8, 2)));
  return core::Instant(days * 86400 + std::stoi(s.substr(11, 2)) * 3600 +
                           std::stoi(s.substr(14, 2)) * 60 +
                           std::stoi(s.substr(17, 2)),
                       0);
}

struct Scenario {
  std::string name;
  std::vector<domain::ParsedMessage> telegrams;
};

std::vector<Scenario> LoadScenarios() {
  std::vector<Scenario> out;
  const fs::path root =
      fs::path(testsupport::SourceDir()) / "tests/flights/scenarios";
  std::vector<fs::path> dirs;
  for (const fs::directory_entry& d : fs::directory_iterator(root)) {
    if (d.is_directory()) dirs.push_back(d.path());
  }
  std::sort(dirs.begin(), dirs.end());
  for (const fs::path& dir : dirs) {
    Scenario s{dir.filename().string(), {}};
    const core::Instant at = ParseTime(ReadFile(dir / "received_at"));
    std::vector<fs::path> files;
    for (const fs::directory_entry& f : fs::directory_iterator(dir)) {
      if (f.path().extension() == ".tgm") files.push_back(f.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
      domain::ParsedMessage m;
      m.Uuid = core::NewUuidV4();
      m.Content = ReadFile(f);
      m.ReceivedAt = at;
      s.telegrams.push_back(std::move(m));
    }
    out.push_back(std::move(s));
  }
  return out;
}

// A database of this binary's own, with the schema and the flight tables.
class FlightStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto url = testsupport::NewDatabase(
        "flights", {"db/schema.sql", "db/migrations/0002_flights.sql"});
    ASSERT_TRUE(url) << url.error().Message();
    url_ = new std::string(std::move(*url));
  }

  void SetUp() override {
    ASSERT_NE(url_, nullptr);
    config::Config cfg;
    cfg.Postgres.URL = *url_;
    cfg.Postgres.MaxConns = 4;
    cfg.Postgres.MinConns = 0;
    auto db = postgres::ProvideDB(cfg);
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    db_ = std::move(*db);
    store_ = std::make_unique<postgres::FlightStore>(*db_);
    Sql("TRUNCATE aviation.telegrams, aviation.flights, "
        "aviation.flight_messages");
  }

  std::string Sql(const std::string& sql) {
    auto out = testsupport::ExecSql(*url_, sql);
    EXPECT_TRUE(out.has_value()) << out.error().Message();
    return out ? *out : "";
  }

  // Stores the telegrams' rows, as the service does before linking (the
  // time of receipt cut to the microsecond, as the repository cuts it).
  void Store(const std::vector<domain::ParsedMessage>& telegrams) {
    for (const domain::ParsedMessage& m : telegrams) {
      const core::Instant received(m.ReceivedAt.UnixSeconds(),
                                   m.ReceivedAt.Nanos() / 1000 * 1000);
      Sql("INSERT INTO aviation.telegrams (uuid, content, received_at, "
          "parsed_at, dispatched_at) VALUES ('" +
          m.Uuid + "', $tg$" + m.Content + "$tg$, '" + received.Rfc3339() +
          "', now(), now())");
    }
  }

  // Every row of both tables, flight ids replaced by the flights' records
  // so that two ways of making them compare: one line per flight and one
  // per telegram, sorted.
  std::string Rows() {
    return Sql(
        "SELECT * FROM ("
        " SELECT 'F ' || f.record || ' <- ' || coalesce(r.record, '') AS l"
        "   FROM aviation.flights f"
        "   LEFT JOIN aviation.flights r ON r.flight_id = f.refiled_from"
        " UNION ALL"
        " SELECT 'M ' || m.telegram_uuid || ' ' || coalesce(f.record, '-') ||"
        "   ' ' || coalesce(m.category, '') || ' ' || coalesce(m.role, '') ||"
        "   ' ' || coalesce(m.reason, '') || ' ' ||"
        "   coalesce((extract(epoch FROM m.filed_at))::int8::text, '') ||"
        "   ' [' || coalesce((SELECT string_agg(c.record, '|' ORDER BY"
        "   c.record) FROM aviation.flights c WHERE c.flight_id ="
        "   ANY(m.candidates)), '') || ']'"
        "   FROM aviation.flight_messages m"
        "   LEFT JOIN aviation.flights f USING (flight_id)) x ORDER BY l");
  }

  // The same lines made by the engine from the telegrams, named by uuid.
  static std::string Want(const std::vector<domain::ParsedMessage>& telegrams) {
    std::vector<flights::InputMessage> in;
    for (const domain::ParsedMessage& m : telegrams) {
      in.push_back({m.Content, m.ReceivedAt, m.Uuid});
    }
    const flights::Result r = flights::Replay(in);
    std::vector<std::string> records;
    std::map<std::string, std::string> by_reference;
    for (const flights::Flight& f : r.flights) {
      flights::Result one;
      one.flights.push_back(f);
      std::string line = flights::ResultJson(one, false);
      line.pop_back();
      records.push_back(line);
      by_reference[flights::FlightReference(f)] = line;
    }
    std::vector<std::string> lines;
    std::map<std::string, std::string> line_of;  // uuid -> line tail
    auto entry = [&](const flights::HistoryEntry& e, const std::string& rec) {
      std::vector<std::string> cands;
      for (const std::string& c : e.candidates)
        cands.push_back(by_reference[c]);
      std::sort(cands.begin(), cands.end());
      std::string joined;
      for (const std::string& c : cands)
        joined += (joined.empty() ? "" : "|") + c;
      std::string tail =
          std::string(flights::ReasonCode(e.reason)) + " " +
          (e.filed_at ? std::to_string(e.filed_at->UnixSeconds()) : "") + " [" +
          joined + "]";
      line_of[e.file] = rec + " " + e.category + " " +
                        std::string(flights::RoleName(e.role)) + " " + tail;
    };
    for (std::size_t i = 0; i < r.flights.size(); ++i) {
      const flights::Flight& f = r.flights[i];
      lines.push_back("F " + records[i] + " <- " +
                      (f.refiled_from ? records[*f.refiled_from] : ""));
      for (const flights::HistoryEntry& e : f.history) entry(e, records[i]);
    }
    for (const flights::HistoryEntry& e : r.unlinked) entry(e, "-");
    for (const auto& [uuid, tail] : line_of)
      lines.push_back("M " + uuid + " " + tail);
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& l : lines) out += (out.empty() ? "" : "\n") + l;
    return out;
  }

  std::string Versions() {
    return Sql(
        "SELECT string_agg(flight_id || ':' || version, ' ' ORDER BY "
        "flight_id) FROM aviation.flights");
  }

  static std::string* url_;
  std::unique_ptr<postgres::DB> db_;
  std::unique_ptr<postgres::FlightStore> store_;
};

std::string* FlightStoreTest::url_ = nullptr;

TEST_F(FlightStoreTest, EveryScenarioLinkedOneAtATimeInShuffledOrder) {
  std::mt19937 rng(20240610);
  for (Scenario& s : LoadScenarios()) {
    SCOPED_TRACE(s.name);
    Sql("TRUNCATE aviation.telegrams, aviation.flights, "
        "aviation.flight_messages");
    std::vector<domain::ParsedMessage> order = s.telegrams;
    std::shuffle(order.begin(), order.end(), rng);
    // Every other scenario is received as the service receives it today:
    // one telegram after the other in arrival order, a second apart (with
    // nanoseconds the database does not keep), so that filing times name no
    // instant and the receipts decide the order of the messages.
    if ((s.name[1] - '0') % 2) {
      const int64_t now = core::Instant::NowUtc().UnixSeconds();
      for (std::size_t i = 0; i < order.size(); ++i) {
        order[i].ReceivedAt =
            core::Instant(now + static_cast<int64_t>(i), 123456789);
      }
    }
    Store(order);
    std::map<std::string, int64_t> published;  // flight_id -> last version
    for (const domain::ParsedMessage& m : order) {
      auto changes = store_->Link({}, std::span(&m, 1));
      ASSERT_TRUE(changes) << changes.error().Message();
      for (const adapter::FlightChange& c : *changes) {
        EXPECT_GT(c.version, published[c.flight_id]) << c.json;
        published[c.flight_id] = c.version;
        EXPECT_TRUE(c.json.starts_with("{\"flight_id\":\"" + c.flight_id +
                                       "\",\"version\":"))
            << c.json;
      }
    }
    EXPECT_EQ(Rows(), Want(order));

    // Linking again, one at a time or all at once, changes nothing.
    const std::string versions = Versions();
    std::shuffle(order.begin(), order.end(), rng);
    for (const domain::ParsedMessage& m : order) {
      auto changes = store_->Link({}, std::span(&m, 1));
      ASSERT_TRUE(changes) << changes.error().Message();
      EXPECT_TRUE(changes->empty()) << changes->front().json;
    }
    auto all = store_->Link({}, order);
    ASSERT_TRUE(all) << all.error().Message();
    EXPECT_TRUE(all->empty());
    EXPECT_EQ(Versions(), versions);

    // A whole batch in one call, as the pipelined mode links, gives the
    // same rows.
    Sql("TRUNCATE aviation.flights, aviation.flight_messages");
    auto batch = store_->Link({}, order);
    ASSERT_TRUE(batch) << batch.error().Message();
    EXPECT_EQ(Rows(), Want(order));
  }
}

TEST_F(FlightStoreTest, TwoThreadsLinkingOneGroupGiveTheRowsOfOne) {
  // Three scenarios of one callsign and aerodrome: every telegram linked
  // by two threads at once, one in each direction.
  std::vector<domain::ParsedMessage> telegrams;
  for (Scenario& s : LoadScenarios()) {
    if (s.name.starts_with("01-") || s.name.starts_with("14-") ||
        s.name.starts_with("18-")) {
      for (auto& m : s.telegrams) telegrams.push_back(std::move(m));
    }
  }
  Store(telegrams);
  std::barrier start(2);
  std::vector<std::string> errors(2);
  auto run = [&](int t) {
    std::vector<domain::ParsedMessage> order = telegrams;
    if (t == 1) std::reverse(order.begin(), order.end());
    start.arrive_and_wait();
    for (const domain::ParsedMessage& m : order) {
      auto changes = store_->Link({}, std::span(&m, 1));
      if (!changes) errors[t] = changes.error().Message();
    }
  };
  { std::jthread a(run, 0), b(run, 1); }
  EXPECT_EQ(errors, std::vector<std::string>(2));
  EXPECT_EQ(Rows(), Want(telegrams));
}

// The day of several flights in two streams.
std::vector<domain::ParsedMessage> LoadDay() {
  const fs::path dir =
      fs::path(testsupport::SourceDir()) / "tests/flights/replay";
  const core::Instant at = ParseTime(ReadFile(dir / "received_at"));
  std::vector<domain::ParsedMessage> out;
  for (const char* file : {"day-1.tgm", "day-2.tgm"}) {
    const std::string data = ReadFile(dir / file);
    for (std::string_view t : tools::SplitTelegrams(data)) {
      domain::ParsedMessage m;
      m.Uuid = core::NewUuidV4();
      m.Content = std::string(t);
      m.ReceivedAt = at;
      out.push_back(std::move(m));
    }
  }
  return out;
}

TEST_F(FlightStoreTest, RebuildGivesTheRowsOfLinkingOneByOne) {
  std::vector<domain::ParsedMessage> telegrams = LoadDay();
  domain::ParsedMessage unreadable;
  unreadable.Uuid = core::NewUuidV4();
  unreadable.Content = "ZCZC QXA999 100800\nFF EGLLZPZX\n(XYZ-NOTHING)\nNNNN";
  unreadable.ReceivedAt = telegrams.front().ReceivedAt;
  telegrams.push_back(unreadable);
  Store(telegrams);
  for (const domain::ParsedMessage& m : telegrams) {
    ASSERT_TRUE(store_->Link({}, std::span(&m, 1)));
  }
  const std::string linked = Rows();
  EXPECT_EQ(linked, Want(telegrams));
  EXPECT_EQ(Sql("SELECT role || ' ' || reason FROM aviation.flight_messages "
                "WHERE telegram_uuid = '" +
                unreadable.Uuid + "'"),
            "orphan unreadable");

  // From the telegrams alone.
  Sql("TRUNCATE aviation.flights, aviation.flight_messages");
  int progress = 0;
  auto stats = store_->Rebuild(
      {}, std::nullopt, [&](const auto&) { ++progress; }, 3);
  ASSERT_TRUE(stats) << stats.error().Message();
  EXPECT_EQ(Rows(), linked);
  EXPECT_EQ(stats->telegrams, static_cast<int64_t>(telegrams.size()));
  EXPECT_GT(stats->groups, 0);
  EXPECT_GT(progress, 0);

  // Over rows already right, nothing changes.
  const std::string versions = Versions();
  auto again = store_->Rebuild({}, std::nullopt, {});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->changed_flights, 0);
  EXPECT_EQ(again->changed_messages, 0);
  EXPECT_EQ(Versions(), versions);

  // Since a time after every telegram: nothing to read.
  const core::Instant later(telegrams.front().ReceivedAt.UnixSeconds() + 1, 0);
  auto none = store_->Rebuild({}, later, {});
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(none->telegrams, 0);
  EXPECT_EQ(none->groups, 0);
}

TEST_F(FlightStoreTest, ReadsOfTheEndpointAndOfARedelivery) {
  Scenario s = LoadScenarios().front();  // one flight: FPL DLA DEP ARR
  Store(s.telegrams);
  std::vector<std::string> roles;
  store_->OnLinked([&](std::string_view role) { roles.emplace_back(role); });
  std::vector<adapter::FlightChange> last;
  for (const domain::ParsedMessage& m : s.telegrams) {
    auto changes = store_->Link({}, std::span(&m, 1));
    ASSERT_TRUE(changes) << changes.error().Message();
    ASSERT_EQ(changes->size(), 1u);
    last = *changes;
  }
  EXPECT_EQ(roles, std::vector<std::string>(s.telegrams.size(), "applied"));
  EXPECT_EQ(last[0].version, static_cast<int64_t>(s.telegrams.size()));

  auto by_id = store_->FlightJson({}, last[0].flight_id);
  ASSERT_TRUE(by_id) << by_id.error().Message();
  EXPECT_EQ(by_id->value_or(""), last[0].json);
  auto by_acid = store_->FlightsByAcid({}, "ABC123");
  ASSERT_TRUE(by_acid) << by_acid.error().Message();
  EXPECT_EQ(*by_acid, std::vector{last[0].json});
  auto redelivered = store_->FlightsOf({}, std::span(&s.telegrams[1], 1));
  ASSERT_TRUE(redelivered) << redelivered.error().Message();
  ASSERT_EQ(redelivered->size(), 1u);
  EXPECT_EQ(redelivered->front().json, last[0].json);
  EXPECT_EQ(redelivered->front().version, last[0].version);
  auto states = store_->CountByState({});
  ASSERT_TRUE(states) << states.error().Message();
  EXPECT_EQ(*states,
            (std::vector<std::pair<std::string, int64_t>>{{"arrived", 1}}));

  for (const std::string& missing :
       {core::NewUuidV4(), std::string("not a uuid")}) {
    SCOPED_TRACE(missing);
    auto none = store_->FlightJson({}, missing);
    ASSERT_TRUE(none) << none.error().Message();
    EXPECT_FALSE(none->has_value());
  }
  auto nobody = store_->FlightsByAcid({}, "NOBODY");
  ASSERT_TRUE(nobody);
  EXPECT_TRUE(nobody->empty());
}

TEST_F(FlightStoreTest, FailuresAreClassified) {
  Scenario s = LoadScenarios().front();
  Store(s.telegrams);

  std::stop_source stopped;
  stopped.request_stop();
  auto cancelled = store_->Link(stopped.get_token(), s.telegrams);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(core::Code::kCancelled))
      << cancelled.error().Message();

  // A database without the flight tables fails every telegram alike: the
  // stage is held, not the telegram given up.
  auto created = testsupport::NewDatabase("noflights",
                                          {"db/migrations/0001_telegrams.sql"});
  ASSERT_TRUE(created) << created.error().Message();
  const std::string url = *created;
  config::Config cfg;
  cfg.Postgres.URL = url;
  cfg.Postgres.MaxConns = 1;
  cfg.Postgres.MinConns = 0;
  auto db = postgres::ProvideDB(cfg);
  ASSERT_TRUE(db) << db.error().Message();
  postgres::FlightStore store(**db);
  auto missing = store.Link({}, s.telegrams);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().failure(), core::Failure::kTransient)
      << missing.error().Message();
  EXPECT_TRUE(missing.error().Message().starts_with("failed to link flights: "))
      << missing.error().Message();
  // The connection went back to the pool usable: the failed transaction
  // was ended.
  EXPECT_TRUE((*db)->Ping({}));
  EXPECT_EQ((*db)->stats().total, 1);
}

TEST_F(FlightStoreTest, ATelegramWithANulByteLinks) {
  domain::ParsedMessage fpl = LoadScenarios().front().telegrams.front();
  const std::size_t at = fpl.Content.find("ABCDE");
  ASSERT_NE(at, std::string::npos);
  // The row holds U+FFFD where the record has the NUL, as the repository
  // stores it.
  domain::ParsedMessage stored = fpl;
  stored.Content.replace(at + 2, 1, "\xEF\xBF\xBD");
  Store({stored});
  fpl.Content[at + 2] = '\0';
  auto changes = store_->Link({}, std::span(&fpl, 1));
  ASSERT_TRUE(changes) << changes.error().Message();
  ASSERT_EQ(changes->size(), 1u);
  EXPECT_NE(changes->front().json.find("\"route\":\"DCT AB\\ufffdDE"),
            std::string::npos)
      << changes->front().json;
  EXPECT_EQ(Sql("SELECT plan->>'route' FROM aviation.flights"),
            "DCT AB\xEF\xBF\xBD"
            "DE UN491 FGHIJ DCT");
}

TEST_F(FlightStoreTest, TimesBeforeYearOneAreStoredAsNull) {
  // Received early on 0001-01-01: the filing time and the EOBT resolve to
  // the last day of year 0, which no timestamptz column holds.
  domain::ParsedMessage fpl;
  fpl.Uuid = core::NewUuidV4();
  fpl.Content =
      "ZCZC QXA201 312200\nFF EGLLZPZX\n312200 LFPGZPZX\n(FPL-ZZZ001-IS\n"
      "-A320/M-SDE2E3FGHIJ1RWY/LB1\n-LFPG2300\n-N0450F350 DCT ABCDE DCT\n"
      "-EGLL0105\n-0)\nNNNN\n";
  fpl.ReceivedAt = core::Instant(core::Instant::kZeroUnixSeconds + 6 * 3600, 0);
  Store({fpl});
  auto changes = store_->Link({}, std::span(&fpl, 1));
  ASSERT_TRUE(changes) << changes.error().Message();
  EXPECT_EQ(changes->size(), 1u);
  EXPECT_EQ(Sql("SELECT aircraft_id || ' ' || coalesce(eobt::text, 'null') "
                "FROM aviation.flights"),
            "ZZZ001 null");
  EXPECT_EQ(Sql("SELECT role || ' ' || coalesce(filed_at::text, 'null') "
                "FROM aviation.flight_messages"),
            "applied null");
  auto again = store_->Link({}, std::span(&fpl, 1));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->empty());
}

TEST_F(FlightStoreTest, TheSameTextUnderTwoUuidsIsADuplicateOnItsFlight) {
  std::vector<domain::ParsedMessage> telegrams =
      LoadScenarios().front().telegrams;
  domain::ParsedMessage copy = telegrams.front();  // the FPL, byte for byte
  copy.Uuid = core::NewUuidV4();
  telegrams.push_back(copy);
  Store(telegrams);
  for (const domain::ParsedMessage& m : telegrams) {
    auto changes = store_->Link({}, std::span(&m, 1));
    ASSERT_TRUE(changes) << changes.error().Message();
  }
  // The engine keeps the copy of the smaller uuid; the other is its
  // duplicate, on the same flight.
  const auto [kept, other] = std::minmax(telegrams.front().Uuid, copy.Uuid);
  auto row = [&](const std::string& uuid) {
    return Sql(
        "SELECT coalesce(flight_id::text, '-') || ' ' || role FROM "
        "aviation.flight_messages WHERE telegram_uuid = '" +
        uuid + "'");
  };
  const std::string flight = Sql("SELECT flight_id FROM aviation.flights");
  EXPECT_EQ(Sql("SELECT count(*) FROM aviation.flights"), "1");
  EXPECT_EQ(row(kept), flight + " applied");
  EXPECT_EQ(row(other), flight + " duplicate");
  const std::string versions = Versions();
  auto again = store_->Link({}, telegrams);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(Versions(), versions);
}

TEST_F(FlightStoreTest, TwoThreadsLinkingBatchesOfManyGroupsNeverDeadlock) {
  // Batches of several groups, as two pipelined writers link them: each
  // thread its own order and its own cut, so that the batches overlap in
  // every way.
  const std::vector<domain::ParsedMessage> telegrams = LoadDay();
  Store(telegrams);
  std::barrier start(2);
  std::vector<std::string> errors(2);
  auto run = [&](int t) {
    std::vector<domain::ParsedMessage> order = telegrams;
    std::shuffle(order.begin(), order.end(), std::mt19937(t + 1));
    const std::size_t size = t == 0 ? 5 : 7;
    start.arrive_and_wait();
    for (int round = 0; round < 3; ++round) {
      for (std::size_t i = 0; i < order.size(); i += size) {
        const std::size_t n = std::min(size, order.size() - i);
        auto changes = store_->Link({}, std::span(&order[i], n));
        if (!changes) errors[t] = changes.error().Message();
      }
    }
  };
  { std::jthread a(run, 0), b(run, 1); }
  EXPECT_EQ(errors, std::vector<std::string>(2));
  EXPECT_EQ(Rows(), Want(telegrams));
}

}  // namespace
