// Runs telegram-publish and telegram-watch as processes against a real
// nats-server (the test run's, or a private one), each test on a stream of
// its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/samples.h"
#include "tests/support/servers.h"
#include "tests/support/spawn.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// A status of -1 means that the tool did not start or did not end in time; WaitChild() gives 128 +
// the signal number for a killed child, so the two differ.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// A process still running: its standard output and error go to files.
struct Running {
  pid_t pid = -1;
  std::string out;
  std::string err;
};

// Gives each test a stream, a subject and a scratch directory. Run() is Start() followed by
// Wait(); a test that must act while a tool still runs calls those two itself.
class NatsToolsTest : public testing::Test {
 protected:
  // telegram-watch itself creates the stream. When that fails, the ASSERT makes SetUp() fail and
  // gtest skips the test body.
  void SetUp() override {
    url_ = testsupport::SharedNatsUrl();
    dir_ = testsupport::TempDir();
    stream_ = testsupport::UniqueName("TOOLS");
    subject_ = stream_ + ".records";
    RunResult created = Run("telegram-watch", {"--create", "--stream", stream_,
                                               "--subject", subject_});
    ASSERT_EQ(created.status, 0) << created.err;
  }

  std::string Tool(const std::string& name) const {
    return (fs::path(testsupport::BuildDir()) / name).string();
  }

