/*
 * Checks the RFC 3339 text of an instant, the local offset it picks up, and the calendar and digit
 * helpers beneath it against fixed expected values. Only the local-offset test reads the clock,
 * and it also changes the process's time zone; the others work on constants.
 */
#include "internal/core/instant.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "internal/core/time_text.h"

namespace core {
namespace {

TEST(InstantTest, Rfc3339Forms) {
  struct Case {
    const char* name;
    Instant in;
    const char* want;
  };
  // 1723616964 is 19949 days and 23364 seconds, hence 06:29:24; an offset of 7 hours moves only
  // the wall clock, to 13:29:24. 120000 nanoseconds is 000120000 in nine digits, so the leading
  // zeros stay and the text ends in .00012.
  const Case cases[] = {
      {"zero instant", Instant(), "0001-01-01T00:00:00Z"},
      {"half second", Instant(1723616964, 500000000), "2024-08-14T06:29:24.5Z"},
      {"all nine digits", Instant(1723616964, 123456789),
       "2024-08-14T06:29:24.123456789Z"},
      {"trailing zeros removed", Instant(1723616964, 120000),
       "2024-08-14T06:29:24.00012Z"},
      {"positive offset shows local wall clock",
       Instant(1723616964, 0, 7 * 3600), "2024-08-14T13:29:24+07:00"},
      {"negative half-hour offset", Instant(1723616964, 0, -(3 * 3600 + 1800)),
       "2024-08-14T02:59:24-03:30"},
      {"epoch", Instant(0, 0), "1970-01-01T00:00:00Z"},
      {"leap day", Instant(951782400, 1), "2000-02-29T00:00:00.000000001Z"},
      {"zero instant at an offset", Instant(Instant::kZeroUnixSeconds, 0, 3600),
       "0001-01-01T01:00:00+01:00"},
      {"second before the epoch", Instant(-1, 0), "1969-12-31T23:59:59Z"},
      {"1900 has no leap day", Instant(-2203891201, 0), "1900-02-28T23:59:59Z"},
      {"last instant of year 9999", Instant(253402300799, 999999999),
       "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.in.Rfc3339(), c.want);
  }
  EXPECT_TRUE(Instant().IsZero());
  EXPECT_FALSE(Instant(0, 0).IsZero());
}

TEST(InstantTest, NowCarriesLocalOffset) {
  // A time taken just before, in another zone, must not leave its offset.
  setenv("TZ", "America/New_York", 1);
  tzset();
  // New York is 4 or 5 hours behind UTC depending on the season, so a bound holds all year.
  EXPECT_LT(Instant::Now().OffsetSeconds(), -3 * 3600);
  setenv("TZ", "Asia/Kolkata", 1);
  // Both times usually fall in one second, so the cached offset is dropped only because tzset
  // changed the zone names.
  tzset();
  const Instant now = Instant::Now();
  EXPECT_EQ(now.OffsetSeconds(), 5 * 3600 + 1800);
  EXPECT_NE(now.Rfc3339().find("+05:30"), std::string::npos);
  // TZ belongs to the whole process and would carry over into later tests.
  unsetenv("TZ");
  tzset();
}

TEST(InstantTest, CivilDaysRoundTrip) {
  for (int64_t days : {-719162LL, -1LL, 0LL, 11016LL, 19949LL, 2932896LL}) {
    const CivilDate d = CivilFromDays(days);
    EXPECT_EQ(DaysFromCivil(d.year, d.month, d.day), days);
  }
  // The round trip alone would pass if both directions were shifted alike; this pins the day
  // count.
  EXPECT_EQ(DaysFromCivil(1, 1, 1), -719162);
}

TEST(TimeTextTest, DigitsAndOffsets) {
  std::string out;
  AppendDigits(out, 7, 3);
  // The width is a minimum: 7 is padded to 007, while 12345 keeps all its digits.
  AppendDigits(out, 12345, 2);
  EXPECT_EQ(out, "00712345");
  struct Case {
    int32_t offset;
    bool colon;
    std::string want;
  };
  // The sign covers hours and minutes together: -34200 is minus 9.5 hours, so -09:30.
  for (const Case& c : std::vector<Case>{{0, true, "Z"},
                                         {19800, true, "+05:30"},
                                         {-3600, false, "-0100"},
                                         {-34200, true, "-09:30"}}) {
    SCOPED_TRACE(c.want);
    std::string text;
    AppendUtcOffset(text, c.offset, c.colon);
    EXPECT_EQ(text, c.want);
  }
  std::string dt;
  // A negative count must round down to the previous day, not towards zero.
  AppendDateTime(dt, WallClockOf(-1));
  EXPECT_EQ(dt, "1969-12-31T23:59:59");
}

}  // namespace
}  // namespace core
