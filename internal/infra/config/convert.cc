/*
 * Turns configuration text into durations, booleans and integers, and doubles into text. Bad input
 * comes back as a kInvalidArgument error that quotes the text but not the key, which this code
 * does not know. ParseDuration and ParseInteger collect the magnitude unsigned, test limits before
 * multiplying, and apply the sign last, because the smallest signed value has no positive
 * counterpart. Empty text is an error for a duration, false for a boolean and 0 for an integer.
 */
#include "internal/infra/config/convert.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "internal/core/json_writer.h"

namespace config {
namespace {

// The magnitude of the smallest int64_t, one more than the largest positive value.
constexpr uint64_t kDurationLimit = uint64_t{1} << 63;

core::Error InvalidDuration(std::string_view text, std::string_view why) {
  return core::Errorf(core::Code::kInvalidArgument,
                      "invalid duration \"{}\": {}", text, why);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The nanoseconds of one unit, or 0 for an unknown unit.
uint64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  // Three spellings of the microsecond, two of them with a non-ASCII letter.
  if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") return 1000;
  if (unit == "ms") return 1000 * 1000;
  if (unit == "s") return 1000 * 1000 * 1000;
  if (unit == "m") return uint64_t{60} * 1000 * 1000 * 1000;
  if (unit == "h") return uint64_t{3600} * 1000 * 1000 * 1000;
  return 0;
}

}  // namespace

// Adds up pairs of number and unit after one optional sign: "1m30s" is 60 s + 30 s. Order and
// repetition of units do not matter.
core::Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return Duration{0};
  if (s.empty()) return InvalidDuration(text, "no number");

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(IsDigit(s[0]) || s[0] == '.')) {
      return InvalidDuration(text, "expected a number");
    }
    // Whole part; more than 2^63 is out of range anyway.
    uint64_t whole = 0;
    bool has_whole = false;
    while (!s.empty() && IsDigit(s[0])) {
      uint64_t digit = static_cast<uint64_t>(s[0] - '0');
      if (whole > (kDurationLimit - digit) / 10) {
        return InvalidDuration(text, "out of range");
      }
      whole = whole * 10 + digit;
      has_whole = true;
      s.remove_prefix(1);
    }
    // Fraction; digits beyond what 64 bits can carry are dropped.
    uint64_t fraction = 0;
    // The power of ten that belongs to the digits kept: ".25" gives fraction 25 and scale 100, so
    // with "s" it adds 250000000 ns.
    double scale = 1;
    bool has_fraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool saturated = false;
      while (!s.empty() && IsDigit(s[0])) {
        has_fraction = true;
        if (!saturated) {
          // Leaves room for a further digit of up to 9. Later digits are consumed but change
          // neither fraction nor scale, which stay in step.
          if (fraction > (std::numeric_limits<uint64_t>::max() - 9) / 10) {
            saturated = true;
          } else {
            fraction = fraction * 10 + static_cast<uint64_t>(s[0] - '0');
            scale *= 10;
          }
        }
        s.remove_prefix(1);
      }
    }
    // Refuses a lone dot; "1." and ".5" each have digits on one side and pass.
    if (!has_whole && !has_fraction) {
      return InvalidDuration(text, "expected a number");
    }
    size_t unit_len = 0;
    // A unit runs to the next digit or dot, so a sign inside the text joins the unit: "1h-5m"
    // fails on "h-".
    while (unit_len < s.size() && s[unit_len] != '.' && !IsDigit(s[unit_len])) {
      ++unit_len;
    }
    if (unit_len == 0) {
      return InvalidDuration(text,
                             "a number needs a unit (ns, us, ms, s, m or h)");
    }
    std::string_view unit = s.substr(0, unit_len);
    s.remove_prefix(unit_len);
    uint64_t nanos = UnitNanos(unit);
    if (nanos == 0) {
      return InvalidDuration(text, fmt::format("unknown unit \"{}\"", unit));
    }
    // Dividing the limit avoids an overflow in the product below.
    if (whole > kDurationLimit / nanos) {
      return InvalidDuration(text, "out of range");
    }
    uint64_t value = whole * nanos;
    if (fraction > 0) {
      value += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(nanos) / scale));
      if (value > kDurationLimit) return InvalidDuration(text, "out of range");
    }
    total += value;
    if (total > kDurationLimit) return InvalidDuration(text, "out of range");
  }
  if (negative) {
    // -2^63 is representable; negate in unsigned arithmetic.
    return Duration{static_cast<int64_t>(~total + 1)};
  }
  // Exactly 2^63 passes the loop but fits only as a negative value.
  if (total > kDurationLimit - 1) return InvalidDuration(text, "out of range");
  return Duration{static_cast<int64_t>(total)};
}

core::Result<bool> ParseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"", "0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) return false;
  }
  return core::Errorf(core::Code::kInvalidArgument, "invalid boolean \"{}\"",
                      text);
}

// The result must fit a signed integer of `bits` bits, from 1 to 64. A leading 0 means octal, so
// "010" is 8 and "08" is invalid.
core::Result<int64_t> ParseInteger(std::string_view text, int bits) {
  if (text.empty()) return int64_t{0};
  auto invalid = [&] {
    return core::Errorf(core::Code::kInvalidArgument, "invalid integer \"{}\"",
                        text);
  };
  std::string_view s = text;
  bool negative = false;
  if (s[0] == '-' || s[0] == '+') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return invalid();
  int base = 10;
  if (s[0] == '0') {
    // Requires a digit after the prefix: a bare "0x" is read as octal and fails on the x. Setting
    // bit 0x20 lower-cases the letter.
    char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t value = 0;
  const uint64_t limit = uint64_t{1} << (bits - 1);  // |minimum|
  bool out_of_range = false;
  for (char c : s) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      digit = (c | 0x20) - 'a' + 10;
    } else {
      return invalid();
    }
    if (digit >= base) return invalid();
    // For "3000000000" in 32 bits, 300000000 exceeds 2147483648 / 10 at the last digit, so it is
    // out of range.
    if (value >
        (limit - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) {
      out_of_range = true;  // keep scanning: a bad digit still wins
      continue;
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  // The limit itself is allowed only with a minus: "-2147483648" fits 32 bits, "2147483648" does
  // not.
  if (out_of_range || value > limit || (!negative && value == limit)) {
    return core::Errorf(core::Code::kInvalidArgument,
                        "integer \"{}\" is out of range for {} bits", text,
                        bits);
  }
  return negative ? static_cast<int64_t>(~value + 1)
                  : static_cast<int64_t>(value);
}

// NaN and the infinities are spelled out here, as JSON has no numbers for them.
void AppendFloat(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  core::JsonWriter::AppendDouble(out, value);
}

std::string FormatFloat(double value) {
  std::string out;
  AppendFloat(out, value);
  return out;
}

}  // namespace config