  // The temporary stream is destroyed at the end of its statement, so the data is flushed and the
  // file closed before a tool is given the path.
  std::string File(const std::string& name, const std::string& data) {
    const std::string path = (fs::path(dir_) / name).string();
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  // Each call takes the next number for its output files, so a watcher and a publisher running
  // side by side never share one. The command in SetUp() gets 1.out and 1.err, the next one 2.out
  // and 2.err.
  Running Start(const std::vector<std::string>& argv) {
    Running r;
    const std::string base = dir_ + "/" + std::to_string(++runs_);
    r.out = base + ".out";
    r.err = base + ".err";
    testsupport::SpawnOptions opts;
    // The tests name no server on the command line; the tools get its address from this variable.
    opts.env = {"NATS_URL=" + url_};
    opts.stdout_path = r.out;
    opts.stderr_path = r.err;
    auto pid = testsupport::Spawn(argv, opts);
    EXPECT_TRUE(pid.has_value()) << pid.error().Message();
    if (pid) r.pid = *pid;
    return r;
  }

  // Reads the files only after waiting for the child, so output written just before its exit is
  // included. A process that never started gives the default result at once, as Start() has
  // already recorded the failure.
  RunResult Wait(const Running& running) {
    RunResult r;
    if (running.pid < 0) return r;
    const std::optional<int> status =
        testsupport::WaitChild(running.pid, seconds(60));
    EXPECT_TRUE(status.has_value()) << "the tool did not end";
    r.status = status.value_or(-1);
    r.out = testsupport::ReadFile(running.out);
    r.err = testsupport::ReadFile(running.err);
    return r;
  }

  RunResult Run(const std::string& tool, std::vector<std::string> args) {
    args.insert(args.begin(), Tool(tool));
    return Wait(Start(args));
  }

  // Publishes one record a file with telegram-publish.
  void Publish(const std::vector<std::string>& records) {
    std::vector<std::string> args = {"-t", subject_};
    // The record is both file name and content, so it must be usable as a file name. No line end
    // is added: "rec-1" is stored as those five bytes.
    for (const std::string& r : records) args.push_back(File(r, r));
    RunResult p = Run("telegram-publish", args);
    ASSERT_EQ(p.status, 0) << p.err;
  }

  // Splits the output at line ends, so it suits records of one line only. The line end after the
  // last record adds no empty entry.
  std::vector<std::string> Watch(std::vector<std::string> args) {
    args.insert(args.end(), {"--stream", stream_, "-t", subject_});
    RunResult w = Run("telegram-watch", args);
    EXPECT_EQ(w.status, 0) << w.err;
    std::vector<std::string> lines;
    std::istringstream in(w.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string url_;
  std::string dir_;
  std::string stream_;
  std::string subject_;
  int runs_ = 0;
};

// The cut at a line that is exactly NNNN: a route point that holds it
// leaves its telegram whole. The summary gives the count, the time taken
// and the rate; off a terminal there is no progress line.
TEST_F(NatsToolsTest, PublishSplitsAtEndSignalAndSummarises) {
  // The line "NNNNP DCT" begins like the end signal but goes on, so a cut by prefix would break
  // this telegram in two.
  const std::string route_point =
      "ZCZC QXA201 100800\nFF EGLLZPZX\n100800 LFPGZPZX\n"
      "(FPL-ABC201-IS-C172/L-S/C-LFPG1000-N0100VFR DCT\nNNNNP DCT\n"
      "-EGLL0100-0)\nNNNN\n";
  const std::string stream =
      File("stream.txt", route_point + testsupport::kDepartureTelegram);
  RunResult r = Run("telegram-publish", {"-t", subject_, "--split", stream});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("stream.txt#1\t"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("stream.txt#2\t"), std::string::npos) << r.out;
  // Two telegrams went in, so a third label would mean a cut in the wrong place.
  EXPECT_EQ(r.out.find("stream.txt#3"), std::string::npos) << r.out;
  const std::regex summary(
      "telegram-publish: published 2 of 2 telegram\\(s\\) on " + subject_ +
      " in [0-9]+\\.[0-9]{3} s \\(([0-9]+|-) per second\\)\n");
  EXPECT_TRUE(std::regex_search(r.err, summary)) << r.err;
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;

  // The first telegram stored whole, its route point line inside it.
  RunResult w = Run("telegram-watch", {"--stream", stream_, "-t", subject_});
  EXPECT_EQ(w.status, 0) << w.err;
  // Position 0 means that the output starts with the whole telegram. It ends in a line end of its
  // own, and the watcher adds one more.
  EXPECT_EQ(w.out.find(route_point + "\n"), 0u) << w.out;
}

// On a terminal (a pseudo-terminal from script(1)) a progress line with the
// count and the rate is drawn and wiped before the summary.
TEST_F(NatsToolsTest, PublishShowsProgressOnATerminal) {
  std::string command = "'" + Tool("telegram-publish") + "' -t " + subject_;
  for (const char* r : {"p1", "p2", "p3"}) command += " '" + File(r, r) + "'";
  // script passes on the exit status of the command (-e) and flushes as it goes (-f). The terminal
  // merges both outputs of the tool, so the progress line and the summary are looked for in r.out.
  RunResult r = Wait(Start({"script", "-qefc", command, "/dev/null"}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char* want :
       {"\r\033[Ktelegram-publish: 1 of 3, ",
        "\r\033[Ktelegram-publish: 3 of 3, ",
        " per second\r\033[Ktelegram-publish: published 3 of 3"}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  }
}

TEST_F(NatsToolsTest, WatchAllOrTheLastRecords) {
  Publish({"rec-1", "rec-2", "rec-3", "rec-4"});
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  // Asking for more than is stored is no error: --last 9 on four records gives all four.
  const std::vector<Case> cases = {
      {"all, oldest first", {}, {"rec-1", "rec-2", "rec-3", "rec-4"}},
      {"the last two", {"--last", "2"}, {"rec-3", "rec-4"}},
      {"the last one", {"--last", "1"}, {"rec-4"}},
      {"more than stored",
       {"--last", "9"},
       {"rec-1", "rec-2", "rec-3", "rec-4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Watch(c.args), c.want);
  }
  RunResult both = Run("telegram-watch", {"--new", "--last", "2"});
  EXPECT_NE(both.status, 0);
  EXPECT_NE(both.err.find("excludes"), std::string::npos) << both.err;
}

// --new shows nothing of what the stream held when it started, then what
// is published after; --last N --follow shows the last N and follows.
TEST_F(NatsToolsTest, WatchFollowsNewRecordsOnly) {
  Publish({"old-1", "old-2"});
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string publish;
    std::string want;
  };
  // The order matters: the second case expects "new-1", the record the first one published, as the
  // last in the stream.
  const std::vector<Case> cases = {
      {"new only", {"--new"}, "new-1", "new-1\n"},
      {"last one, then new ones",
       {"--last", "1", "--follow"},
       "new-2",
       "new-1\nnew-2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {Tool("telegram-watch"), "--stream",
                                     stream_, "-t", subject_};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Running watch = Start(argv);
    const auto deadline = std::chrono::steady_clock::now() + seconds(20);
    // A record published before the watcher is ready could count as old and be left out under
    // --new, so wait for its notice on standard error. Both loops share one deadline of 20
    // seconds.
    while (testsupport::ReadFile(watch.err).find("following") ==
               std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Publish({c.publish});
    while (testsupport::ReadFile(watch.out) != c.want &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(watch.pid, SIGTERM);
    RunResult r = Wait(watch);
    // Compares the whole output once more after the end, so a record printed late or twice, or an
    // old one, fails the test.
    EXPECT_EQ(r.out, c.want) << r.err;
  }
}

TEST_F(NatsToolsTest, VersionAndHelp) {
  const std::regex first_line(
      "(telegram-[a-z]+) [0-9]+\\.[0-9]+\\.[0-9]+\n"
      "revision: [^\n]+\nlibnats: [0-9.]+\n"
      "libpq: [0-9]+\\.[0-9]+\n");
  for (const char* tool :
       {"telegram-parse", "telegram-publish", "telegram-watch"}) {
    SCOPED_TRACE(tool);
    RunResult v = Run(tool, {"--version"});
    EXPECT_EQ(v.status, 0) << v.err;
    std::smatch m;
    // Must match the whole output, not a part of it. ASSERT, because the group read below exists
    // only after a match.
    ASSERT_TRUE(std::regex_match(v.out, m, first_line)) << v.out;
    EXPECT_EQ(m[1], tool);
    RunResult h = Run(tool, {"--help"});
    EXPECT_EQ(h.status, 0) << h.err;
    EXPECT_NE(h.out.find("--version"), std::string::npos);
    // The cut is at a line that is exactly the end signal.
    EXPECT_EQ(h.out.find("holds \"NNNN\""), std::string::npos) << h.out;
  }
  RunResult watch = Run("telegram-watch", {"--help"});
  for (const char* word : {"--new", "--last"}) {
    EXPECT_NE(watch.out.find(word), std::string::npos) << word;
  }
}

}  // namespace
