/*
 * Splits a count of local seconds into date and time of day and writes such parts, and UTC
 * offsets, as digits padded with zeros.
 */
#include "internal/core/time_text.h"

#include "internal/core/instant.h"

namespace core {

void AppendDigits(std::string& out, int64_t value, int width) {
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  // The sign is dropped. Negating as unsigned keeps the lowest int64_t value from overflowing.
  uint64_t v = value < 0 ? uint64_t{0} - static_cast<uint64_t>(value)
                         : static_cast<uint64_t>(value);
  // Digits are made from the last one backward, at least one, so 0 still prints. The width is a
  // minimum: 7 at width 3 gives 007, 1234 at width 2 stays whole.
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (end - p < width && p > buf) *--p = '0';
  out.append(p, end);
}

WallClock WallClockOf(int64_t local_seconds) {
  int64_t days = local_seconds / 86400;
  int64_t secs = local_seconds % 86400;
  // -1 becomes day -1 and second 86399, which is 23:59:59 on the day before.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  const CivilDate date = CivilFromDays(days);
  return {date.year,
          date.month,
          date.day,
          static_cast<int>(secs / 3600),
          static_cast<int>(secs / 60 % 60),
          static_cast<int>(secs % 60)};
}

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

void AppendUtcOffset(std::string& out, int32_t offset_seconds,
                     bool with_colon) {
  if (offset_seconds == 0) {
    out += 'Z';
    return;
  }
  out += offset_seconds < 0 ? '-' : '+';
  // Works on the size without its sign: -12600 gives 210 minutes, so -0330.
  const int32_t minutes =
      (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
  AppendDigits(out, minutes / 60, 2);
  if (with_colon) out += ':';
  AppendDigits(out, minutes % 60, 2);
}

}  // namespace core
