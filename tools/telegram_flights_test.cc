// Runs telegram-flights as a process, the way operators use it, on the
// fixture directories under tests/flights/.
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

// Its diagnostic log goes to standard output in the test mode.
class ReplayTest : public TelegramFlightsTest {
 protected:
  void SetUp() override {
    TelegramFlightsTest::SetUp();
    env_ = {"TELE_MODE=test"};
  }
};

// The whole output, byte for byte, against the fixture's expected.jsonl:
// one telegram a file, and streams cut at their end signal (one of them
// holding "NNNN" inside a line of text, one with CRLF line ends), given in
// either order.
TEST_F(ReplayTest, ReplayPrintsTheExpectedFlights) {
  struct Case {
    std::string name;
    std::string fixture;
    std::vector<std::string> args;  // after replay --history --received-at
    std::string received_at;        // empty: the fixture's received_at
  };
  const std::vector<Case> cases = {
      {"one telegram a file",
       "scenarios/23-arr-next-month",
       {"01-fpl.tgm", "02-dep.tgm", "03-arr.tgm"},
       ""},
      {"the same instant of receipt with a zone offset",
       "scenarios/23-arr-next-month",
       {"01-fpl.tgm", "02-dep.tgm", "03-arr.tgm"},
       "2024-01-31T16:30:00-12:00"},
      {"split streams", "replay", {"--split", "day-1.tgm", "day-2.tgm"}, ""},
      {"split streams in the other order",
       "replay",
       {"day-2.tgm", "--split", "day-1.tgm"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = Fixture(c.fixture);
    std::vector<std::string> args = {
        "replay", "--history", "--received-at",
        c.received_at.empty() ? ReceivedAt(dir) : c.received_at};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Run(args, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, ReadFile(dir / "expected.jsonl"));
  }
}

// Without --history the lines are those of expected.jsonl without their
// history member, in the same member order.
TEST_F(ReplayTest, WithoutHistory) {
  const fs::path dir = Fixture("replay");
  RunResult r = Run({"replay", "--split", "--received-at", ReceivedAt(dir),
                     "day-1.tgm", "day-2.tgm"},
                    dir);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string want;
  std::istringstream expected(ReadFile(dir / "expected.jsonl"));
  for (std::string line; std::getline(expected, line);) {
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(line);
    j.erase("history");
    want += j.dump() + "\n";
  }
  EXPECT_EQ(r.out, want);
}

// A missing file is named on standard error with the system's reason; the
// other files are still read, so standard output is the same, and the exit
// status is 1.
TEST_F(ReplayTest, MissingFile) {
  const fs::path dir = Fixture("replay");
  RunResult r = Run({"replay", "--history", "--split", "--received-at",
                     ReceivedAt(dir), "day-1.tgm", "missing.tgm", "day-2.tgm"},
                    dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("missing.tgm"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("No such file or directory"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, ReadFile(dir / "expected.jsonl"));
}

TEST_F(ReplayTest, HelpAndUsageErrors) {
  const fs::path dir = Fixture("replay");
  RunResult top = Run({"--help"}, dir);
  EXPECT_EQ(top.status, 0);
  EXPECT_NE(top.out.find("replay"), std::string::npos) << top.out;
  RunResult help = Run({"replay", "--help"}, dir);
  EXPECT_EQ(help.status, 0);
  for (const char* word :
       {"--history", "--split", "--received-at", "NNNN", "standard error"}) {
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  }

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want_err;
  };
  const std::vector<Case> cases = {
      {"no subcommand", {"day-1.tgm"}, ""},
      {"no file", {"replay"}, "FILE"},
      {"received-at not a time",
       {"replay", "--received-at", "yesterday", "day-1.tgm"},
       "--received-at"},
      {"received-at without a zone",
       {"replay", "--received-at", "2024-06-10T20:00:00", "day-1.tgm"},
       "--received-at"},
      {"received-at on a day that does not exist",
       {"replay", "--received-at", "2023-02-29T20:00:00Z", "day-1.tgm"},
       "--received-at"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Run(c.args, dir);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.status, 1) << "1 is the status of an unreadable file";
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.want_err), std::string::npos) << r.err;
  }
}

}  // namespace
