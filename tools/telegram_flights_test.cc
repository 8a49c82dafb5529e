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

namespace {

namespace fs = std::filesystem;

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The first line of a fixture's received_at file.
std::string ReceivedAt(const fs::path& dir) {
  std::string line = ReadFile(dir / "received_at");
  line.erase(std::find(line.begin(), line.end(), '\n'), line.end());
  return line;
}

class TelegramFlightsTest : public testing::Test {
 protected:
  void SetUp() override {
    tool_ = fs::path(testsupport::BuildDir()) / "telegram-flights";
    ASSERT_TRUE(fs::exists(tool_)) << tool_;
    std::string tmpl =
        (fs::temp_directory_path() / "telegram_flights_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the tool with `args` in `cwd`.
  RunResult Run(const std::vector<std::string>& args, const fs::path& cwd) {
    const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
    std::vector<std::string> argv = {tool_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::SpawnOptions opts;
    opts.env = {"TELE_MODE=test"};
    opts.cwd = cwd.string();
    opts.stdout_path = out;
    opts.stderr_path = err;
    auto pid = testsupport::Spawn(argv, opts);
    RunResult r;
    EXPECT_TRUE(pid.has_value()) << pid.error().Message();
    if (!pid) return r;
    const std::optional<int> status =
        testsupport::WaitChild(*pid, std::chrono::seconds(60));
    EXPECT_TRUE(status.has_value()) << "telegram-flights did not end";
    r.status = status && *status < 128 ? *status : -1;
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    return r;
  }

  static fs::path Fixture(const std::string& name) {
    return fs::path(testsupport::SourceDir()) / "tests" / "flights" / name;
  }

  fs::path tool_;
  fs::path dir_;
};

// The whole output, byte for byte, against the fixture's expected.jsonl:
// one telegram a file, and streams cut at their end signal (one of them
// holding "NNNN" inside a line of text, one with CRLF line ends), given in
// either order.
TEST_F(TelegramFlightsTest, ReplayPrintsTheExpectedFlights) {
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
TEST_F(TelegramFlightsTest, WithoutHistory) {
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
TEST_F(TelegramFlightsTest, MissingFile) {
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

TEST_F(TelegramFlightsTest, HelpAndUsageErrors) {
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
