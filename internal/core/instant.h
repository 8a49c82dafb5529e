#ifndef INTERNAL_CORE_INSTANT_H_
#define INTERNAL_CORE_INSTANT_H_

#include <cstdint>
#include <string>

namespace core {

// A point in time with nanosecond resolution and the UTC offset of the zone
// in which it was taken. A default-constructed Instant is the zero instant,
// 0001-01-01T00:00:00Z, which a signed 64-bit count of nanoseconds since
// 1970 could not hold; so the instant is kept as whole seconds since the
// Unix epoch plus nanoseconds.
class Instant {
 public:
  // Seconds from 0001-01-01T00:00:00Z to the Unix epoch.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  constexpr Instant() = default;
  // `nanos` must be in [0, 1e9); `offset_seconds` is east of UTC.
  constexpr Instant(int64_t unix_seconds, int32_t nanos,
                    int32_t offset_seconds = 0)
      : unix_seconds_(unix_seconds),
        nanos_(nanos),
        offset_seconds_(offset_seconds) {}

  // The current time in the process's local time zone.
  static Instant Now();
  // The current time with offset zero.
  static Instant NowUtc();

  bool IsZero() const {
    return unix_seconds_ == kZeroUnixSeconds && nanos_ == 0;
  }
  int64_t UnixSeconds() const { return unix_seconds_; }
  int32_t Nanos() const { return nanos_; }
  int32_t OffsetSeconds() const { return offset_seconds_; }

  // Appends the RFC 3339 form: "2024-08-14T06:29:24.5Z", up to nine
  // fraction digits with trailing zeros removed (no dot for a zero
  // fraction), Z for offset zero, else "+hh:mm"/"-hh:mm". Wall-clock fields
  // are those of the instant's own offset.
  void AppendRfc3339(std::string& out) const;
  std::string Rfc3339() const;

  // The same instant and offset compare equal.
  friend bool operator==(const Instant&, const Instant&) = default;

 private:
  int64_t unix_seconds_ = kZeroUnixSeconds;
  int32_t nanos_ = 0;
  int32_t offset_seconds_ = 0;
};

// The proleptic Gregorian calendar, for the years 0001 to 9999 that
// timestamps are written in (the calendar of std::chrono, which reaches
// further, to the years -32767 to 32767).
struct CivilDate {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};
// The date `days` after 1970-01-01.
CivilDate CivilFromDays(int64_t days);
// The days from 1970-01-01 to the date; a day past the end of its month
// counts on into the next one (02-30 is 03-02, or 03-01 in a leap year).
int64_t DaysFromCivil(int64_t year, int month, int day);

}  // namespace core

#endif  // INTERNAL_CORE_INSTANT_H_
