/*
 * Filters, samples, encodes and writes log entries. Each logging method hands its message, call
 * site and return address to Impl::Log, which drops entries below the level, asks Sample about
 * JSON entries, stamps the time, encodes into a per-thread buffer and passes the finished text to
 * the writer. One mutex guards the sampling counters and another the writer; Sample releases the
 * first before Log takes the second. Options and hooks are fixed at construction, so threads read
 * them without a lock.
 */
#include "internal/core/logger.h"

#include <execinfo.h>
#include <unistd.h>

#include <ctime>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

#include "internal/core/json_writer.h"
#include "internal/core/log_text.h"
#include "internal/core/sys_io.h"
#include "internal/core/time_text.h"

namespace logging {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

constexpr uint64_t kSampleFirst = 100;
constexpr uint64_t kSampleThereafter = 100;
constexpr auto kSampleWindow = std::chrono::seconds(1);
constexpr int kLevels = 4;

// Relies on the four Level values having the same numbers as the first four of core::LogLevel;
// reordering either enum would print wrong names.
core::LogLevel CoreLevel(Level level) {
  return static_cast<core::LogLevel>(static_cast<int>(level));
}

// Local time as 2006-01-02T15:04:05.000+0700, Z for a zero offset.
void AppendConsoleTime(std::string& out, int64_t unix_nanos) {
  int64_t secs = unix_nanos / 1000000000;
  int64_t nanos = unix_nanos % 1000000000;
  // Division rounds toward zero, so a time before 1970 needs a borrow: -1 ns becomes second -1
  // with 999999999 ns, printed as .999.
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // WallClockOf knows no time zone; adding the offset first makes it yield local time.
  core::AppendDateTime(out, core::WallClockOf(secs + tm.tm_gmtoff));
  out += '.';
  core::AppendDigits(out, nanos / 1000000, 3);
  core::AppendUtcOffset(out, static_cast<int32_t>(tm.tm_gmtoff),
                        /*with_colon=*/false);
}

// The calling stack from the frame that returns to `from` outward; all of
// it when `from` is not on the stack.
[[gnu::noinline]] void AppendStack(std::string& out, const void* from) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  int start = 1;  // this function
  for (int i = 0; i < n; ++i) {
    // backtrace reports return addresses, so the one taken in Debug, Error and the like can be
    // matched exactly, and the logger's own frames before it are left out.
    if (frames[i] == from) {
      start = i;
      break;
    }
  }
  if (start >= n) return;
  core::AppendStack(out, std::span<void* const>(frames + start, n - start));
}

// Together with the table's transparent equal_to, lets find take a string_view, so a key string is
// built only for a message not yet in the table.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const {
    return std::hash<std::string_view>{}(s);
  }
};

struct Counter {
  // Starts at the clock's epoch, so with a clock past it the first entry opens a window.
  SteadyTime window_end;
  uint64_t count = 0;
};

}  // namespace

struct Logger::Impl {
  Impl(LoggerOptions o, LoggerHooks h)
      : options(std::move(o)), hooks(std::move(h)) {}

  // True when the entry is to be written; counts it in its window.
  bool Sample(Level level, std::string_view msg) {
    SteadyTime now = hooks.monotonic_clock ? hooks.monotonic_clock()
                                           : std::chrono::steady_clock::now();
    std::lock_guard lock(sample_mu);
    auto& table = counters[static_cast<int>(level)];
    auto it = table.find(msg);
    if (it == table.end())
      it = table.emplace(std::string(msg), Counter{}).first;
    Counter& c = it->second;
    // A window opens with the first entry at or after the end of the last one, not on whole
    // seconds.
    if (now >= c.window_end) {
      c.window_end = now + kSampleWindow;
      c.count = 0;
    }
    uint64_t n = ++c.count;
    // Entries 1 to 100 pass, 101 to 199 are dropped, 200 passes since (200 - 100) % 100 is 0, then
    // 300 and so on.
    return n <= kSampleFirst || (n - kSampleFirst) % kSampleThereafter == 0;
  }

  void EncodeJson(std::string& out, Level level, int64_t unix_nanos,
                  std::string_view msg, Fields fields,
                  const core::SourceLocation& loc, const void* from) {
    thread_local std::string text;
    core::JsonWriter w(out, core::JsonWriter::Escaping::kPlain);
    w.BeginObject();
    w.Member("level", core::LevelName(CoreLevel(level)));
    w.Key("ts");
    // Seconds with a fraction: 1500000000 ns is written as 1.5.
    w.Double(static_cast<double>(unix_nanos) / 1e9);
    text.clear();
    core::AppendCaller(text, loc);
    w.Member("caller", text);
    w.Member("msg", msg);
    for (const Field& f : fields) {
      w.Key(f.key());
      switch (f.kind()) {
        case Field::Kind::kString:
          w.String(f.str());
          break;
        case Field::Kind::kInt:
          w.Int(f.integer());
          break;
        case Field::Kind::kError:
          w.String(f.error().Message());
          break;
      }
    }
    if (level >= Level::kError) {
      text.clear();
      AppendStack(text, from);
      w.Member("stacktrace", text);
    }
    w.EndObject();
    out += '\n';
  }

