// Runs telegram-parse as a process, the way operators use it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/samples.h"
#include "tests/support/servers.h"
#include "tests/support/spawn.h"

namespace {

namespace fs = std::filesystem;

// Starts the built telegram-parse binary as a child process and checks its exit status, its JSON
// lines on standard output and its text on standard error. Inputs are written into a temporary
// directory that belongs to one test; a helper then spawns the tool and hands back a RunResult,
// and another turns standard output into JSON values to compare. The status starts at -1, so a run
// that could not be started fails a comparison with 0 or 1. The binary has to be built before the
// tests run.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

void WriteFile(const fs::path& path, const std::string& data) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file, so a child started afterwards reads the complete data. Binary mode keeps line endings as
  // given.
  std::ofstream(path, std::ios::binary) << data;
}

// Gives a test its own scratch directory and the path of the tool. Tests create inputs with File,
// start the tool with Run and decode its output with Lines.
class TelegramParseTest : public testing::Test {
 protected:
  void SetUp() override {
    tool_ = fs::path(testsupport::BuildDir()) / "telegram-parse";
    ASSERT_TRUE(fs::exists(tool_)) << tool_;
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/telegram_parse_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // gtest calls this even after SetUp failed. If the tool was missing, dir_ is still empty and
  // there is nothing to remove.
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the tool with `args`, standard input from `stdin_data`, in the
  // repository root (the working directory of the test) with TELE_MODE
  // set to `mode`.
  RunResult Run(const std::vector<std::string>& args,
                const std::string& stdin_data = "",
                const std::string& mode = "test") {
    const fs::path in = dir_ / "stdin";
    // Rewritten on every call, so a test that runs the tool several times does not see the
    // previous run's input. With the default empty string the tool meets end of file at once.
    WriteFile(in, stdin_data);
    std::vector<std::string> argv = {tool_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::SpawnOptions opts;
    opts.env = {"TELE_MODE=" + mode};
    opts.cwd = testsupport::SourceDir();
    opts.stdin_path = in;
    auto c = testsupport::RunCaptured(argv, (dir_ / "run").string(), opts);
    RunResult r;
    // gtest evaluates the streamed message only when the check fails, so error() is not touched on
    // a successful result.
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    if (!c) return r;
    EXPECT_TRUE(c->status.has_value()) << "telegram-parse did not end";
    // A death by a signal reads as -1, as before.
    r.status = c->status && *c->status < 128 ? *c->status : -1;
    r.out = std::move(c->out);
    r.err = std::move(c->err);
    return r;
  }

  std::string File(const std::string& name, const std::string& data) {
    WriteFile(dir_ / name, data);
    return (dir_ / name).string();
  }

  // Decodes standard output line by line. A stray log line or an empty line makes json::parse
  // throw, which is why callers wrap this in ASSERT_NO_THROW; empty output gives an empty vector.
  static std::vector<nlohmann::json> Lines(const std::string& out) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      lines.push_back(nlohmann::json::parse(line));  // throws if not JSON
    }
    return lines;
  }

  fs::path tool_;
  fs::path dir_;
};

using testsupport::kCancellationTelegram;
using testsupport::kDepartureTelegram;

// Four inputs give three lines in argument order: the missing file adds no line but turns the
// status to 1, while the junk file still gets a record with "parsed" false.
TEST_F(TelegramParseTest, FilesIncludingJunkAndMissingOne) {
  const std::string dep = File("dep.txt", kDepartureTelegram);
  const std::string junk = File("junk.txt", "hello\n");
  const std::string cnl = File("cnl.txt", kCancellationTelegram);
  const std::string missing = (dir_ / "missing.txt").string();
  RunResult r = Run({dep, junk, missing, cnl});
  EXPECT_EQ(r.status, 1);
  std::vector<nlohmann::json> lines;
  ASSERT_NO_THROW(lines = Lines(r.out)) << r.out;
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0]["parsed"], true);
  EXPECT_EQ(lines[0]["category"], "DEP");
  EXPECT_EQ(lines[0]["messageId"], "QXA123");
  // Comparing the whole text shows that line breaks and other bytes survive the trip through JSON.
  EXPECT_EQ(lines[0]["content"], kDepartureTelegram);
  EXPECT_EQ(lines[0]["bodyData"]["departure_time"], "0800");
  EXPECT_EQ(lines[1]["parsed"], false);
  EXPECT_EQ(lines[1]["content"], "hello\n");
  EXPECT_EQ(lines[2]["category"], "CNL");
  EXPECT_NE(r.err.find("missing.txt"), std::string::npos) << r.err;
  // The diagnostic log's warnings went to standard error.
  EXPECT_NE(r.err.find("invalid originator line format: EGLLZPZX"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("invalid message format: hello"), std::string::npos)
      << r.err;
}

