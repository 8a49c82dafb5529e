/*
 * Checks the logger's output from the text of one entry up to many threads writing at once. Most
 * tests hand the logger a writer that stores entries in memory, and replace its clocks through
 * hooks where the result depends on time. The tests of ProvideLogger and of concurrent writing use
 * the default writer instead and read back what reached standard error. Time zone and standard
 * error belong to the whole process, so the helpers that change them restore them on destruction.
 */
#include "internal/infra/log/logger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace logging {

// Outside the anonymous namespace, so that its name is exported and shows in
// stack traces.
[[gnu::noinline]] void LogErrorFromHere(Logger& logger) {
  // The stack trace test looks for this function's name in the first frame, so the call has to be
  // made directly from here.
  logger.Error("Failed to fetch messages",
               {Field::String("stream", "TELEGRAM")});
  asm volatile("");  // keeps the call from becoming a tail call
}
[[gnu::noinline]] void LogWarnFromHere(Logger& logger) {
  logger.Warn("NATS disconnected", {Field::String("stream", "TELEGRAM")});
  asm volatile("");
}

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// 2023-11-14T22:13:20.123456789Z
const std::chrono::system_clock::time_point kWall{
    std::chrono::duration_cast<std::chrono::system_clock::duration>(
        nanoseconds(1700000000123456789))};

// A final newline adds no empty line: "a\nb\n" gives two lines, "a" and "b".
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Collects the entries a logger writes.
struct Sink {
  // One element for each call of the writer, so the size counts entries even when an entry spans
  // several lines.
  std::vector<std::string> entries;
  // The writer keeps a pointer to this Sink, so the Sink must be declared before the logger that
  // uses it and must not be moved. The view is copied into a string, and nothing locks the vector,
  // so one thread at a time may log to it.
  Writer writer() {
    return [this](std::string_view e) { entries.emplace_back(e); };
  }
};

// The caller as an entry shows it: the last directory and the file name, then the line. The path
// is fixed here, so only the line number is taken from `loc`.
std::string Caller(const core::SourceLocation& loc) {
  return "log/logger_test.cc:" + std::to_string(loc.line());
}

// A null `writer` leaves the option empty, which sends the entries to standard error; the
// concurrency test relies on that.
LoggerOptions Options(bool console, Writer writer, Level level = Level::kInfo) {
  LoggerOptions o;
  o.console = console;
  o.level = level;
  o.writer = std::move(writer);
  return o;
}

// Replaces only the wall clock, which supplies the printed time; sampling runs on the separate
// monotonic clock.
LoggerHooks FixedWallClock() {
  LoggerHooks h;
  h.wall_clock = [] { return kWall; };
  return h;
}

// Sets TZ for one test and restores it.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // Copied into a string at once, because the setenv below may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    // A variable that was not set before is removed again, since an empty TZ is not the same as
    // none.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which differs from holding an empty string.
  std::optional<std::string> old_;
};

