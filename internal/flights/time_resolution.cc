/*
 * Turns clock times and day numbers into UTC instants by arithmetic on whole seconds and day
 * counts. MinutesOfDay and DateDays check the text; the functions that take minutes rely on that
 * check and only choose a date. They start from the reference instant's day, found with FloorDiv,
 * and differ in which neighbouring days they accept. No state is kept between calls.
 */
#include "internal/flights/time_resolution.h"

#include <string>

namespace flights {
namespace {

// True for an empty text, so callers test the length first.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int Two(std::string_view s, std::size_t at) {
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

int64_t FloorDiv(int64_t a, int64_t b) {
  // Division truncates toward zero, so a negative inexact quotient is one too high: -1 / 86400
  // gives 0, corrected to -1, the day before 1970-01-01.
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30,
                                  31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::optional<int> MinutesOfDay(std::string_view hhmm) {
  if (hhmm.size() != 4 || !AllDigits(hhmm)) return std::nullopt;
  const int h = Two(hhmm, 0), m = Two(hhmm, 2);
  if (h > 23 || m > 59) return std::nullopt;
  return h * 60 + m;
}

std::optional<int64_t> DateDays(std::string_view yymmdd) {
  if (yymmdd.size() != 6 || !AllDigits(yymmdd)) return std::nullopt;
  const int64_t year = 2000 + Two(yymmdd, 0);
  const int month = Two(yymmdd, 2), day = Two(yymmdd, 4);
  // The month is tested before DaysInMonth runs, because that indexes its table by month - 1.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) {
    return std::nullopt;
  }
  return core::DaysFromCivil(year, month, day);
}

std::string DateText(int64_t days) {
  const core::CivilDate d = core::CivilFromDays(days);
  std::string out(6, '0');
  // The century is dropped, so only days in 2000 to 2099 come back unchanged through DateDays.
  const int fields[] = {static_cast<int>(d.year % 100), d.month, d.day};
  for (int i = 0; i < 3; ++i) {
    out[2 * i] = static_cast<char>('0' + fields[i] / 10);
    out[2 * i + 1] = static_cast<char>('0' + fields[i] % 10);
  }
  return out;
}

std::optional<core::Instant> ResolveFilingTime(std::string_view ddhhmm,
                                               core::Instant received) {
  if (ddhhmm.size() != 6 || !AllDigits(ddhhmm)) return std::nullopt;
  const int day = Two(ddhhmm, 0);
  const std::optional<int> minutes = MinutesOfDay(ddhhmm.substr(2));
  if (!minutes || day < 1) return std::nullopt;
  const int64_t r = received.UnixSeconds();
  const core::CivilDate rd = core::CivilFromDays(FloorDiv(r, kDay));
  int64_t year = rd.year;
  int month = rd.month;
  // This month first, then the one before; never further back.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A day this month lacks falls through to the month before: day 30 received on 1 February
    // gives 30 January.
    if (day <= DaysInMonth(year, month)) {
      const int64_t t =
          core::DaysFromCivil(year, month, day) * kDay + *minutes * kMinute;
      // Only the future is limited. Day 01 received on the 30th stays in this month, 29 days back.
      if (t <= r + 12 * kHour) return core::Instant(t, 0);
    }
    if (--month == 0) {
      month = 12;
      --year;
    }
  }
  return std::nullopt;
}

core::Instant EobtOnDate(int64_t days, int minutes) {
  return core::Instant(days * kDay + minutes * kMinute, 0);
}

core::Instant InferEobt(int minutes, core::Instant ref, int64_t grace) {
  const int64_t r = ref.UnixSeconds();
  int64_t t = FloorDiv(r, kDay) * kDay + minutes * kMinute;
  // Only a move forward is tried: with `ref` at 00:10, 2350 becomes 23:50 the same day, not twenty
  // minutes earlier.
  if (t < r - grace) t += kDay;
  return core::Instant(t, 0);
}

core::Instant DelayedEobt(core::Instant old_eobt, int minutes) {
  const int64_t old = old_eobt.UnixSeconds();
  int64_t t = FloorDiv(old, kDay) * kDay + minutes * kMinute;
  if (t <= old) t += kDay;
  return core::Instant(t, 0);
}

core::Instant NearestTimeOfDay(core::Instant around, int minutes) {
  const int64_t a = around.UnixSeconds();
  int64_t best = 0;
  bool have = false;
  for (int64_t d = -1; d <= 1; ++d) {
    const int64_t t = (FloorDiv(a, kDay) + d) * kDay + minutes * kMinute;
    const int64_t dist = t > a ? t - a : a - t;
    const int64_t best_dist = best > a ? best - a : a - best;
    // Days run from early to late and the test is strict, so a tie keeps the earlier: around noon,
    // minute 0 gives the midnight just past. `have` makes the first candidate count whatever
    // `best` holds.
    if (!have || dist < best_dist) best = t;
    have = true;
  }
  return core::Instant(best, 0);
}

std::optional<core::Instant> TimeInWindow(core::Instant anchor, int minutes,
                                          int64_t from, int64_t to,
                                          bool open_from) {
  const int64_t a = anchor.UnixSeconds();
  for (int64_t d = -1; d <= 1; ++d) {
    const int64_t t = (FloorDiv(a, kDay) + d) * kDay + minutes * kMinute;
    const bool after_from = open_from ? t > a + from : t >= a + from;
    // Returns the earliest date that fits, which matters when a window is longer than a day and
    // holds two.
    if (after_from && t <= a + to) return core::Instant(t, 0);
  }
  return std::nullopt;
}

}  // namespace flights
