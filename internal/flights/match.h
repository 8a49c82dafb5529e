#ifndef INTERNAL_FLIGHTS_MATCH_H_
#define INTERNAL_FLIGHTS_MATCH_H_

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "internal/core/instant.h"
#include "internal/flights/flight.h"
#include "internal/flights/message.h"

// Association: whether a message fits a flight, and which of the fitting
// flights it goes to. Pure functions of the message and the flights.
namespace flights {

// The EOBT tolerance of a CHG, CNL or ARR that quotes field 13b: a delay
// need be reported only beyond 30 minutes.
inline constexpr int kEobtToleranceMinutes = 29;

// True when the message's key (7a, 13a, 16a when given, DOF when given)
// names the flight, now or by one of its earlier keys.
bool KeyFits(const FlightMessage& m, const Flight& f);

// A CHG, DLA, CNL, DEP or ARR against one flight (FPL is not associated
// this way). On a fit, `at` is the resolved time the message reports: the
// ATD of a DEP, the ATA of an ARR.
//   CHG, CNL: 13b within 29 minutes (time of day) of the EOBT or an
//             earlier EOBT; DOF as filed or an alias.
//   DLA:      the key only; the new EOBT is later by construction.
//   DEP:      13b in [EOBT - 3 h, EOBT + 12 h]; a flight that departed
//             fits only a DEP repeating its ATD.
//   ARR:      17b in (ATD, or else EOBT; + the flight period], 13b when
//             given as for CNL, 16a as the destination; a flight that
//             arrived fits only an ARR repeating its arrival.
// `exact`: 13b equals the EOBT or an earlier one to the minute; among
// several fitting flights the exact ones are taken.
struct Fit {
  bool fits = false;
  bool exact = false;
  std::optional<core::Instant> at;
};
Fit FitsFlight(const FlightMessage& m, const Flight& f);

// True when an FPL names a flight that is not cancelled with the same
// aircraft id, aerodromes and EOBT: a second plan for it, not a flight.
bool SamePlanKey(const FlightMessage& m, core::Instant eobt, const Flight& f);

// Which of the fitting flights a message goes to.
struct Candidate {
  std::size_t flight;
  State state;
};
struct Choice {
  enum What { kNone, kOne, kSeveral } what = kNone;
  std::vector<std::size_t> flights;  // kOne: one; kSeveral: all of them
  bool cancelled_only = false;       // every flight chosen is cancelled
};
// Live flights (filed, delayed, departed) first: exactly one is the
// choice, several are ambiguous. Without a live one, the same among the
// arrived, then among the cancelled.
Choice Choose(std::span<const Candidate> fitting);

}  // namespace flights

#endif  // INTERNAL_FLIGHTS_MATCH_H_
