/*
 * Runs the time functions over tables of named cases, mostly at month ends, leap days, year ends
 * and the exact edges of the limits. At builds the input instants from short texts, and results
 * are compared as RFC 3339 text. Text shows an empty optional as "none", so refusals and instants
 * fit the same column of a table. SCOPED_TRACE puts the case name into a failure, since the loops
 * share one expectation line.
 */
#include "internal/flights/time_resolution.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace flights {
namespace {

// "2024-03-01T00:03" (UTC, to the minute) as an instant.
core::Instant At(const std::string& s) {
  // Fields sit at fixed columns and the seconds are zero, so every input falls on a whole minute.
  const int64_t days =
      core::DaysFromCivil(std::stoi(s.substr(0, 4)), std::stoi(s.substr(5, 2)),
                          std::stoi(s.substr(8, 2)));
  return core::Instant(days * kDay + std::stoi(s.substr(11, 2)) * kHour +
                           std::stoi(s.substr(14, 2)) * kMinute,
                       0);
}

std::string Text(const std::optional<core::Instant>& t) {
  return t ? t->Rfc3339() : "none";
}

// With receipt at 10:00 the limit is 22:00: 2200 is still accepted this month, and 2201 falls back
// to 15 May. Day 31 received on 1 May gives none, because 31 May is too far ahead, April has no
// such day and March is not tried.
TEST(TimeResolutionTest, FilingTime) {
  struct Case {
    std::string name, received, ddhhmm, want;
  } cases[] = {
      {"leap day of the month before", "2024-03-01T00:03", "292358",
       "2024-02-29T23:58:00Z"},
      {"year before", "2025-01-01T00:02", "312359", "2024-12-31T23:59:00Z"},
      {"day missing in this and the month before", "2024-05-01T06:00", "310555",
       "none"},
      {"same day", "2024-06-15T10:00", "150958", "2024-06-15T09:58:00Z"},
      {"no leap day in 2023", "2023-03-01T00:03", "292358", "none"},
      {"up to 12 h ahead is this month", "2024-06-15T10:00", "152200",
       "2024-06-15T22:00:00Z"},
      {"more than 12 h ahead is last month", "2024-06-15T10:00", "152201",
       "2024-05-15T22:01:00Z"},
      {"day 31 after a 30-day month", "2024-07-01T00:10", "302350",
       "2024-06-30T23:50:00Z"},
      {"hour 24 is no time", "2024-06-15T10:00", "152400", "none"},
      {"day 00 is no day", "2024-06-15T10:00", "001000", "none"},
      {"not digits", "2024-06-15T10:00", "15A000", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(ResolveFilingTime(c.ddhhmm, At(c.received))), c.want);
  }
}

TEST(TimeResolutionTest, EobtWithDateOfFlight) {
  struct Case {
    std::string name, dof, hhmm, want;
  } cases[] = {
      {"year end", "241231", "2350", "2024-12-31T23:50:00Z"},
      {"leap day", "240229", "0005", "2024-02-29T00:05:00Z"},
      {"no leap day in 2023", "230229", "0005", "none"},
      {"month 13", "241301", "0005", "none"},
      {"day 31 of April", "240431", "0005", "none"},
      {"hour 24", "240610", "2400", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<int64_t> days = DateDays(c.dof);
    const std::optional<int> minutes = MinutesOfDay(c.hhmm);
    std::optional<core::Instant> got;
    // Both parts must parse before the instant is built. If either is refused, `got` stays empty
    // and reads as "none", so a row needs only one bad part.
    if (days && minutes) got = EobtOnDate(*days, *minutes);
    EXPECT_EQ(Text(got), c.want);
  }
  // DateText must undo DateDays, shown here on a leap day.
  EXPECT_EQ(DateText(*DateDays("240229")), "240229");
}

// Relies on the default grace of 30 minutes. Filed at 08:20 the limit is 07:50, so 0800 stays on
// that day and 0740 moves to the next. Filed at 08:30 the limit is 08:00 itself, which still
// counts as that day.
TEST(TimeResolutionTest, EobtWithoutDateOfFlight) {
  struct Case {
    std::string name, filed, hhmm, want;
  } cases[] = {
      {"year rollover", "2024-12-31T22:10", "0030", "2025-01-01T00:30:00Z"},
      {"month end, no leap day", "2023-02-28T23:40", "0015",
       "2023-03-01T00:15:00Z"},
      {"month end, leap day", "2024-02-28T23:40", "0015",
       "2024-02-29T00:15:00Z"},
      {"within the grace: already late", "2024-07-10T08:20", "0800",
       "2024-07-10T08:00:00Z"},
      {"grace edge: exactly 30 min before", "2024-07-10T08:30", "0800",
       "2024-07-10T08:00:00Z"},
      {"past the grace: tomorrow", "2024-07-10T08:20", "0740",
       "2024-07-11T07:40:00Z"},
      {"later today", "2024-07-10T08:20", "2330", "2024-07-10T23:30:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InferEobt(*MinutesOfDay(c.hhmm), At(c.filed)).Rfc3339(), c.want);
  }
}

// Covers both sides of the comparison with the old time. From 10:00, 1045 stays on the same day,
// while 0900 and 1000 move to the next, 23 h and 24 h later.
TEST(TimeResolutionTest, DelayedEobt) {
  struct Case {
    std::string name, old_eobt, hhmm, want;
  } cases[] = {
      {"past midnight", "2024-06-30T23:50", "0040", "2024-07-01T00:40:00Z"},
      {"past the year end", "2024-12-31T23:30", "0015", "2025-01-01T00:15:00Z"},
      {"later the same day", "2024-06-10T10:00", "1045",
       "2024-06-10T10:45:00Z"},
      {"earlier time of day reads as +23 h", "2024-06-10T10:00", "0900",
       "2024-06-11T09:00:00Z"},
      {"the same time of day is a whole day", "2024-06-10T10:00", "1000",
       "2024-06-11T10:00:00Z"},
      {"past a leap day", "2024-02-28T23:50", "0010", "2024-02-29T00:10:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DelayedEobt(At(c.old_eobt), *MinutesOfDay(c.hhmm)).Rfc3339(),
              c.want);
  }
}

// Departure rows use the closed window from 3 h before to 12 h after the anchor; arrival rows
// leave out the anchor itself. For 2301 against 10:00, the same day is 13 h 1 min late and the day
// before is 10 h 59 min early, so nothing fits. For 0955, the next day lies 23 h 55 min on, past
// the 20 h.
TEST(TimeResolutionTest, DepartureAndArrivalInWindow) {
  struct Case {
    std::string name, anchor, hhmm;
    int64_t from, to;
    bool open_from;
    std::string want;
  } cases[] = {
      {"departure after midnight", "2024-12-31T23:55", "0007", -3 * kHour,
       12 * kHour, false, "2025-01-01T00:07:00Z"},
      {"early departure, day before", "2024-03-01T00:10", "2358", -3 * kHour,
       12 * kHour, false, "2024-02-29T23:58:00Z"},
      {"departure 13 h late is outside", "2024-06-10T10:00", "2301", -3 * kHour,
       12 * kHour, false, "none"},
      {"arrival next month", "2024-01-31T22:30", "0410", 0, 20 * kHour, true,
       "2024-02-01T04:10:00Z"},
      {"arrival before the anchor is next day, past a 20 h period",
       "2024-06-30T10:00", "0955", 0, 20 * kHour, true, "none"},
      {"arrival at the anchor is not after it", "2024-06-30T10:00", "1000", 0,
       20 * kHour, true, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(TimeInWindow(At(c.anchor), *MinutesOfDay(c.hhmm), c.from,
                                c.to, c.open_from)),
              c.want);
  }
}

// Minutes are given as numbers here, so 40 means 0040. From 23:50 the next day's 00:40 is 50
// minutes off, against 23 h 10 min for the same day's.
TEST(TimeResolutionTest, NearestTimeOfDay) {
  EXPECT_EQ(NearestTimeOfDay(At("2024-06-30T23:50"), 40).Rfc3339(),
            "2024-07-01T00:40:00Z");
  EXPECT_EQ(NearestTimeOfDay(At("2024-07-01T00:40"), 23 * 60 + 50).Rfc3339(),
            "2024-06-30T23:50:00Z");
  // The nearest time may lie before the reference: 09:00 is one hour back. DelayedEobt would move
  // the same input to the next day.
  EXPECT_EQ(NearestTimeOfDay(At("2024-06-10T10:00"), 9 * 60).Rfc3339(),
            "2024-06-10T09:00:00Z");
}

}  // namespace
}  // namespace flights
