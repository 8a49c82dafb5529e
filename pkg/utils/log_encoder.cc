#include "pkg/utils/log_encoder.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "internal/core/json_writer.h"

namespace utils {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

void AppendDigits(std::string& out, int64_t value, int width) {
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  if (value < 0) value = -value;
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (end - p < width) *--p = '0';
  out.append(p, end);
}

// Wall-clock fields of `t` at its own offset.
struct WallClock {
  int64_t year;
  int month, day, hour, minute, second;
};

WallClock WallClockOf(const core::Instant& t) {
  const int64_t local = t.UnixSeconds() + t.OffsetSeconds();
  int64_t days = local / 86400;
  int64_t secs = local % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  const core::CivilDate date = core::CivilFromDays(days);
  return {date.year,
          date.month,
          date.day,
          static_cast<int>(secs / 3600),
          static_cast<int>(secs / 60 % 60),
          static_cast<int>(secs % 60)};
}

// "2024-08-14T06:29:24"
void AppendDateTime(std::string& out, const WallClock& w) {
  AppendDigits(out, w.year, 4);
  out += '-';
  AppendDigits(out, w.month, 2);
  out += '-';
  AppendDigits(out, w.day, 2);
  out += 'T';
  AppendDigits(out, w.hour, 2);
  out += ':';
  AppendDigits(out, w.minute, 2);
  out += ':';
  AppendDigits(out, w.second, 2);
}

// "Z", or the offset as "+hh:mm" (with_colon) or "+hhmm".
void AppendZone(std::string& out, int32_t offset, bool with_colon) {
  if (offset == 0) {
    out += 'Z';
    return;
  }
  out += offset < 0 ? '-' : '+';
  const int32_t minutes = (offset < 0 ? -offset : offset) / 60;
  AppendDigits(out, minutes / 60, 2);
  if (with_colon) out += ':';
  AppendDigits(out, minutes % 60, 2);
}

// Nanoseconds since the epoch, when they fit a signed 64-bit integer.
bool UnixNanos(const core::Instant& t, int64_t& nanos) {
  constexpr int64_t kMaxSeconds =
      std::numeric_limits<int64_t>::max() / kNanosPerSecond - 1;
  if (t.UnixSeconds() > kMaxSeconds || t.UnixSeconds() < -kMaxSeconds) {
    return false;
  }
  nanos = t.UnixSeconds() * kNanosPerSecond + t.Nanos();
  return true;
}

// The shortest decimal form that reads back as `value`, without exponent.
void AppendFloat(std::string& out, double value) {
  char buf[400];
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) {
    out += '0';
    return;
  }
  out.append(buf, end);
}

double EpochUnits(const core::Instant& t, double units_per_second) {
  int64_t nanos = 0;
  if (UnixNanos(t, nanos)) {
    return static_cast<double>(nanos) /
           (static_cast<double>(kNanosPerSecond) / units_per_second);
  }
  return static_cast<double>(t.UnixSeconds()) * units_per_second +
         static_cast<double>(t.Nanos()) * units_per_second / kNanosPerSecond;
}

// Expands the fraction conversions that strftime lacks ("%N", "%3N",
// "%6N", "%9N") and passes every other '%' sequence on to strftime.
std::string ExpandFractions(std::string_view layout, int32_t nanos) {
  std::string out;
  for (std::size_t i = 0; i < layout.size(); ++i) {
    if (layout[i] != '%' || i + 1 >= layout.size()) {
      out += layout[i];
      continue;
    }
    const char next = layout[i + 1];
    int digits = 0;
    std::size_t len = 0;
    if (next == 'N') {
      digits = 9;
      len = 2;
    } else if ((next == '3' || next == '6' || next == '9') &&
               i + 2 < layout.size() && layout[i + 2] == 'N') {
      digits = next - '0';
      len = 3;
    }
    if (digits == 0) {
      // Keep "%x" whole so that "%%N" stays a literal "%N".
      out += layout[i];
      out += next;
      ++i;
      continue;
    }
    std::string frac;
    AppendDigits(frac, nanos, 9);
    frac.resize(static_cast<std::size_t>(digits));
    out += frac;
    i += len - 1;
  }
  return out;
}

void AppendLayout(std::string& out, const core::Instant& t,
                  std::string_view layout) {
  const std::string format = ExpandFractions(layout, t.Nanos());
  if (format.empty()) return;
  std::tm tm{};
  const time_t secs = static_cast<time_t>(t.UnixSeconds());
  localtime_r(&secs, &tm);
  if (tm.tm_gmtoff != t.OffsetSeconds()) {
    // Not the local zone: show the wall clock at the instant's own offset.
    const time_t shifted = secs + t.OffsetSeconds();
    gmtime_r(&shifted, &tm);
    tm.tm_gmtoff = t.OffsetSeconds();
    tm.tm_zone = "";
  }
  // strftime reports 0 both for "too small" and for an empty result, so
  // grow the buffer a bounded number of times.
  for (std::size_t size = 128; size <= 65536; size *= 4) {
    auto buf = std::make_unique<char[]>(size);
    const std::size_t n = std::strftime(buf.get(), size, format.c_str(), &tm);
    if (n > 0) {
      out.append(buf.get(), n);
      return;
    }
  }
}

// Starts a member: the separating comma, the key and the colon.
void BeginMember(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  core::JsonWriter::AppendPlainString(out, key);
  out += ':';
}

std::string_view UpperLevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
    case Level::kDPanic:
      return "DPANIC";
    case Level::kPanic:
      return "PANIC";
    case Level::kFatal:
      return "FATAL";
  }
  return "UNKNOWN";
}

