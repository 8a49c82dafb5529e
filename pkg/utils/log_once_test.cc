// The process-wide logger: one binary of its own, because the set-up
// happens once per process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "pkg/utils/log.h"
#include "pkg/utils/test_files.h"

namespace utils {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Matches do not overlap, since the search resumes behind the last hit: "aa" is found twice in
// "aaaa". The part must not be empty, or the position would stop advancing.
int CountOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t pos = text.find(part); pos != std::string::npos;
       pos = text.find(part, pos + part.size())) {
    ++n;
  }
  return n;
}

TEST(GetDiagnosticLoggerTest, FirstCallsThatMeetSetUpOnce) {
  TempDir dir;
  testing::ScopedChdir cd(dir.path());
  ::setenv("TELE_MODE", "test", 1);
  const std::string out_path = dir / "stdout.txt";
  const std::string err_path = dir / "stderr.txt";
  const int out = ::open(out_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  const int err = ::open(err_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(out, 0);
  ASSERT_GE(err, 0);
  // Keeps the real standard error so that it is back in place before the checks below, whose
  // failure messages would otherwise land in the captured file.
  const int saved_stderr = ::dup(2);
  ASSERT_EQ(::dup2(err, 2), 2);
  SetDiagnosticStdoutFd(out);
  // Nothing happens before the first call: no configuration is looked for.
  EXPECT_EQ(ReadFile(out_path), "");

  constexpr int kThreads = 8;
  // Holds the threads back until all eight have arrived, so that their first calls overlap as
  // closely as possible.
  std::latch start(kThreads);
  std::vector<DiagnosticLogger*> got(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> line{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = &GetDiagnosticLogger();
      // Must stay directly above the Warn call it names. The threads store the same value, and the
      // atomic keeps those stores free of a data race.
      line = __LINE__ + 1;
      got[i]->Warn("from a thread");
    });
  }
  for (auto& t : threads) t.join();

  // Later changes to the file and the mode are not seen.
  WriteFile(dir / "configs/logger.test.json",
            R"({"loggerSettings":{"encoderConfig":{"messageKey":"m"}}})");
  ::setenv("TELE_MODE", "dev", 1);
  GetDiagnosticLogger().Warn("later");

  ::dup2(saved_stderr, 2);
  ::close(saved_stderr);
  ::close(out);
  ::close(err);

  for (int i = 1; i < kThreads; ++i) EXPECT_EQ(got[i], got[0]);
  // A single line for eight first calls shows that the configuration was looked for once.
  EXPECT_EQ(ReadFile(out_path),
            "Error loading config: error opening file: open "
            "./configs/logger.test.json: no such file or directory\n");
  const std::string errors = ReadFile(err_path);
  EXPECT_EQ(CountOf(errors, "\tWARN\tutils/log_once_test.cc:" +
                                std::to_string(line) + "\tfrom a thread\n"),
            kThreads)
      << errors;
  // The extra entry is "later": it still reaches standard error in the fallback form although a
  // valid configuration exists by then.
  EXPECT_EQ(CountOf(errors, "\tWARN\t"), kThreads + 1);
}

}  // namespace
}  // namespace utils
