/*
 * Runs loggers built for a given mode against real files and compares what they wrote. The logger
 * tests follow one pattern: lay out configuration files, if any, in a temporary directory, point
 * the two outputs at files there, change into the directory because configuration paths are
 * relative, then build, log and read back. Where the caller's line is checked exactly, the number
 * is filled into the expected text at run time. The last test checks how TELE_MODE becomes a mode
 * and a configuration path. Working directory and environment belong to the whole process, so
 * these tests must not run in parallel threads.
 */
#include "pkg/utils/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/utils/log_internal.h"
#include "pkg/utils/test_files.h"

namespace utils {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Configurations that tell by their message key which file was read.
std::string Config(std::string_view msg_key, std::string_view extra = "") {
  // The extra text goes in after loggerSettings is closed and before the outermost brace, so it
  // has to begin with a comma and add a sibling member, as the rolling file settings do.
  return R"({"loggerSettings":{"level":"warn","encoderConfig":{"messageKey":")" +
         std::string(msg_key) +
         R"(","levelKey":"level","levelEncoder":"lowercase",)"
         R"("callerKey":"caller"}})" +
         std::string(extra) + "}";
}

std::string ReplaceAll(std::string s, std::string_view from,
                       std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains the pattern is not
  // replaced again. An empty pattern would match at every step and is not allowed.
  for (std::size_t pos = s.find(from); pos != std::string::npos;
       pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// Standard output and standard error of a logger under test, as files.
class Outputs {
 public:
  // Writing goes through the descriptors and reading through the paths, so a test can look at the
  // output while the logger is still alive. The object owns both descriptors and has to outlive
  // the logger that uses them.
  explicit Outputs(const TempDir& dir)
      : out_path_(dir / "stdout.txt"), err_path_(dir / "stderr.txt") {
    out_ = ::open(out_path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    err_ = ::open(err_path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  }
  ~Outputs() {
    ::close(out_);
    ::close(err_);
  }
  BuildOptions options() const { return {out_, err_}; }
  std::string out() const { return ReadFile(out_path_); }
  std::string err() const { return ReadFile(err_path_); }

 private:
  std::string out_path_, err_path_;
  int out_ = -1, err_ = -1;
};

// The fallback form: local ISO 8601 time, WARN, the short caller and the
// message, then at least one line of stack trace.
constexpr char kFallbackWarning[] =
    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4})\tWARN\t)"
    R"(utils/log_test\.cc:{line}\tw1\n([^\n]+\n)+)";

TEST(BuildDiagnosticLoggerTest, ModesAndTheirFiles) {
  struct Case {
    std::string name;
    std::string mode;
    // Relative path and content of the files to create before the logger is built.
    std::vector<std::pair<std::string, std::string>> files;
    std::string want_stdout;        // {line}: the line of the Warn call
    // An empty expression matches only empty output, so the cases without a fallback also assert
    // that nothing went to standard error.
    std::string want_stderr_regex;  // whole standard error
    std::string want_file;          // path of a log file, when expected
    std::string want_file_content;
  };
  const std::string dev = Config("dev_msg");
  const std::string test = Config("test_msg");
  const std::string prod =
      Config("prod_msg", R"(,"rollingFileSettings":{"filename":"out/d.log"})");
  // With all three files present, the mode alone decides which one is read, and a wrong choice
  // shows up as another message key instead of a missing file.
  const std::vector<std::pair<std::string, std::string>> all = {
      {"configs/logger.dev.json", dev},
      {"configs/logger.test.json", test},
      {".configs/logger.json", prod}};
  const std::string caller = R"("caller":"utils/log_test.cc:{line}")";
  // The configurations name no time key, so the expected JSON lines are fixed except for the
  // caller's line. Modes are compared by exact case: "PROD" and "staging" both end up with the dev
  // file, and only "prod" writes to a rolling file.
  const std::vector<Case> cases = {
      {"test", "test", all,
       R"({"level":"warn",)" + caller +
           R"(,"test_msg":"w1"})"
           "\n",
       "", "", ""},
      {"dev", "dev", all,
       R"({"level":"warn",)" + caller +
           R"(,"dev_msg":"w1"})"
           "\n",
       "", "", ""},
      {"capitals are not the production mode", "PROD", all,
       R"({"level":"warn",)" + caller +
           R"(,"dev_msg":"w1"})"
           "\n",
       "", "", ""},
      {"any other mode is dev", "staging", all,
       R"({"level":"warn",)" + caller +
           R"(,"dev_msg":"w1"})"
           "\n",
       "", "", ""},
      {"prod writes to the rolling file", "prod", all, "", "", "out/d.log",
       R"({"level":"warn",)" + caller +
           R"(,"prod_msg":"w1"})"
           "\n"},
      {"prod does not read ./configs/logger.json",
       "prod",
       {{"configs/logger.json", prod}},
       "Error loading config: error opening file: open .configs/logger.json: "
       "no such file or directory\n",
       kFallbackWarning,
       "",
       ""},
      {"missing file",
       "test",
       {{"configs/logger.dev.json", dev}},
       "Error loading config: error opening file: open "
       "./configs/logger.test.json: no such file or directory\n",
       kFallbackWarning,
       "",
       ""},
      {"invalid JSON",
       "dev",
       {{"configs/logger.dev.json", "{\"loggerSett"}},
       "Error loading config: error decoding config: parse error at line 1, "
       "column 13: syntax error while parsing object key - invalid string: "
       "missing closing quote; last read: '\"loggerSett'; expected string "
       "literal\n",
       kFallbackWarning,
       "",
       ""},
      {"invalid level",
       "dev",
       {{"configs/logger.dev.json", R"({"loggerSettings":{"level":"loud"}})"}},
       "Error loading config: error decoding config: unrecognized level: "
       "\"loud\"\n",
       kFallbackWarning,
       "",
       ""},
      {"level error silences the log",
       "dev",
       {{"configs/logger.dev.json",
         R"({"loggerSettings":{"level":"error","encoderConfig":{"messageKey":"m"}}})"}},
       "",
       "",
       "",
       ""},
      {"no level member means info",
       "dev",
       {{"configs/logger.dev.json",
         R"({"loggerSettings":{"encoderConfig":{"messageKey":"m"}}})"}},
       R"({"m":"w1"})"
       "\n",
       "",
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [path, content] : c.files) WriteFile(dir / path, content);
    // Declared before the logger so that destruction, which runs in reverse order, ends the logger
    // before its descriptors are closed.
    Outputs outputs(dir);
    testing::ScopedChdir cd(dir.path());
    std::unique_ptr<DiagnosticLogger> logger =
        BuildDiagnosticLogger(c.mode, outputs.options());
    // The number has to be that of the Warn call, because the logger reports its caller. Keep the
    // two lines adjacent.
    const int line = __LINE__ + 1;
    logger->Warn("w1");
    logger->Debug("below the level of every configuration here");
    const std::string l = std::to_string(line);
    EXPECT_EQ(outputs.out(), ReplaceAll(c.want_stdout, "{line}", l));
    const std::string err = outputs.err();
    // The line number is filled in before the expression is compiled, since "{line}" would be read
    // as a malformed repeat count. The match covers the whole output, not a part of it.
    EXPECT_TRUE(std::regex_match(
        err, std::regex(ReplaceAll(c.want_stderr_regex, "{line}", l))))
        << err;
    if (!c.want_file.empty()) {
      EXPECT_EQ(ReadFile(dir / c.want_file),
                ReplaceAll(c.want_file_content, "{line}", l));
      EXPECT_EQ(testing::Mode(dir / c.want_file), 0600u);
    }
  }
}

// The directory holds no configuration, which forces the fallback. The expression allows exactly
// two lines, so a stack trace after the debug or info entry would make the match fail.
TEST(BuildDiagnosticLoggerTest, FallbackWritesEveryLevelStackFromWarn) {
  TempDir dir;
  Outputs outputs(dir);
  testing::ScopedChdir cd(dir.path());
  std::unique_ptr<DiagnosticLogger> logger =
      BuildDiagnosticLogger("dev", outputs.options());
  logger->Debug("d1");
  logger->Info("i1");
  const std::string err = outputs.err();
  EXPECT_TRUE(std::regex_match(
      err, std::regex(R"([^\t]+\tDEBUG\tutils/log_test\.cc:\d+\td1\n)"
                      R"([^\t]+\tINFO\tutils/log_test\.cc:\d+\ti1\n)")))
      << err;
}

TEST(BuildDiagnosticLoggerTest, ProdWithoutFileSettingsUsesTheTempDirectory) {
  TempDir dir;
  WriteFile(dir / ".configs/logger.json",
            R"({"loggerSettings":{"encoderConfig":{"messageKey":"m"}}})");
  Outputs outputs(dir);
  testing::ScopedChdir cd(dir.path());
  const char* old = std::getenv("TMPDIR");
  // Copied because the setenv call below may invalidate the string getenv returned. After that
  // call the old pointer serves only as a sign of whether the variable was set.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  std::filesystem::create_directory(dir / "tmp");
  // The temporary logger is built, used and destroyed within this statement, while TMPDIR still
  // points into the test directory.
  BuildDiagnosticLogger("prod", outputs.options())->Warn("w1");
  if (old != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_EQ(
      ReadFile(dir / ("tmp/" + std::string(program_invocation_short_name) +
                      "-diagnostic.log")),
      "{\"m\":\"w1\"}\n");
  EXPECT_EQ(outputs.out(), "");
}

// The log's directory name is taken by a plain file, so opening fails with "not a directory". A
// failed write leaves no file open, and the next entry therefore starts again from the opening
// step.
TEST(BuildDiagnosticLoggerTest, WriteErrorsAreReportedAndLaterEntriesTried) {
  TempDir dir;
  WriteFile(dir / ".configs/logger.json",
            R"({"loggerSettings":{"encoderConfig":{"messageKey":"m"}},)"
            R"("rollingFileSettings":{"filename":"blocker/d.log"}})");
  WriteFile(dir / "blocker", "a file where the directory should be");
  Outputs outputs(dir);
  testing::ScopedChdir cd(dir.path());
  std::unique_ptr<DiagnosticLogger> logger =
      BuildDiagnosticLogger("prod", outputs.options());
  logger->Warn("lost");
  logger->Warn("lost too");
  const std::string report =
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d) write error: )"
      R"(can't make directories for new logfile: mkdir blocker: not a )"
      R"(directory\n)";
  const std::string err = outputs.err();
  // Two reports in a row and nothing else: one for each lost entry, with neither suppressed.
  EXPECT_TRUE(std::regex_match(err, std::regex(report + report))) << err;
  // Once the way is clear, entries are written again.
  std::filesystem::remove(dir / "blocker");
  // The same logger recovers without being rebuilt: this entry creates the directory and the file,
  // and the two lost ones do not reappear.
  logger->Warn("kept");
  EXPECT_EQ(ReadFile(dir / "blocker/d.log"), "{\"m\":\"kept\"}\n");
}