// Sends standard error to a temporary file until Finish().
class StderrCapture {
 public:
  // The process id in the name keeps test processes that run side by side apart. Two captures in
  // one process would share the file, so only one may exist at a time.
  StderrCapture() {
    path_ = (std::filesystem::temp_directory_path() /
             ("logger_test." + std::to_string(::getpid())))
                .string();
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Text buffered before the capture is pushed to the real standard error, so that it does not
    // end up in the file.
    std::fflush(stderr);
    // Keeps a second descriptor for the real standard error, because the dup2 below closes the
    // original one.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { Finish(); }

  // Restores standard error, then reads and deletes the file. The text is kept, so a later call,
  // such as the destructor's, returns it again without touching the descriptors.
  std::string Finish() {
    if (saved_ < 0) return text_;
    // Must come before the dup2, or text still buffered would go to the real standard error and be
    // missing from the result.
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    // Marks the capture as finished; the check at the top depends on it.
    saved_ = -1;
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    text_ = ss.str();
    std::filesystem::remove(path_);
    return text_;
  }

 private:
  std::string path_;
  std::string text_;
  int saved_ = -1;
};

// Compares whole entries byte for byte in both presets, with the wall clock, caller and time zone
// all fixed.
TEST(LoggerTest, LineForms) {
  const core::Error cause(core::Code::kDatabase, "boom");
  // Each Wrap puts its text in front, so the chain reads "processor error: failed to insert
  // message: boom".
  const core::Error chain =
      cause.Wrap("failed to insert message").Wrap("processor error");
  // Taken once and passed to each log call below, so that all cases expect the same caller line.
  const core::SourceLocation here = core::SourceLocation::current();
  const std::string caller = Caller(here);
  struct Case {
    std::string name;
    bool console;
    std::function<void(Logger&)> log;
    std::string want;
  };
  // JSON shows the time as a double in seconds. Near 1.7e9 neighbouring doubles lie about
  // 0.00000024 apart, so .123456789 comes out as .1234567. The console cuts the same time to
  // milliseconds, .123.
  const Case cases[] = {
      {"json, three text fields", false,
       [&](Logger& l) {
         l.Info("Started consuming messages",
                {Field::String("stream", "TELEGRAM"),
                 Field::String("consumer", "telegram-consumer"),
                 Field::String("subject", "telegram.raw.>")},
                here);
       },
       R"({"level":"info","ts":1700000000.1234567,"caller":")" + caller +
           R"(","msg":"Started consuming messages","stream":"TELEGRAM",)"
           R"("consumer":"telegram-consumer","subject":"telegram.raw.>"})"
           "\n"},
      {"json, integer and wrapped error", false,
       [&](Logger& l) {
         l.Warn("Failed to process message",
                {Field::Int("count", -5), Field::Err("error", chain)}, here);
       },
       R"({"level":"warn","ts":1700000000.1234567,"caller":")" + caller +
           R"(","msg":"Failed to process message","count":-5,)"
           R"("error":"processor error: failed to insert message: boom"})"
           "\n"},
      {"json, no fields, escaped message", false,
       [&](Logger& l) { l.Debug("Say \"hi\"\n", {}, here); },
       R"({"level":"debug","ts":1700000000.1234567,"caller":")" + caller +
           R"(","msg":"Say \"hi\"\n"})"
           "\n"},
      {"console, fields", true,
       [&](Logger& l) {
         l.Info("Started consuming messages",
                {Field::String("stream", "TELEGRAM"), Field::Int("count", 5),
                 Field::Err("error", chain)},
                here);
       },
       "2023-11-14T22:13:20.123Z\tINFO\t" + caller +
           "\tStarted consuming messages\t{\"stream\": \"TELEGRAM\", "
           "\"count\": 5, \"error\": \"processor error: failed to insert "
           "message: boom\"}\n"},
      {"console, html characters as they are", true,
       [&](Logger& l) {
         l.Info("Created JetStream", {Field::String("subject", "a<b>&c.>")},
                here);
       },
       "2023-11-14T22:13:20.123Z\tINFO\t" + caller +
           "\tCreated JetStream\t{\"subject\": \"a<b>&c.>\"}\n"},
      {"console, no fields", true,
       [&](Logger& l) { l.Warn("NATS disconnected", {}, here); },
       "2023-11-14T22:13:20.123Z\tWARN\t" + caller + "\tNATS disconnected\n"},
      {"console, debug", true,
       [&](Logger& l) {
         l.Debug("Inserted message", {Field::String("uuid", "u")}, here);
       },
       "2023-11-14T22:13:20.123Z\tDEBUG\t" + caller +
           "\tInserted message\t{\"uuid\": \"u\"}\n"},
  };
  // With a zero offset the console time ends in "Z", as the cases expect.
  ScopedTimeZone utc("UTC0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    // Debug level, since some cases log debug entries that the default info level would drop.
    Logger logger(Options(c.console, sink.writer(), Level::kDebug),
                  FixedWallClock());
    c.log(logger);
    ASSERT_EQ(sink.entries.size(), 1u);
    EXPECT_EQ(sink.entries[0], c.want);
  }
}