TEST_F(TelegramParseTest, SplitStreamAndStandardInput) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string stdin_data;
    std::vector<std::string> want_ids;
  };
  // The leading noise has no cut of its own, so it stays in front of the first telegram, which
  // must still yield QXA123. The white space after the last cut must not become a third telegram.
  const std::string stream = std::string("noise\n") + kDepartureTelegram +
                             kCancellationTelegram + "\n  \n";
  const std::string file = File("stream.txt", stream);
  const std::vector<Case> cases = {
      {"split file", {"--split", file}, "", {"QXA123", "QXA124"}},
      {"split standard input", {"--split"}, stream, {"QXA123", "QXA124"}},
      {"standard input is one telegram", {}, kCancellationTelegram, {"QXA124"}},
      {"dash is standard input", {"-"}, kDepartureTelegram, {"QXA123"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Run(c.args, c.stdin_data);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<nlohmann::json> lines;
    ASSERT_NO_THROW(lines = Lines(r.out)) << r.out;
    std::vector<std::string> ids;
    for (const auto& l : lines) ids.push_back(l["messageId"]);
    EXPECT_EQ(ids, c.want_ids);
  }
}

// A directory or a file that fails to read is named with its error; the
// others are still parsed, and the status says not everything was read.
// (/proc/self/mem fails to read from its start even for root, whom file
// modes do not stop.)
TEST_F(TelegramParseTest, UnreadableInputsAreNamedAndTheOthersParsed) {
  // The good file stands between two failing ones, so the test covers both going on after a
  // failure and keeping output already gathered before one.
  const std::string dep = File("dep.txt", kDepartureTelegram);
  const std::string subdir = (dir_ / "a-directory").string();
  fs::create_directory(subdir);
  RunResult r = Run({subdir, dep, "/proc/self/mem"});
  EXPECT_EQ(r.status, 1) << r.err;
  std::vector<nlohmann::json> lines;
  ASSERT_NO_THROW(lines = Lines(r.out)) << r.out;
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_EQ(lines[0]["messageId"], "QXA123");
  // The directory's message is checked to its end; for /proc/self/mem the text stops at the colon,
  // leaving the system's reason open.
  for (const std::string& want :
       {"telegram-parse: cannot read " + subdir + ": Is a directory\n",
        std::string("telegram-parse: cannot read /proc/self/mem: ")}) {
    EXPECT_NE(r.err.find(want), std::string::npos) << want << "\n" << r.err;
  }
  // The C++ runtime prints this word when an uncaught exception ends a process, so its absence
  // shows the read error was handled.
  EXPECT_EQ(r.err.find("terminate"), std::string::npos) << r.err;
}

// The last line on standard error counts the files and the telegrams.
TEST_F(TelegramParseTest, SummaryOnStandardError) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string stdin_data;
    // The expected end of standard error, final newline included. Diagnostics may come before it,
    // hence the ends_with check below.
    std::string want;
  };
  const std::string dep = File("dep.txt", kDepartureTelegram);
  const std::string cnl = File("cnl.txt", kCancellationTelegram);
  const std::string junk = File("junk.txt", "hello\n");
  const std::string stream =
      File("stream.txt", std::string(kDepartureTelegram) + kDepartureTelegram +
                             kCancellationTelegram);
  const std::string missing = (dir_ / "missing.txt").string();
  // In the first case the junk file counts as read but not parsed, giving 3 read and 1 not read
  // from four names. Categories come in name order, so CNL precedes DEP although the departure is
  // given first. In the last case standard input counts as one file.
  const std::vector<Case> cases = {
      {"files of each kind",
       {dep, junk, cnl, missing},
       "",
       "telegram-parse: 3 file(s) read, 1 not read; parsed: 1 CNL, 1 DEP; "
       "1 not parsed\n"},
      {"a split stream",
       {"--split", stream},
       "",
       "telegram-parse: 1 file(s) read; parsed: 1 CNL, 2 DEP; 0 not parsed\n"},
      {"nothing parsed",
       {},
       "hello\n",
       "telegram-parse: 1 file(s) read; parsed: none; 1 not parsed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Run(c.args, c.stdin_data);
    EXPECT_TRUE(r.err.ends_with(c.want)) << r.err;
  }
}

// Without a readable configuration the log announces that on what would be
// standard output; the tool keeps that off its own standard output too.
TEST_F(TelegramParseTest, LogConfigurationErrorStaysOffStandardOutput) {
  // The mode "prod" replaces the helper's default "test". The failed configuration load must not
  // change the exit status or add a line to the single record.
  RunResult r = Run({File("dep.txt", kDepartureTelegram)}, "", "prod");
  EXPECT_EQ(r.status, 0);
  std::vector<nlohmann::json> lines;
  ASSERT_NO_THROW(lines = Lines(r.out)) << r.out;
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_NE(r.err.find("Error loading config"), std::string::npos) << r.err;
}

TEST_F(TelegramParseTest, Profile) {
  // A message in parentheses with no telegram lines around it: the strict profile reports it as
  // not parsed, the icao profile accepts it. The status is 0 either way, since an unparsed
  // telegram is not a failed read.
  const std::string bare = File("bare.txt", "(CNL-ABC123-ZZAA-ZZBB-0)\n");
  struct Case {
    std::vector<std::string> args;
    bool parsed;
  };
  const Case cases[] = {
      {{bare}, false},
      {{"--profile", "strict", bare}, false},
      {{"--profile", "icao", bare}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size());
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<nlohmann::json> lines;
    ASSERT_NO_THROW(lines = Lines(r.out)) << r.out;
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["parsed"], c.parsed);
  }
  // An unknown profile is rejected while the arguments are parsed, before the input is opened, so
  // standard output stays empty.
  RunResult bad = Run({"--profile", "exact", bare});
  EXPECT_NE(bad.status, 0);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("--profile"), std::string::npos) << bad.err;
}

TEST_F(TelegramParseTest, Help) {
  RunResult r = Run({"--help"});
  EXPECT_EQ(r.status, 0);
  // A phrase is found only if it stands unbroken on one line of the help text; rewrapping the
  // description between two of its words would fail this test.
  for (const char* word : {"--split", "NNNN", "standard error", "TELE_MODE",
                           "exactly \"NNNN\"", "summary", "--version"}) {
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
  }
  // Guards the wording of the cut rule: a line has to be exactly NNNN, and merely holding it is
  // not enough.
  EXPECT_EQ(r.out.find("holds \"NNNN\""), std::string::npos) << r.out;
}

}  // namespace
