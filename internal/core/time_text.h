#ifndef INTERNAL_CORE_TIME_TEXT_H_
#define INTERNAL_CORE_TIME_TEXT_H_

#include <cstdint>
#include <string>

namespace core {

// Appends |value| in decimal, zero-padded to at least `width` digits.
void AppendDigits(std::string& out, int64_t value, int width);

// The wall-clock fields of a point in time at some offset.
struct WallClock {
  int64_t year;
  int month, day, hour, minute, second;
};

// The wall clock `local_seconds` after 1970-01-01T00:00:00 (the offset
// already added).
WallClock WallClockOf(int64_t local_seconds);

// Appends "2024-08-14T06:29:24".
void AppendDateTime(std::string& out, const WallClock& w);

// Appends "Z" for a zero offset, else the offset in whole minutes as
// "+hh:mm" (`with_colon`) or "+hhmm".
void AppendUtcOffset(std::string& out, int32_t offset_seconds, bool with_colon);

}  // namespace core

#endif  // INTERNAL_CORE_TIME_TEXT_H_
