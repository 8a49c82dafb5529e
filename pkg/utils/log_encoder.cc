/*
 * Encodes log entries as text, either as one JSON object shaped by an EncoderConfig or as a fixed
 * tab-separated console line. AppendJsonEntry writes the members whose keys are set and relies on
 * AppendEncodedTime, LevelText and CallerText for their values. Readable times are shifted by the
 * instant's own UTC offset, while numeric ones count from the epoch. CaptureStack stands apart and
 * produces stack text of the kind an entry can carry.
 */
#include "pkg/utils/log_encoder.h"

#include <execinfo.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/core/json_writer.h"
#include "internal/core/log_text.h"
#include "internal/core/time_text.h"

namespace utils {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

using core::AppendDateTime;
using core::AppendDigits;

// Adds the offset to the epoch seconds before splitting them, so the fields are local to the
// instant: 06:29:24 UTC with offset 7200 becomes 08:29:24.
core::WallClock WallClockOf(const core::Instant& t) {
  return core::WallClockOf(t.UnixSeconds() + t.OffsetSeconds());
}

// Nanoseconds since the epoch, when they fit a signed 64-bit integer.
bool UnixNanos(const core::Instant& t, int64_t& nanos) {
  // The limit is 9223372036 - 1 = 9223372035 seconds. The second held back leaves room for Nanos()
  // to be added below without passing the 64-bit maximum.
  constexpr int64_t kMaxSeconds =
      std::numeric_limits<int64_t>::max() / kNanosPerSecond - 1;
  if (t.UnixSeconds() > kMaxSeconds || t.UnixSeconds() < -kMaxSeconds) {
    return false;
  }
  nanos = t.UnixSeconds() * kNanosPerSecond + t.Nanos();
  return true;
}

void AppendFloat(std::string& out, double value) {
  core::JsonWriter::AppendDouble(out, value);
}

// Goes through integer nanoseconds when they fit: for milliseconds the divisor is 1e9 / 1e3 = 1e6.
// Instants too far from the epoch for that are computed from seconds and fraction separately.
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
    // Cut from nine digits, not rounded: 123456789 gives "123" for "%3N".
    AppendDigits(frac, nanos, 9);
    frac.resize(static_cast<std::size_t>(digits));
    out += frac;
    // The loop's own ++i takes the last character of the conversion.
    i += len - 1;
  }
  return out;
}

void AppendLayout(std::string& out, const core::Instant& t,
                  std::string_view layout) {
  const std::string format = ExpandFractions(layout, t.Nanos());
  // An empty format would make strftime return 0 at each buffer size below.
  if (format.empty()) return;
  std::tm tm{};
  const time_t secs = static_cast<time_t>(t.UnixSeconds());
  // localtime_r also sets the zone name, so "%Z" has a name to print when the instant has the
  // process's own offset; otherwise the branch below blanks it.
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
    // Sizes 128, 512, 2048, 8192 and 32768 are tried; text that fits none of them leaves `out`
    // unchanged.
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

using core::UpperLevelName;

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
  core::AppendUtcOffset(out, t.OffsetSeconds(), /*with_colon=*/false);
}

void AppendEncodedTime(std::string& out, const core::Instant& t,
                       const TimeEncoder& encoder) {
  // Date forms are quoted by hand, as their digits and separators need no JSON escaping, and
  // numbers are left bare. A custom layout may contain a quote or backslash, so it goes through
  // the JSON string writer.
  switch (encoder.kind) {
    case TimeEncoder::Kind::kRfc3339Nano:
      out += '"';
      t.AppendRfc3339(out);
      out += '"';
      return;
    case TimeEncoder::Kind::kRfc3339:
      out += '"';
      AppendDateTime(out, WallClockOf(t));
      core::AppendUtcOffset(out, t.OffsetSeconds(), /*with_colon=*/true);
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
      // Written as an integer because a double cannot hold a value such as 1723616964123456789
      // exactly. Outside the 64-bit range the result is approximate floating point.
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
  std::string out;
  core::AppendCaller(out, loc, full);
  return out;
}

std::string LevelText(Level level, std::string_view level_encoder) {
  if (level_encoder == "capital") return std::string(UpperLevelName(level));
  if (level_encoder == "capitalColor" || level_encoder == "color") {
    const std::string_view name =
        level_encoder == "color" ? LevelName(level) : UpperLevelName(level);
    // The closing ESC[0m resets the terminal so that the colour ends with the name.
    return "\x1b[" + std::to_string(LevelColor(level)) + "m" +
           std::string(name) + "\x1b[0m";
  }
  return std::string(LevelName(level));
}

void AppendJsonEntry(std::string& out, const EncoderConfig& c, const Entry& e) {
  bool first = true;
  out += '{';
  // A level key alone is not enough: without an encoder the member is left out, whereas time falls
  // back to integer nanoseconds.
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
    // An unset caller encoder compares unequal to "full", so the short form is used.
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
  // Skipping wins even when a line ending is configured.
  if (c.skip_line_ending) return;
  out += c.line_ending.empty() ? std::string_view("\n") : c.line_ending;
}

// Takes no EncoderConfig, so the form is the same whatever the configuration says.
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

// Must stay out of line: the number of frames to drop counts one for this function, and inlining
// would drop one of the caller's instead.
__attribute__((noinline)) std::string CaptureStack(int skip) {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  const int start = 1 + skip;  // this function and the skipped ones
  std::string out;
  // With skip 2 and 10 captured frames, start is 3 and 7 frames are printed. If skip reaches past
  // the captured frames the result is empty, which AppendJsonEntry takes as no stack.
  if (start < n) {
    core::AppendStack(out, std::span<void* const>(frames + start, n - start));
  }
  return out;
}

}  // namespace utils
