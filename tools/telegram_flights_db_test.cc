// Runs telegram-flights' database commands as a process against a database
// of the test's own in the test cluster, filled with the day's telegrams
// only: rebuild, then list, show and unlinked as tables and JSON lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/servers.h"
#include "tests/support/spawn.h"
#include "tools/telegram_flights_run.h"

namespace {

using namespace flightstool;

// Rebuilt from the telegrams alone, list, show and unlinked as a table and
// as JSON lines give the flights that replay gives over the same files.
TEST_F(TelegramFlightsTest, DatabaseCommands) {
  const std::string& shared = testsupport::SharedPostgresUrl();
  // PostgreSQL cuts identifiers to 63 bytes, so a longer name would create a database called
  // something other than what the URL below asks for.
  const std::string name = testsupport::UniqueName("tflights").substr(0, 60);
  ASSERT_TRUE(testsupport::ExecSql(shared, "CREATE DATABASE " + name));
  // Puts the new name in place of the database in the shared URL: "<server>/main?x=1" loses its
  // query, then all after the last slash, and ends as "<server>/<name>". Without a "?", find gives
  // npos and the whole URL is kept.
  const std::string base = shared.substr(0, shared.find('?'));
  const std::string url = base.substr(0, base.rfind('/') + 1) + name;
  const fs::path src = testsupport::SourceDir();
  ASSERT_TRUE(testsupport::ExecSql(url, ReadFile(src / "db/schema.sql")));

  const fs::path dir = Fixture("replay");
  // What replay prints here is the expectation for the database commands, so the test compares two
  // ways to the same flights and needs no expected file.
  const RunResult replay = Run({"replay", "--split", "--received-at",
                                ReceivedAt(dir), "day-1.tgm", "day-2.tgm"},
                               dir);
  ASSERT_EQ(replay.status, 0) << replay.err;
  std::vector<nlohmann::json> want_flights;
  int want_unlinked = 0;
  std::istringstream replay_lines(replay.out);
  for (std::string line; std::getline(replay_lines, line);) {
    nlohmann::json j = nlohmann::json::parse(line);
    if (j.contains("unlinked")) {
      ++want_unlinked;
    } else {
      want_flights.push_back(j);
    }
  }
  // Both kinds must occur, or the comparisons below could pass with nothing to compare.
  ASSERT_FALSE(want_flights.empty());
  ASSERT_GT(want_unlinked, 0);

  // The telegrams, cut as replay --split cuts them.
  for (const char* file : {"day-1.tgm", "day-2.tgm"}) {
    const std::string data = ReadFile(dir / file);
    std::string telegram;
    std::istringstream in(data);
    for (std::string line; std::getline(in, line);) {
      // getline removes the "\n" but leaves any "\r", so adding "\n" restores the line as it was;
      // only the copy in `trimmed` loses its ending. Text after the last end signal is never
      // inserted, while replay would keep it as a telegram, so the files must end with an end
      // signal.
      telegram += line + "\n";
      std::string trimmed = line;
      while (!trimmed.empty() &&
             (trimmed.back() == '\r' || trimmed.back() == ' ')) {
        trimmed.pop_back();
      }
      if (trimmed != "NNNN") continue;
      // Dollar quoting lets a telegram hold quotes and backslashes without escaping, as long as it
      // does not hold "$tg$" itself. The time of receipt is the one given to replay, so that
      // filing times resolve to the same dates.
      ASSERT_TRUE(testsupport::ExecSql(
          url,
          "INSERT INTO aviation.telegrams (uuid, content, received_at, "
          "parsed_at, dispatched_at) VALUES (gen_random_uuid(), $tg$" +
              telegram + "$tg$, '" + ReceivedAt(dir) + "', now(), now())"));
      telegram.clear();
    }
  }

  // Used in place of the fixture's Run to pass the URL of this test's database to each call and to
  // run in the source directory.
  auto tool = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {tool_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::SpawnOptions opts;
    opts.env = {"ORVELT_POSTGRES_URL=" + url};
    opts.cwd = src.string();
    return Finish(
        testsupport::RunCaptured(argv, (dir_ / "run").string(), opts));
  };

  const RunResult rebuild = tool({"rebuild"});
  ASSERT_EQ(rebuild.status, 0) << rebuild.err;
  EXPECT_TRUE(rebuild.out.starts_with("telegrams ")) << rebuild.out;
  EXPECT_NE(rebuild.out.find("groups "), std::string::npos) << rebuild.out;
  EXPECT_NE(rebuild.out.find("changed rows "), std::string::npos);

  // list --json: the replay's flights with flight_id and version.
  const RunResult list = tool({"list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  std::vector<nlohmann::json> got;
  std::string some_id, some_acid;
  std::istringstream list_lines(list.out);
  for (std::string line; std::getline(list_lines, line);) {
    nlohmann::json j = nlohmann::json::parse(line);
    // The database was empty before the one rebuild, so each flight is at its first version.
    EXPECT_EQ(j.at("version"), 1) << line;
    // The flight on the last line stays in these two and serves as the example for the cases
    // below.
    some_id = j.at("flight_id");
    some_acid = j.at("aircraft_id");
    // Replay's lines have neither member, so both go before the comparison.
    j.erase("flight_id");
    j.erase("version");
    got.push_back(j);
  }
  // Sorting both sides by their text leaves the order of the lines out of the comparison.
  // nlohmann::json keeps an object's members sorted by key, so equal objects give equal text.
  auto sorted = [](std::vector<nlohmann::json> v) {
    std::sort(v.begin(), v.end(),
              [](const auto& a, const auto& b) { return a.dump() < b.dump(); });
    return v;
  };
  EXPECT_EQ(sorted(got), sorted(want_flights));

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> want_in;  // each found in the output
    std::size_t want_lines;            // 0: any
  };
  // The tables have one line more than their rows, for the header. The "unlinked" cases reach back
  // 5000 days, about 13 years, to take in the fixture's time of receipt; with the default of 24
  // hours the last case must find nothing.
  const std::vector<Case> cases = {
      {"list table", {"list"}, {"FLIGHT_ID", some_id}, want_flights.size() + 1},
      {"list by acid",
       {"list", "--acid", some_acid, "--json"},
       {"\"aircraft_id\":\"" + some_acid + "\""},
       0},
      {"list of nothing", {"list", "--state", "nosuchstate", "--json"}, {}, 0},
      {"show id", {"show", some_id}, {some_id, "applied", "FILED_AT"}, 0},
      {"show json",
       {"show", "--json", some_id},
       {"\"flight_id\":\"" + some_id + "\"", "\"role\":\"applied\""},
       0},
      {"unlinked",
       {"unlinked", "--since", "5000d"},
       {"RECEIVED_AT"},
       static_cast<std::size_t>(want_unlinked) + 1},
      {"unlinked json",
       {"unlinked", "--since", "5000d", "--json"},
       {"\"flight_id\":null"},
       static_cast<std::size_t>(want_unlinked)},
      {"unlinked recent", {"unlinked", "--json"}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = tool(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string& w : c.want_in) {
      EXPECT_NE(r.out.find(w), std::string::npos) << r.out;
    }
    const std::size_t lines = std::count(r.out.begin(), r.out.end(), '\n');
    if (c.want_lines) {
      EXPECT_EQ(lines, c.want_lines) << r.out;
    }
    // A case that names no text to find expects no output at all, still with status 0.
    if (c.want_in.empty()) {
      EXPECT_EQ(r.out, "");
    }
  }

  // An unknown key is an error for show, while list gives status 0 when nothing matches.
  const RunResult missing = tool({"show", "NOSUCH1"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "telegram-flights: no flight NOSUCH1\n");
}

}  // namespace
