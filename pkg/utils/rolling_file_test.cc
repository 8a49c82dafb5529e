/*
 * Drives RollingFile against real files and checks the names, contents and permission bits it
 * leaves on disk. Time comes from a clock moved by hand, so the timestamp in a rotated file's name
 * is known in advance. The tests that write pass a limit in bytes next to the config, which lets a
 * few short entries force a rotation. Where files should be removed or compressed, the test calls
 * WaitForCleanup after its last write and before it lists the directory.
 */
#include "pkg/utils/rolling_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/utils/test_files.h"

namespace utils {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// 2024-08-14T06:29:24.123Z
constexpr int64_t kSeconds = 1723616964;
// A whole number of milliseconds, so FakeClock, which counts in milliseconds, starts at exactly
// this instant.
constexpr int32_t kNanos = 123000000;

// A clock that tests move by hand.
struct FakeClock {
  // Shared with the functions that clock() returns, so Advance reaches a RollingFile already built
  // with one. Atomic because the concurrent test advances it from four threads.
  std::shared_ptr<std::atomic<int64_t>> millis =
      std::make_shared<std::atomic<int64_t>>(kSeconds * 1000 +
                                             kNanos / 1000000);
  // Splits the count into seconds and nanoseconds: 1723616964123 gives 1723616964 and 123 *
  // 1000000 = 123000000. The remainder is at most 999, so the product fits an int32_t.
  RollingFile::Clock clock() const {
    auto m = millis;
    return [m] {
      const int64_t v = m->load();
      return core::Instant(v / 1000, static_cast<int32_t>(v % 1000) * 1000000,
                           0);
    };
  }
  void Advance(int64_t ms) { *millis += ms; }
};

// Sorted because directory_iterator promises no order, and the tests compare whole lists.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A read error ends the loop just as the end of the file does, so damaged data shows up as content
// that differs from what the caller expects.
std::string Gunzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (gz == nullptr) return "<cannot open>";
  std::string out;
  char buf[4096];
  int n = 0;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, n);
  gzclose(gz);
  return out;
}

// The time goes before the last extension, and only a dot in the final path component starts one.
// The instant carries 123999999 ns to show that the name cuts to .123 and doesn't round to .124.
// Its offset of 7200 s would turn 06-29-24 into 08-29-24 if local time were used.
TEST(RollingFileTest, BackupNames) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"bare name", "app.log", "app-2024-08-14T06-29-24.123.log"},
      {"in a directory", "/var/log/app.log",
       "/var/log/app-2024-08-14T06-29-24.123.log"},
      {"no extension", "logs/app", "logs/app-2024-08-14T06-29-24.123"},
      {"dot in the directory only", "logs.d/app",
       "logs.d/app-2024-08-14T06-29-24.123"},
      {"last extension only", "a.tar.gz", "a.tar-2024-08-14T06-29-24.123.gz"},
      {"in the working directory", "./app.log",
       "app-2024-08-14T06-29-24.123.log"},
      {"at the root", "/app.log", "/app-2024-08-14T06-29-24.123.log"},
  };
  // Read in UTC whatever the instant's own offset.
  const core::Instant t(kSeconds, kNanos + 999999, 7200);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RollingFile::BackupName(c.input, t), c.want);
  }
}

// Zero selects the default of 100 MiB, 100 * 1048576 = 104857600, both in the static function and
// through a config.
TEST(RollingFileTest, SizeLimitInMebibytes) {
  EXPECT_EQ(RollingFile::MaxBytes(0), 104857600);
  EXPECT_EQ(RollingFile::MaxBytes(3), 3 * 1048576);
  EXPECT_EQ(RollingFile(RollingFileConfig{"x.log", 0, 0, 0, false}).max_bytes(),
            104857600);
}