int LevelColor(Level level) {
  switch (level) {
    case Level::kDebug:
      return 35;  // magenta
    case Level::kInfo:
      return 34;  // blue
    case Level::kWarn:
      return 33;  // yellow
    default:
      return 31;  // red
  }
}

}  // namespace

void AppendIso8601(std::string& out, const core::Instant& t) {
  AppendDateTime(out, WallClockOf(t));
  out += '.';
  AppendDigits(out, t.Nanos() / 1'000'000, 3);
  AppendZone(out, t.OffsetSeconds(), /*with_colon=*/false);
}

void AppendEncodedTime(std::string& out, const core::Instant& t,
                       const TimeEncoder& encoder) {
  switch (encoder.kind) {
    case TimeEncoder::Kind::kRfc3339Nano:
      out += '"';
      t.AppendRfc3339(out);
      out += '"';
      return;
    case TimeEncoder::Kind::kRfc3339:
      out += '"';
      AppendDateTime(out, WallClockOf(t));
      AppendZone(out, t.OffsetSeconds(), /*with_colon=*/true);
      out += '"';
      return;
    case TimeEncoder::Kind::kIso8601:
      out += '"';
      AppendIso8601(out, t);
      out += '"';
      return;
    case TimeEncoder::Kind::kMillis:
      AppendFloat(out, EpochUnits(t, 1e3));
      return;
    case TimeEncoder::Kind::kNanos: {
      int64_t nanos = 0;
      if (UnixNanos(t, nanos)) {
        out += std::to_string(nanos);
      } else {
        AppendFloat(out, EpochUnits(t, 1e9));
      }
      return;
    }
    case TimeEncoder::Kind::kSeconds:
      AppendFloat(out, EpochUnits(t, 1.0));
      return;
    case TimeEncoder::Kind::kLayout: {
      std::string text;
      AppendLayout(text, t, encoder.layout);
      core::JsonWriter::AppendPlainString(out, text);
      return;
    }
  }
}

std::string CallerText(const core::SourceLocation& loc, bool full) {
  std::string_view file = loc.file_name();
  if (!full) {
    // Keep the last directory and the file name.
    const std::size_t last = file.rfind('/');
    if (last != std::string_view::npos && last > 0) {
      const std::size_t prev = file.rfind('/', last - 1);
      if (prev != std::string_view::npos) file.remove_prefix(prev + 1);
    }
  }
  std::string out(file);
  out += ':';
  out += std::to_string(loc.line());
  return out;
}

std::string LevelText(Level level, std::string_view level_encoder) {
  if (level_encoder == "capital") return std::string(UpperLevelName(level));
  if (level_encoder == "capitalColor" || level_encoder == "color") {
    const std::string_view name =
        level_encoder == "color" ? LevelName(level) : UpperLevelName(level);
    return "\x1b[" + std::to_string(LevelColor(level)) + "m" +
           std::string(name) + "\x1b[0m";
  }
  return std::string(LevelName(level));
}

void AppendJsonEntry(std::string& out, const EncoderConfig& c, const Entry& e) {
  bool first = true;
  out += '{';
  if (!c.level_key.empty() && c.level_encoder) {
    BeginMember(out, first, c.level_key);
    core::JsonWriter::AppendPlainString(out,
                                        LevelText(e.level, *c.level_encoder));
  }
  if (!c.time_key.empty()) {
    BeginMember(out, first, c.time_key);
    if (c.time_encoder) {
      AppendEncodedTime(out, e.time, *c.time_encoder);
    } else {
      TimeEncoder nanos;
      nanos.kind = TimeEncoder::Kind::kNanos;
      AppendEncodedTime(out, e.time, nanos);
    }
  }
  if (!c.caller_key.empty()) {
    BeginMember(out, first, c.caller_key);
    core::JsonWriter::AppendPlainString(
        out, CallerText(e.caller, c.caller_encoder == "full"));
  }
  if (!c.function_key.empty()) {
    BeginMember(out, first, c.function_key);
    core::JsonWriter::AppendPlainString(out, e.caller.function_name());
  }
  if (!c.message_key.empty()) {
    BeginMember(out, first, c.message_key);
    core::JsonWriter::AppendPlainString(out, e.message);
  }
  if (!c.stacktrace_key.empty() && !e.stack.empty()) {
    BeginMember(out, first, c.stacktrace_key);
    core::JsonWriter::AppendPlainString(out, e.stack);
  }
  out += '}';
  if (c.skip_line_ending) return;
  out += c.line_ending.empty() ? std::string_view("\n") : c.line_ending;
}

void AppendConsoleEntry(std::string& out, const Entry& e) {
  AppendIso8601(out, e.time);
  out += '\t';
  out += UpperLevelName(e.level);
  out += '\t';
  out += CallerText(e.caller, /*full=*/false);
  out += '\t';
  out += e.message;
  if (!e.stack.empty()) {
    out += '\n';
    out += e.stack;
  }
  out += '\n';
}

__attribute__((noinline)) std::string CaptureStack(int skip) {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> symbols(
      ::backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 1 + skip; i < n; ++i) {
    // "module(mangled+0x1f) [0x...]": show the function demangled.
    std::string_view raw =
        symbols ? std::string_view(symbols.get()[i]) : std::string_view("??");
    std::string function = "??";
    const std::size_t open = raw.find('(');
    const std::size_t plus = raw.find('+', open);
    if (open != std::string_view::npos && plus != std::string_view::npos &&
        plus > open + 1) {
      const std::string mangled(raw.substr(open + 1, plus - open - 1));
      int status = 0;
      std::unique_ptr<char, decltype(&std::free)> demangled(
          abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
          &std::free);
      function = status == 0 && demangled ? demangled.get() : mangled;
    }
    if (!out.empty()) out += '\n';
    out += function;
    out += "\n\t";
    out += raw;
  }
  return out;
}

}  // namespace utils
