#include "internal/infra/log/logger.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal/core/json_writer.h"
#include "internal/infra/config/convert.h"

namespace logging {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

constexpr uint64_t kSampleFirst = 100;
constexpr uint64_t kSampleThereafter = 100;
constexpr auto kSampleWindow = std::chrono::seconds(1);
constexpr int kLevels = 4;

std::string_view LowerName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
  }
  return "info";
}

std::string_view UpperName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

void AppendInt(std::string& out, int64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

// "dir/file.cc:123": the last directory and the file name of `loc`.
void AppendCaller(std::string& out, const core::SourceLocation& loc) {
  std::string_view file = loc.file_name();
  size_t slash = file.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    size_t dir = file.rfind('/', slash - 1);
    if (dir != std::string_view::npos) file.remove_prefix(dir + 1);
  }
  out += file;
  out += ':';
  AppendInt(out, loc.line());
}

// `value` (not negative) in decimal, zero-padded to `width` digits.
void AppendPadded(std::string& out, long value, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < static_cast<int>(sizeof buf));
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

// Local time as 2006-01-02T15:04:05.000+0700, Z for a zero offset.
void AppendConsoleTime(std::string& out, int64_t unix_nanos) {
  int64_t secs = unix_nanos / 1000000000;
  int64_t nanos = unix_nanos % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  AppendPadded(out, tm.tm_year + 1900L, 4);
  out += '-';
  AppendPadded(out, tm.tm_mon + 1, 2);
  out += '-';
  AppendPadded(out, tm.tm_mday, 2);
  out += 'T';
  AppendPadded(out, tm.tm_hour, 2);
  out += ':';
  AppendPadded(out, tm.tm_min, 2);
  out += ':';
  AppendPadded(out, tm.tm_sec, 2);
  out += '.';
  AppendPadded(out, static_cast<long>(nanos / 1000000), 3);
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
    return;
  }
  out += offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  AppendPadded(out, offset / 3600, 2);
  AppendPadded(out, offset / 60 % 60, 2);
}

// One frame of backtrace_symbols, "module(symbol+0x1f) [0x55d0]", as the
// demangled function on one line and the frame as given on the next.
void AppendFrame(std::string& out, std::string_view frame) {
  size_t open = frame.find('(');
  size_t plus = frame.find('+', open);
  size_t close = frame.find(')', open);
  std::string function;
  if (open != std::string_view::npos && close != std::string_view::npos) {
    size_t name_end =
        plus != std::string_view::npos && plus < close ? plus : close;
    std::string mangled(frame.substr(open + 1, name_end - open - 1));
    if (!mangled.empty()) {
      int status = 0;
      char* demangled =
          abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      function = status == 0 && demangled != nullptr ? demangled : mangled;
      std::free(demangled);
    }
  }
  out += function.empty() ? "??" : function;
  out += "\n\t";
  out += frame;
}

// The calling stack from the frame that returns to `from` outward; all of
// it when `from` is not on the stack.
[[gnu::noinline]] void AppendStack(std::string& out, const void* from) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  int start = 1;  // this function
  for (int i = 0; i < n; ++i) {
    if (frames[i] == from) {
      start = i;
      break;
    }
  }
  if (start >= n) return;
  char** symbols = ::backtrace_symbols(frames + start, n - start);
  if (symbols == nullptr) return;
  for (int i = 0; i < n - start; ++i) {
    if (i > 0) out += '\n';
    AppendFrame(out, symbols[i]);
  }
  std::free(symbols);
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const {
    return std::hash<std::string_view>{}(s);
  }
};

struct Counter {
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
    if (now >= c.window_end) {
      c.window_end = now + kSampleWindow;
      c.count = 0;
    }
    uint64_t n = ++c.count;
    return n <= kSampleFirst || (n - kSampleFirst) % kSampleThereafter == 0;
  }

  void EncodeJson(std::string& out, Level level, int64_t unix_nanos,
                  std::string_view msg, Fields fields,
                  const core::SourceLocation& loc, const void* from) {
    thread_local std::string caller;
    caller.clear();
    AppendCaller(caller, loc);
    out += "{\"level\":\"";
    out += LowerName(level);
    out += "\",\"ts\":";
    config::AppendFloat(out, static_cast<double>(unix_nanos) / 1e9);
    out += ",\"caller\":";
    core::JsonWriter::AppendPlainString(out, caller);
    out += ",\"msg\":";
    core::JsonWriter::AppendPlainString(out, msg);
    for (const Field& f : fields) {
      out += ',';
      core::JsonWriter::AppendPlainString(out, f.key());
      out += ':';
      AppendValue(out, f);
    }
    if (level >= Level::kError) {
      std::string stack;
      AppendStack(stack, from);
      out += ",\"stacktrace\":";
      core::JsonWriter::AppendPlainString(out, stack);
    }
    out += "}\n";
  }

  void EncodeConsole(std::string& out, Level level, int64_t unix_nanos,
                     std::string_view msg, Fields fields,
                     const core::SourceLocation& loc, const void* from) {
    AppendConsoleTime(out, unix_nanos);
    out += '\t';
    out += UpperName(level);
    out += '\t';
    AppendCaller(out, loc);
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
        AppendInt(out, f.integer());
        break;
      case Field::Kind::kError:
        core::JsonWriter::AppendPlainString(out, f.error().Message());
        break;
    }
  }

  [[gnu::noinline]] void Log(Level level, std::string_view msg, Fields fields,
                             const core::SourceLocation& loc,
                             const void* from) {
    if (level < options.level) return;
    if (!options.console && hooks.sampling && !Sample(level, msg)) return;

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
    std::lock_guard lock(write_mu);
    if (options.writer) {
      options.writer(buffer);
    } else {
      WriteAll(STDERR_FILENO, buffer);
    }
  }

  const LoggerOptions options;
  const LoggerHooks hooks;
  std::mutex write_mu;
  std::mutex sample_mu;
  std::unordered_map<std::string, Counter, TextHash, std::equal_to<>>
      counters[kLevels];
};

Logger::Logger(LoggerOptions options, LoggerHooks hooks)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(hooks))) {}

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

bool Logger::Enabled(Level level) const {
  return level >= impl_->options.level;
}

Level ParseLevel(std::string_view name) {
  if (name == "debug") return Level::kDebug;
  if (name == "warn") return Level::kWarn;
  if (name == "error") return Level::kError;
  return Level::kInfo;
}

core::Result<std::unique_ptr<Logger>> ProvideLogger(const config::Config& cfg) {
  LoggerOptions options;
  options.console = cfg.Log.Format == "console";
  options.level = ParseLevel(cfg.Log.Level);
  return std::make_unique<Logger>(std::move(options));
}

}  // namespace logging