TEST(RollingFileTest, RotatesBeforeExceedingTheLimit) {
  TempDir dir;
  FakeClock clock;
  const std::string file = dir / "logs/sub/app.log";
  // The limit of 10 bytes takes the place of the config's 1 MiB. The last three config fields are
  // the backup count, the age in days and whether to compress; zeros and false turn these off.
  RollingFile rf(RollingFileConfig{file, 1, 0, 0, false}, 10, clock.clock());

  // The first write also has to create both missing directory levels. It brings the file to 6
  // bytes.
  ASSERT_TRUE(rf.Write("12345\n"));
  EXPECT_EQ(testing::Mode(dir / "logs"), 0755u);
  EXPECT_EQ(testing::Mode(dir / "logs/sub"), 0755u);
  EXPECT_EQ(testing::Mode(file), 0600u);
  ASSERT_TRUE(rf.Write("678\n"));  // exactly 10 bytes: no rotation
  EXPECT_EQ(ReadFile(file), "12345\n678\n");

  // A mode other than the initial 0600, so that the check after the rotation can tell a copied
  // mode from a default one.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  // 10 bytes are there and 4 more would make 14, so the old file is renamed before this entry is
  // written.
  ASSERT_TRUE(rf.Write("abc\n"));
  EXPECT_EQ(
      Names(dir / "logs/sub"),
      (std::vector<std::string>{"app-2024-08-14T06-29-24.123.log", "app.log"}));
  EXPECT_EQ(ReadFile(dir / "logs/sub/app-2024-08-14T06-29-24.123.log"),
            "12345\n678\n");
  EXPECT_EQ(ReadFile(file), "abc\n");
  // The new file takes the permissions of the rotated one.
  EXPECT_EQ(testing::Mode(file), 0640u);
}

// Each block destroys its RollingFile before the file is read, and the second object has to learn
// the current size from disk rather than from earlier writes.
TEST(RollingFileTest, AppendsToAnExistingFileAndRotatesAFullOne) {
  TempDir dir;
  FakeClock clock;
  WriteFile(dir / "a.log", "old\n");
  {
    RollingFile rf(RollingFileConfig{dir / "a.log", 1, 0, 0, false}, 10,
                   clock.clock());
    // 4 bytes on disk plus 4 new ones make 8, within the limit of 10, so the old content stays.
    ASSERT_TRUE(rf.Write("new\n"));
  }
  EXPECT_EQ(ReadFile(dir / "a.log"), "old\nnew\n");
  {
    // 8 bytes on disk, 4 more would exceed the limit of 10.
    RollingFile rf(RollingFileConfig{dir / "a.log", 1, 0, 0, false}, 10,
                   clock.clock());
    ASSERT_TRUE(rf.Write("xyz\n"));
  }
  EXPECT_EQ(ReadFile(dir / "a.log"), "xyz\n");
  EXPECT_EQ(ReadFile(dir / "a-2024-08-14T06-29-24.123.log"), "old\nnew\n");
}

TEST(RollingFileTest, Failures) {
  TempDir dir;
  FakeClock clock;
  // A regular file where the second case needs a directory, which makes mkdir fail for any user.
  WriteFile(dir / "blocker", "");
  struct Case {
    std::string name;
    std::string file;
    std::string entry;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"entry longer than the limit", dir / "a.log", "12345678901",
       "write length 11 exceeds maximum file size 10"},
      {"directory cannot be made", dir / "blocker/sub/a.log", "1\n",
       "can't make directories for new logfile: mkdir " + (dir / "blocker") +
           ": not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, so no state from an earlier failure can affect the message.
    RollingFile rf(RollingFileConfig{c.file, 1, 0, 0, false}, 10,
                   clock.clock());
    core::Status s = rf.Write(c.entry);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.want);
  }
  // A failed entry is lost; the next one is written.
  RollingFile rf(RollingFileConfig{dir / "b.log", 1, 0, 0, false}, 10,
                 clock.clock());
  EXPECT_FALSE(rf.Write("12345678901"));
  EXPECT_TRUE(rf.Write("ok\n"));
  EXPECT_EQ(ReadFile(dir / "b.log"), "ok\n");
}

