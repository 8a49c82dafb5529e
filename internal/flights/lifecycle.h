#ifndef INTERNAL_FLIGHTS_LIFECYCLE_H_
#define INTERNAL_FLIGHTS_LIFECYCLE_H_

#include <optional>

#include "internal/core/instant.h"
#include "internal/flights/flight.h"
#include "internal/flights/message.h"

// The lifecycle of a flight: what a message does in each state, and the
// change it makes when applied.
namespace flights {

// The role and reason a CHG, DLA, CNL, DEP or ARR gets on a flight in
// state `from` (`has_departure`: an ATD is recorded). Role kOrphan means
// it stays on no flight (a DEP or ARR that fits only a cancelled flight).
//
//   from \ msg  CHG       DLA            CNL            DEP            ARR
//   filed       applied   applied        applied        applied        applied
//   delayed     applied   applied        applied        applied        applied
//   departed    applied   conflict (1)   conflict (1)   duplicate (4)  applied
//   arrived     conflict  conflict (2)   conflict (2)   applied (5) duplicate
//   (4) cancelled   conflict  conflict (3)   duplicate (3)  orphan (6) orphan
//   (6)
//
// (1) after_departure (2) flight_arrived (3) flight_cancelled
// (4) repeated_event (5) late_departure; duplicate, repeated_event, when
// the ATD is already known (6) matches_cancelled_only.
struct Step {
  Role role;
  Reason reason;
};
Step Transition(State from, Kind kind, bool has_departure);

// A delay that moves the EOBT later by more than 20 h was most likely
// meant to set an earlier time, which takes a cancellation and a new plan.
bool SuspiciousDelay(core::Instant old_eobt, core::Instant new_eobt);

// Starts a flight from a flight plan whose EOBT is `eobt`.
Flight NewFlight(const FlightMessage& fpl, core::Instant eobt);

// What applying a message changed.
struct Applied {
  bool key_changed = false;        // 7a, 13a, 16a, EOBT or DOF
  bool key_field_amended = false;  // 7a or 13a
  bool suspicious_delay = false;   // a DLA not applied
};
// Applies a CHG, DLA, CNL, DEP or ARR that Transition accepted; `at` is
// the time FitsFlight resolved (ATD of a DEP, ATA of an ARR). The old key
// values stay as aliases.
Applied Apply(const FlightMessage& m, std::optional<core::Instant> at,
              Flight& f);

}  // namespace flights

#endif  // INTERNAL_FLIGHTS_LIFECYCLE_H_