  void EncodeConsole(std::string& out, Level level, int64_t unix_nanos,
                     std::string_view msg, Fields fields,
                     const core::SourceLocation& loc, const void* from) {
    AppendConsoleTime(out, unix_nanos);
    out += '\t';
    out += core::UpperLevelName(CoreLevel(level));
    out += '\t';
    core::AppendCaller(out, loc);
    out += '\t';
    out += msg;
    if (fields.size() > 0) {
      out += "\t{";
      bool first = true;
      for (const Field& f : fields) {
        if (!first) out += ", ";
        first = false;
        core::JsonWriter::AppendPlainString(out, f.key());
        out += ": ";
        AppendValue(out, f);
      }
      out += '}';
    }
    // The trace follows on lines of its own, so a console entry at error level can span several
    // lines.
    if (level >= Level::kError) {
      out += '\n';
      AppendStack(out, from);
    }
    out += '\n';
  }

  static void AppendValue(std::string& out, const Field& f) {
    switch (f.kind()) {
      case Field::Kind::kString:
        core::JsonWriter::AppendPlainString(out, f.str());
        break;
      case Field::Kind::kInt:
        out += std::to_string(f.integer());
        break;
      case Field::Kind::kError:
        core::JsonWriter::AppendPlainString(out, f.error().Message());
        break;
    }
  }

  [[gnu::noinline]] void Log(Level level, std::string_view msg, Fields fields,
                             const core::SourceLocation& loc, const void* from,
                             bool sampled = true) {
    if (level < options.level) return;
    // Sample stands last because calling it counts the entry: entries below the level, console
    // entries and Fate entries use up none of a window's quota.
    if (sampled && !options.console && hooks.sampling && !Sample(level, msg)) {
      return;
    }

    auto wall = hooks.wall_clock ? hooks.wall_clock()
                                 : std::chrono::system_clock::now();
    int64_t unix_nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             wall.time_since_epoch())
                             .count();
    // Each thread encodes into a buffer of its own, reused across entries.
    thread_local std::string buffer;
    buffer.clear();
    if (options.console) {
      EncodeConsole(buffer, level, unix_nanos, msg, fields, loc, from);
    } else {
      EncodeJson(buffer, level, unix_nanos, msg, fields, loc, from);
    }
    // Taken after encoding, so threads encode in parallel and wait just for the write. The time
    // was read before the lock, so entries of different threads may come out slightly out of time
    // order.
    std::lock_guard lock(write_mu);
    if (options.writer) {
      options.writer(buffer);
    } else {
      (void)core::WriteAll(STDERR_FILENO, buffer);  // nowhere to report it
    }
  }

  const LoggerOptions options;
  const LoggerHooks hooks;
  std::mutex write_mu;
  std::mutex sample_mu;
  // One table per Level, indexed by its value and guarded by sample_mu. The same text at warn and
  // at error is counted apart.
  std::unordered_map<std::string, Counter, TextHash, std::equal_to<>>
      counters[kLevels];
};

Logger::Logger(LoggerOptions options, LoggerHooks hooks)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(hooks))) {}

// Defined here, where Impl is complete, as the unique_ptr needs in order to delete it.
Logger::~Logger() = default;

// Each level passes its own return address, the frame in the component that
// called it, where the stack trace begins.
void Logger::Debug(std::string_view msg, Fields fields,
                   core::SourceLocation loc) {
  impl_->Log(Level::kDebug, msg, fields, loc, __builtin_return_address(0));
}
void Logger::Info(std::string_view msg, Fields fields,
                  core::SourceLocation loc) {
  impl_->Log(Level::kInfo, msg, fields, loc, __builtin_return_address(0));
}
void Logger::Warn(std::string_view msg, Fields fields,
                  core::SourceLocation loc) {
  impl_->Log(Level::kWarn, msg, fields, loc, __builtin_return_address(0));
}
void Logger::Error(std::string_view msg, Fields fields,
                   core::SourceLocation loc) {
  impl_->Log(Level::kError, msg, fields, loc, __builtin_return_address(0));
}

void Logger::Fate(std::string_view msg, Fields fields,
                  core::SourceLocation loc) {
  // Written as an error, stack trace included; since kError is the highest Level, the threshold
  // does not drop it either.
  impl_->Log(Level::kError, msg, fields, loc, __builtin_return_address(0),
             /*sampled=*/false);
}

bool Logger::Enabled(Level level) const {
  return level >= impl_->options.level;
}

Level ParseLevel(std::string_view name) {
  if (name == "debug") return Level::kDebug;
  if (name == "warn") return Level::kWarn;
  if (name == "error") return Level::kError;
  return Level::kInfo;
}

}  // namespace logging