// The limit equals the entry size, so each write after the first rotates. With the clock still, a
// taken name is avoided by adding a millisecond: the first backup gets .123, the second .124, and
// the third skips .125 and gets .126.
TEST(RollingFileTest, RotationsInTheSameMillisecondLoseNothing) {
  TempDir dir;
  FakeClock clock;  // never advances
  // Only the name matters here. A compressed backup must count as taken too, or a plain .125 file
  // would later be compressed onto it.
  WriteFile(dir / "a-2024-08-14T06-29-24.125.log.gz", "compressed earlier");
  RollingFile rf(RollingFileConfig{dir / "a.log", 1, 0, 0, false}, 4,
                 clock.clock());
  for (const char* e : {"aaa\n", "bbb\n", "ccc\n", "ddd\n"}) {
    ASSERT_TRUE(rf.Write(e));
  }
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{
                                   "a-2024-08-14T06-29-24.123.log",
                                   "a-2024-08-14T06-29-24.124.log",
                                   "a-2024-08-14T06-29-24.125.log.gz",
                                   "a-2024-08-14T06-29-24.126.log", "a.log"}));
  EXPECT_EQ(ReadFile(dir / "a-2024-08-14T06-29-24.123.log"), "aaa\n");
  EXPECT_EQ(ReadFile(dir / "a-2024-08-14T06-29-24.124.log"), "bbb\n");
  EXPECT_EQ(ReadFile(dir / "a-2024-08-14T06-29-24.126.log"), "ccc\n");
  EXPECT_EQ(ReadFile(dir / "a.log"), "ddd\n");
}