TEST(LoggerTest, ConsoleTimeOffsets) {
  struct Case {
    std::string name;
    const char* tz;
    std::string want;
  };
  // POSIX TZ strings count hours west of UTC, so "-7" lies east and prints +0700. From 22:13:20
  // UTC, seven hours more gives 05:13:20 on the next day, and three and a half hours less gives
  // 18:43:20.
  const Case cases[] = {
      {"utc", "UTC0", "2023-11-14T22:13:20.123Z"},
      {"east", "<+07>-7", "2023-11-15T05:13:20.123+0700"},
      {"west, half hour", "<-0330>3:30", "2023-11-14T18:43:20.123-0330"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTimeZone tz(c.tz);
    Sink sink;
    Logger logger(Options(true, sink.writer()), FixedWallClock());
    logger.Info("Tick");
    ASSERT_EQ(sink.entries.size(), 1u);
    EXPECT_THAT(sink.entries[0], StartsWith(c.want + "\tINFO\t"));
  }
}

// Runs without hooks, so both the caller and the time come from the logger's own defaults.
TEST(LoggerTest, CallerIsTheCallSiteAndTimeIsNow) {
  Sink json_sink, console_sink;
  Logger json(Options(false, json_sink.writer()));
  Logger console(Options(true, console_sink.writer()));
  // Holds the number of the line right after it, so the log call must stay directly below; the
  // same goes for `console_line`.
  const int line = __LINE__ + 1;
  json.Info("Tick", {Field::Int("n", 1)});
  const int console_line = __LINE__ + 1;
  console.Info("Tick", {Field::Int("n", 1)});

  ASSERT_EQ(json_sink.entries.size(), 1u);
  auto entry = nlohmann::json::parse(json_sink.entries[0]);
  EXPECT_EQ(entry["caller"], "log/logger_test.cc:" + std::to_string(line));
  ASSERT_TRUE(entry["ts"].is_number_float());
  double now = std::chrono::duration<double>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  // The minute of tolerance allows for a slow run between logging and this reading of the clock.
  EXPECT_NEAR(entry["ts"].get<double>(), now, 60);
  EXPECT_THAT(json_sink.entries[0],
              MatchesRegex(R"(\{"level":"info","ts":[0-9]+\.?[0-9]*,.*)"));

  ASSERT_EQ(console_sink.entries.size(), 1u);
  EXPECT_THAT(
      console_sink.entries[0],
      MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2})"
                   R"(\.[0-9]{3}(Z|[-+][0-9]{4}))"
                   "\tINFO\tlog/logger_test\\.cc:" +
                   std::to_string(console_line) + "\tTick\t\\{\"n\": 1\\}\n"));
}