// Four threads write 250 entries each through one logger. An entry torn or mixed with another
// would break the line expression, and a lost one would lower the count of distinct messages below
// 1000.
TEST(BuildDiagnosticLoggerTest, EntriesOfConcurrentCallersStayWhole) {
  TempDir dir;
  WriteFile(dir / "configs/logger.test.json",
            R"({"loggerSettings":{"level":"warn","encoderConfig":{)"
            R"("messageKey":"msg","timeKey":"t","timeEncoder":"iso8601"}}})");
  Outputs outputs(dir);
  testing::ScopedChdir cd(dir.path());
  std::unique_ptr<DiagnosticLogger> logger =
      BuildDiagnosticLogger("test", outputs.options());
  constexpr int kThreads = 4;
  constexpr int kPerThread = 250;
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Thread and index make the message unique, as in "2-17" followed by 300 times x. The x
        // also ends the digits, so the captured id is unambiguous.
        logger->Warn(std::to_string(t) + "-" + std::to_string(i) + payload);
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::string out = outputs.out();
  const std::regex entry(R"(\{"t":"[^"]+","msg":"(\d+-\d+)x{300}"\})");
  std::set<std::string> seen;
  std::size_t start = 0;
  for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    std::smatch m;
    const std::string line = out.substr(start, nl - start);
    ASSERT_TRUE(std::regex_match(line, m, entry)) << line;
    seen.insert(m[1]);
  }
  // The loop leaves the start behind the last newline, so equality means that no unfinished line
  // trails the output.
  EXPECT_EQ(start, out.size());
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(DiagnosticModeTest, ModeAndConfigurationFile) {
  struct Case {
    std::string name;
    // A pointer, because an unset variable and an empty one are separate cases, though both give
    // "dev".
    const char* input;  // TELE_MODE, or null for unset
    std::string want_mode;
    std::string want_path;
  };
  const std::vector<Case> cases = {
      {"unset", nullptr, "dev", "./configs/logger.dev.json"},
      {"empty", "", "dev", "./configs/logger.dev.json"},
      {"prod", "prod", "prod", ".configs/logger.json"},
      {"test", "test", "test", "./configs/logger.test.json"},
      {"dev", "dev", "dev", "./configs/logger.dev.json"},
      {"capitals", "PROD", "PROD", "./configs/logger.dev.json"},
      {"other", "Test", "Test", "./configs/logger.dev.json"},
  };
  const char* old = std::getenv("TELE_MODE");
  // Saved as a copy, since the loop below changes the variable and the old pointer may not survive
  // that.
  const std::string saved = old != nullptr ? old : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.input == nullptr) {
      ::unsetenv("TELE_MODE");
    } else {
      ::setenv("TELE_MODE", c.input, 1);
    }
    EXPECT_EQ(DiagnosticMode(), c.want_mode);
    // The mode keeps an unknown value as it is, while the path falls back: "Test" stays "Test" but
    // reads ./configs/logger.dev.json.
    EXPECT_EQ(ConfigPathOfMode(DiagnosticMode()), c.want_path);
  }
  if (old != nullptr) {
    ::setenv("TELE_MODE", saved.c_str(), 1);
  } else {
    ::unsetenv("TELE_MODE");
  }
}

}  // namespace
}  // namespace utils