TEST(RollingFileTest, CleanUpByCountAndAge) {
  // Rotated files that exist before the first write, newest first.
  const std::vector<std::string> backups = {
      "a-2024-08-14T06-00-00.000.log",     // 29 minutes old
      "a-2024-08-13T06-00-00.000.log.gz",  // a day old
      "a-2024-08-12T06-00-00.000.log",     // two days old, and its
      "a-2024-08-12T06-00-00.000.log.gz",  //   compressed form
      "a-2024-08-01T06-00-00.000.log",     // two weeks old
  };
  // Files that are not rotated files of a.log.
  const std::vector<std::string> others = {"a.log.old",
                                           "b-2024-08-01T06-00-00.000.log",
                                           "a-2024-02-30T06-00-00.000.log",
                                           "a-2024-08-01T06-00-00.log",
                                           "a-2024-08-01T06-00-00.000.txt",
                                           "a-2023-02-29T06-00-00.000.log",
                                           "a-2024-00-10T06-00-00.000.log",
                                           "a-2024-08-14T24-00-00.000.log"};
  // Zero in either limit means that limit is off.
  struct Case {
    std::string name;
    int64_t max_backups;
    int64_t max_age_days;
    std::vector<std::string> want;  // rotated files left
  };
  // The clock reads 2024-08-14 06:29:24, so the two-day cutoff is 08-12 06:29:24 and the pair from
  // 06:00 that day is just too old. With three allowed, the pair fills the third place and both
  // its files stay. When both limits are set a file must satisfy both: the day-old backup is young
  // enough but is second in a count of one.
  const std::vector<Case> cases = {
      {"nothing configured keeps all", 0, 0, backups},
      {"newest two, a file and its .gz counting as one",
       2,
       0,
       {backups[0], backups[1]}},
      {"three", 3, 0, {backups[0], backups[1], backups[2], backups[3]}},
      {"more allowed than there are", 10, 0, backups},
      {"younger than two days", 0, 2, {backups[0], backups[1]}},
      {"younger than ten days",
       0,
       10,
       {backups[0], backups[1], backups[2], backups[3]}},
      {"count and age", 1, 10, {backups[0]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeClock clock;
    // All files are created now, so their modification times say nothing about age; the expected
    // results depend on the timestamps in the names.
    for (const auto& n : backups) WriteFile(dir / n, n);
    // These must survive every case. Some have another base name or extension or lack the
    // milliseconds; others carry impossible times such as 30 February, 29 February 2023, month 00
    // or hour 24.
    for (const auto& n : others) WriteFile(dir / n, n);
    RollingFile rf(RollingFileConfig{dir / "a.log", 1, c.max_backups,
                                     c.max_age_days, false},
                   1000, clock.clock());
    // Two bytes against a limit of 1000, so nothing rotates: the first write alone must start the
    // cleanup, and no new backup joins the count.
    ASSERT_TRUE(rf.Write("x\n"));
    rf.WaitForCleanup();
    std::vector<std::string> want = c.want;
    want.insert(want.end(), others.begin(), others.end());
    want.push_back("a.log");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Names(dir.path()), want);
  }
}

TEST(RollingFileTest, CompressedRotationGunzipsToWhatWasWritten) {
  TempDir dir;
  FakeClock clock;
  const std::string file = dir / "a.log";
  RollingFile rf(RollingFileConfig{file, 1, 0, 0, true}, 64000, clock.clock());
  // Compressible and incompressible bytes, NUL and high bytes included.
  std::string first;
  // A fixed seed gives the same bytes on each run. The unsigned arithmetic wraps by definition,
  // and the top byte is used because the low bits of such a generator repeat quickly.
  uint32_t x = 12345;
  while (first.size() < 60000) {
    x = x * 1103515245 + 12345;
    first += static_cast<char>(x >> 24);
    // Adds 51 bytes at each multiple of 100, leaving 49 generated bytes before the next one. The
    // loop ends at 60000 + 51 = 60051 bytes, which fits the limit of 64000, while 5000 more do
    // not.
    if (first.size() % 100 == 0) first += std::string(50, 'z') + '\n';
  }
  ASSERT_TRUE(rf.Write(first));
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_TRUE(rf.Write(std::string(5000, 'b')));  // rotates
  rf.WaitForCleanup();
  const std::string gz = dir / "a-2024-08-14T06-29-24.123.log.gz";
  EXPECT_EQ(
      Names(dir.path()),
      (std::vector<std::string>{"a-2024-08-14T06-29-24.123.log.gz", "a.log"}));
  // Compared inside EXPECT_TRUE so that a failure doesn't print 60 KB of binary data twice.
  EXPECT_TRUE(Gunzip(gz) == first) << "the gunzipped file differs";
  EXPECT_EQ(testing::Mode(gz), 0640u);
  EXPECT_EQ(ReadFile(file), std::string(5000, 'b'));
}

TEST(RollingFileTest, ConcurrentWritesWithRotationLoseNothing) {
  TempDir dir;
  FakeClock clock;
  // Entries are 10 to 12 bytes long, so a file holds fewer than twenty and the 800 entries cause
  // many rotations while the threads compete.
  RollingFile rf(RollingFileConfig{dir / "a.log", 1, 0, 0, false}, 200,
                 clock.clock());
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it; the rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        clock.Advance(1);
        const std::string e =
            "entry " + std::to_string(t) + "-" + std::to_string(i) + "\n";
        EXPECT_TRUE(rf.Write(e));
      }
    });
  }
  for (auto& th : threads) th.join();
  // A multiset keeps repeats, so an entry written twice isn't hidden.
  std::multiset<std::string> lines;
  for (const auto& n : Names(dir.path())) {
    const std::string content = ReadFile(dir / n);
    EXPECT_LE(content.size(), 200u) << n;
    // Moves past each newline found, so it ends at the content's size only if the last byte is a
    // newline.
    std::size_t start = 0;
    for (std::size_t nl; (nl = content.find('\n', start)) != std::string::npos;
         start = nl + 1) {
      lines.insert(content.substr(start, nl - start));
    }
    EXPECT_EQ(start, content.size()) << n << " ends inside an entry";
  }
  // The right total, together with a count of one for each expected entry, rules out lost, doubled
  // and garbled lines.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      EXPECT_EQ(
          lines.count("entry " + std::to_string(t) + "-" + std::to_string(i)),
          1u);
    }
  }
}

}  // namespace
}  // namespace utils