TEST(LoggerTest, Levels) {
  struct Case {
    std::string name;
    std::string level;
    std::vector<std::string> want;
  };
  // Names match in lower case only; whatever is not one of the four known names falls back to
  // info.
  const Case cases[] = {
      {"debug", "debug", {"debug", "info", "warn", "error"}},
      {"info", "info", {"info", "warn", "error"}},
      {"warn", "warn", {"warn", "error"}},
      {"error", "error", {"error"}},
      {"upper case is info", "WARN", {"info", "warn", "error"}},
      {"unknown is info", "fatal", {"info", "warn", "error"}},
      {"trace is info", "trace", {"info", "warn", "error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    Logger logger(Options(false, sink.writer(), ParseLevel(c.level)));
    logger.Debug("Processing message");
    logger.Info("Processing message");
    logger.Warn("Processing message");
    logger.Error("Processing message");
    std::vector<std::string> got;
    for (const auto& e : sink.entries) {
      got.push_back(nlohmann::json::parse(e)["level"]);
    }
    EXPECT_EQ(got, c.want);
    // All four entries appear only at debug level, so a count of 4 stands for "debug is enabled".
    EXPECT_EQ(logger.Enabled(Level::kDebug), c.want.size() == 4);
    EXPECT_TRUE(logger.Enabled(Level::kError));
  }
}

TEST(LoggerTest, ProvideLoggerChoosesPresetAndLevel) {
  struct Case {
    std::string name;
    std::string format;
    std::string level;
    bool want_console;
    size_t want_lines;  // of one debug, one info and one warn entry
  };
  // Debug writes all three entries, info two and warn one. "WARN" is no known level name and
  // counts as info, hence two lines in the last case.
  const Case cases[] = {
      {"console", "console", "info", true, 2},
      {"json", "json", "debug", false, 3},
      {"upper-case json", "JSON", "warn", false, 1},
      {"capitalised console is json", "Console", "info", false, 2},
      {"empty format is json", "", "WARN", false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg;
    cfg.Log.Format = c.format;
    cfg.Log.Level = c.level;
    auto logger = ProvideLogger(cfg);
    ASSERT_TRUE(logger.has_value()) << logger.error().Message();
    // Starts after the logger is built, yet still catches its entries, because the capture
    // redirects the descriptor itself.
    StderrCapture capture;
    (*logger)->Debug("Inserted message");
    (*logger)->Info("Published message");
    (*logger)->Warn("NATS disconnected");
    auto lines = SplitLines(capture.Finish());
    ASSERT_EQ(lines.size(), c.want_lines);
    for (const auto& line : lines) {
      if (c.want_console) {
        EXPECT_THAT(line, MatchesRegex("[-0-9T:.]+(Z|[-+][0-9]{4})\t(INFO|"
                                       "WARN)\tlog/logger_test.cc:[0-9]+\t.*"));
      } else {
        EXPECT_TRUE(nlohmann::json::accept(line)) << line;
      }
    }
  }
}

// Logs a warning and an error through the two helper functions and expects a trace on the error
// alone, in both presets.
TEST(LoggerTest, StackTraceOnErrorEntriesOnly) {
  for (bool console : {false, true}) {
    SCOPED_TRACE(console ? "console" : "json");
    Sink sink;
    Logger logger(Options(console, sink.writer()));
    LogWarnFromHere(logger);
    LogErrorFromHere(logger);
    ASSERT_EQ(sink.entries.size(), 2u);
    const std::string& warn = sink.entries[0];
    const std::string& error = sink.entries[1];
    std::string trace;
    if (console) {
      EXPECT_EQ(SplitLines(warn).size(), 1u) << warn;
      auto lines = SplitLines(error);
      ASSERT_GT(lines.size(), 2u) << error;
      EXPECT_THAT(lines[0], HasSubstr("\tERROR\t"));
      EXPECT_THAT(lines[0], HasSubstr("\tFailed to fetch messages\t{"));
      // In the console form the trace follows the entry's first line; the extra 1 skips the
      // newline between them.
      trace = error.substr(lines[0].size() + 1);
      EXPECT_EQ(error.back(), '\n');
    } else {
      EXPECT_FALSE(nlohmann::json::parse(warn).contains("stacktrace")) << warn;
      auto entry = nlohmann::json::parse(error);
      ASSERT_TRUE(entry.contains("stacktrace")) << error;
      trace = entry["stacktrace"];
      // The trace is the last member.
      EXPECT_THAT(error,
                  MatchesRegex(R"(.*"stream":"TELEGRAM","stacktrace":".*"\}
)"));
    }
    auto frames = SplitLines(trace);
    ASSERT_GT(frames.size(), 2u) << trace;
    // It begins at the component's call, not inside the logger.
    EXPECT_THAT(frames[0], HasSubstr("LogErrorFromHere"));
    EXPECT_THAT(trace, Not(HasSubstr("Logger::")));
  }
}

// Drives the logger through bursts at set times on a fake clock and counts what is written.
TEST(LoggerTest, Sampling) {
  using Clock = std::chrono::steady_clock;
  struct Step {
    milliseconds at;  // since the start of the test's clock
    int count;
    Level level = Level::kInfo;
    std::string msg = "Processing message";
  };
  struct Case {
    std::string name;
    bool console;
    std::vector<Step> steps;
    size_t want;
  };
  // For each level and message, a window lets through the first 100 entries and then each
  // hundredth. So 150 gives 100, 250 adds number 200 for 101, and 300 adds number 300 for 102. In
  // the last case the window opens at 500 ms: the 50 entries at 1499 ms are numbers 101 to 150 and
  // are dropped, while 1500 ms opens a new window that passes 100 of its 150, making 200.
  const Case cases[] = {
      {"150 in a window", false, {{milliseconds(0), 150}}, 100},
      {"250 in a window", false, {{milliseconds(0), 250}}, 101},
      {"300 in a window", false, {{milliseconds(0), 300}}, 102},
      {"console writes all", true, {{milliseconds(0), 250}}, 250},
      {"levels count apart",
       false,
       {{milliseconds(0), 150, Level::kInfo},
        {milliseconds(0), 150, Level::kWarn}},
       200},
      {"messages count apart",
       false,
       {{milliseconds(0), 150, Level::kInfo, "A"},
        {milliseconds(0), 150, Level::kInfo, "B"}},
       200},
      {"a window lasts one second from its first entry",
       false,
       {{milliseconds(500), 100},
        {milliseconds(1499), 50},
        {milliseconds(1500), 150}},
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clock::time_point now{seconds(1000)};
    const Clock::time_point start = now;
    Sink sink;
    LoggerHooks hooks;
    // Captured by reference, so assigning `now` in the loop below moves the logger's clock.
    hooks.monotonic_clock = [&now] { return now; };
    Logger logger(Options(c.console, sink.writer(), Level::kDebug), hooks);
    int64_t n = 0;
    for (const Step& step : c.steps) {
      now = start + step.at;
      for (int i = 0; i < step.count; ++i) {
        // Entries that differ only in their fields count together.
        Fields fields = {Field::Int("n", ++n)};
        if (step.level == Level::kWarn) {
          logger.Warn(step.msg, fields);
        } else {
          logger.Info(step.msg, fields);
        }
      }
    }
    EXPECT_EQ(sink.entries.size(), c.want);
  }
}

TEST(LoggerTest, SamplingKeepsTheHundredthAfterTheFirstHundred) {
  Sink sink;
  LoggerHooks hooks;
  // A clock that stands still keeps all 300 entries in one window.
  hooks.monotonic_clock = [] {
    return std::chrono::steady_clock::time_point{};
  };
  Logger logger(Options(false, sink.writer()), hooks);
  for (int i = 1; i <= 300; ++i) logger.Info("Tick", {Field::Int("n", i)});
  ASSERT_EQ(sink.entries.size(), 102u);
  // Indexes start at 0, so entry 99 is the last of the first hundred; the two after it are numbers
  // 200 and 300.
  EXPECT_EQ(nlohmann::json::parse(sink.entries[99])["n"], 100);
  EXPECT_EQ(nlohmann::json::parse(sink.entries[100])["n"], 200);
  EXPECT_EQ(nlohmann::json::parse(sink.entries[101])["n"], 300);
}

TEST(LoggerTest, FateEntriesAreNeverSampled) {
  Sink sink;
  LoggerHooks hooks;
  hooks.monotonic_clock = [] {
    return std::chrono::steady_clock::time_point{};
  };
  // Same clock and same count as the test above, where Info writes only 102 entries.
  Logger logger(Options(false, sink.writer()), hooks);
  for (int i = 1; i <= 300; ++i) {
    logger.Fate("Message dead-lettered", {Field::Int("n", i)});
  }
  ASSERT_EQ(sink.entries.size(), 300u);
  EXPECT_EQ(nlohmann::json::parse(sink.entries[299])["level"], "error");
}

// Eight threads write 200 entries each through one logger, and the 1600 lines are then checked for
// damage, loss and order.
TEST(LoggerTest, ConcurrentEntriesNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  // Long entries, so that a torn write would show.
  const std::string payload(4000, 'x');
  for (bool console : {false, true}) {
    SCOPED_TRACE(console ? "console" : "json");
    StderrCapture capture;
    {
      LoggerHooks hooks;
      // All entries share one level and message, so sampling would drop most of them and the line
      // count would fail.
      hooks.sampling = false;
      Logger logger(Options(console, nullptr), hooks);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        // `t` is copied because the loop goes on changing it; the rest is captured by reference
        // and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
          for (int i = 0; i < kPerThread; ++i) {
            logger.Info("Processing message",
                        {Field::Int("thread", t), Field::Int("i", i),
                         Field::String("payload", payload)});
          }
        });
      }
      // The threads use `logger` by reference, so they must end before this block destroys it.
      for (auto& th : threads) th.join();
    }
    auto lines = SplitLines(capture.Finish());
    ASSERT_EQ(lines.size(), size_t{kThreads * kPerThread});
    // The next `i` expected from each thread. Together with the line count, it shows that no entry
    // was lost or written twice.
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : lines) {
      std::string object = line;
      if (console) {
        // The console prefix of time, level, caller and message holds no brace, so the first one
        // opens the fields.
        size_t brace = line.find('{');
        ASSERT_NE(brace, std::string::npos) << line.substr(0, 200);
        object = line.substr(brace);
      }
      // The last argument turns exceptions off: a torn line yields a discarded value, which the
      // next check reports with the start of the line.
      auto entry = nlohmann::json::parse(object, nullptr, false);
      ASSERT_FALSE(entry.is_discarded()) << line.substr(0, 200);
      ASSERT_EQ(entry["payload"], payload);
      int t = entry["thread"];
      // Each thread's entries arrive whole and in its own order.
      EXPECT_EQ(entry["i"], next[t]++);
    }
  }
}

}  // namespace
}  // namespace logging
