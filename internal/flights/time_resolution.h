#ifndef INTERNAL_FLIGHTS_TIME_RESOLUTION_H_
#define INTERNAL_FLIGHTS_TIME_RESOLUTION_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/core/instant.h"

// The times of ATS messages, which carry only day, hours and minutes, made
// into instants. Pure functions; all times UTC.
namespace flights {

inline constexpr int64_t kMinute = 60;
inline constexpr int64_t kHour = 60 * kMinute;
inline constexpr int64_t kDay = 24 * kHour;

// "HHMM" as minutes after midnight; nullopt unless four digits naming a
// time of day (00:00 to 23:59).
std::optional<int> MinutesOfDay(std::string_view hhmm);

// A date of flight "YYMMDD" (century 20) as days since 1970-01-01;
// nullopt unless six digits naming a calendar day (so "230229" fails).
std::optional<int64_t> DateDays(std::string_view yymmdd);
// The day `days` since 1970-01-01 as "YYMMDD".
std::string DateText(int64_t days);

// A filing time "DDHHMM" resolved against the time of receipt: that day of
// the month of receipt, or of the month before when the day does not exist
// in it or would lie more than 12 h after receipt. nullopt (the caller
// uses the receipt and flags the message) when no such day exists or the
// text is no DDHHMM.
std::optional<core::Instant> ResolveFilingTime(std::string_view ddhhmm,
                                               core::Instant received);

// The EOBT from its time of day and a valid date of flight.
core::Instant EobtOnDate(int64_t days, int minutes);

// The EOBT of a plan without DOF: the time of day on the date of `ref`
// (filing time, else receipt), one day later when that lies more than
// `grace` seconds before `ref`; so it falls in [ref - grace,
// ref + 24 h - grace).
core::Instant InferEobt(int minutes, core::Instant ref,
                        int64_t grace = 30 * kMinute);

// The new EOBT of a delay: always later than the old one, so the time of
// day on the old EOBT's date, or on the next day when it is not later
// than the old EOBT. In (old, old + 24 h].
core::Instant DelayedEobt(core::Instant old_eobt, int minutes);

// The instant with this time of day nearest to `around` (a modification
// of field 13 without a new DOF), the earlier one on a tie.
core::Instant NearestTimeOfDay(core::Instant around, int minutes);

// The instant with this time of day, on the anchor's date or the day
// before or after, that lies in [anchor + from, anchor + to] (`from`
// exclusive when `open_from`); nullopt when none does. A DEP uses the
// EOBT and [-3 h, +12 h]; an ARR the ATD (else the EOBT) and
// (0, flight period].
std::optional<core::Instant> TimeInWindow(core::Instant anchor, int minutes,
                                          int64_t from, int64_t to,
                                          bool open_from);

}  // namespace flights

#endif  // INTERNAL_FLIGHTS_TIME_RESOLUTION_H_
