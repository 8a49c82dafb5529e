#ifndef INTERNAL_FLIGHTS_FLIGHT_H_
#define INTERNAL_FLIGHTS_FLIGHT_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/instant.h"

// The flight model: what the engine makes of a set of ATS messages.
namespace flights {

// The phase of a flight. Written in JSON by StateName.
enum class State { kFiled, kDelayed, kDeparted, kArrived, kCancelled };
// "filed", "delayed", "departed", "arrived", "cancelled".
std::string_view StateName(State s);

// What a message did to the flight it is recorded on (or, for an unlinked
// entry, why it is on no flight). Written in JSON by RoleName.
enum class Role { kApplied, kDuplicate, kOrphan, kAmbiguous, kConflict };
// "applied", "duplicate", "orphan", "ambiguous", "conflict".
std::string_view RoleName(Role r);

// The one table of reason codes; kNone is written as JSON null. The
// comment of each is its meaning, repeated by ReasonMeaning.
#define FLIGHTS_REASONS(X)                                                     \
  X(kNone, "", "nothing to note")                                              \
  X(kNoMatch, "no_match", "orphan: no flight fits the message's key and time") \
  X(kPredatesPlan, "predates_plan",                                            \
    "orphan: the only fitting flight was filed after this message")            \
  X(kMatchesCancelledOnly, "matches_cancelled_only",                           \
    "orphan: a departure or arrival that fits only a cancelled flight")        \
  X(kSeveralMatches, "several_matches",                                        \
    "ambiguous: more than one live flight fits; nothing applied")              \
  X(kSuspiciousDelay, "suspicious_delay",                                      \
    "conflict: a delay that would move the EOBT more than 20 h later "         \
    "(an earlier EOBT needs a cancellation and a new plan)")                   \
  X(kEobtMismatch, "eobt_mismatch",                                            \
    "applied: linked by IFPLID although its EOBT differs from the flight's")   \
  X(kKeyFieldAmended, "key_field_amended",                                     \
    "applied: a modification changed the aircraft identification (7a) or "     \
    "the departure aerodrome (13a)")                                           \
  X(kDuplicateFpl, "duplicate_fpl",                                            \
    "duplicate: a flight plan with other content for a live flight of the "    \
    "same key; not applied, needs review")                                     \
  X(kRefiled, "refiled",                                                       \
    "applied: a flight plan that replaces a cancelled flight")                 \
  X(kAfterDeparture, "after_departure",                                        \
    "conflict: a delay or cancellation for a flight that has departed")        \
  X(kFlightArrived, "flight_arrived",                                          \
    "conflict: a modification, delay or cancellation for an arrived flight")   \
  X(kFlightCancelled, "flight_cancelled",                                      \
    "conflict: a modification or delay for a cancelled flight, or a second "   \
    "cancellation (duplicate)")                                                \
  X(kRepeatedEvent, "repeated_event",                                          \
    "duplicate: another text of a departure or arrival already recorded")      \
  X(kLateDeparture, "late_departure",                                          \
    "applied: a departure received after the arrival; sets the departure "     \
    "time only")                                                               \
  X(kInvalidFilingTime, "invalid_filing_time",                                 \
    "the filing time names no instant within 12 h before receipt; the time "   \
    "of receipt stands in for it")                                             \
  X(kInvalidDate, "invalid_date",                                              \
    "unlinked: the date of flight (DOF) names no calendar day")                \
  X(kUnreadable, "unreadable",                                                 \
    "unlinked: no FPL, CHG, DLA, CNL, DEP or ARR could be read")

enum class Reason {
#define FLIGHTS_REASON_ENUM(name, code, meaning) name,
  FLIGHTS_REASONS(FLIGHTS_REASON_ENUM)
#undef FLIGHTS_REASON_ENUM
};
// The code as written in JSON ("no_match"); empty for kNone.
std::string_view ReasonCode(Reason r);
// The one-line meaning of the code.
std::string_view ReasonMeaning(Reason r);

// One message as recorded on a flight, or unlinked.
struct HistoryEntry {
  std::string category;  // message type ("FPL", "DEP", ...), empty if none
  Role role = Role::kApplied;
  Reason reason = Reason::kNone;
  std::optional<core::Instant> filed_at;  // resolved filing time, if valid
  std::string file;                       // the input message's name
  // For unlinked entries: the flights that fit (ambiguous), the flight
  // that was filed later (predates_plan) or the cancelled flight
  // (matches_cancelled_only), each as FlightReference of the flight's
  // final key, sorted.
  std::vector<std::string> candidates;
  std::size_t order = 0;  // position in the replay order of all messages
};

// The current fields 8 to 19 of the plan after amendments. Empty is
// absent.
struct Plan {
  std::string flight_rules;             // 8a
  std::string flight_type;              // 8b
  std::string aircraft_type;            // 9b (with 9a, the number, when given)
  std::string wake_turbulence;          // 9c
  std::string equipment;                // field 10 whole ("SDFG/C")
  std::string cruising_speed;           // 15a
  std::string cruising_level;           // 15b
  std::string route;                    // 15c
  std::string total_eet;                // 16b, HHMM
  std::vector<std::string> alternates;  // 16c
  std::string other_information;        // field 18 text ("" for "0")
  std::string supplementary_information;  // field 19 text
};

// One flight: its current key, status, plan and history.
struct Flight {
  std::size_t id = 0;  // index in Result::flights; never rendered
  std::string aircraft_id;
  std::string departure_aerodrome;
  std::string destination_aerodrome;
  core::Instant eobt;
  std::string dof;  // the date of flight as currently filed, YYMMDD, or ""
  State state = State::kFiled;
  std::optional<core::Instant> actual_departure;
  std::optional<core::Instant> actual_arrival;
  std::string arrival_aerodrome;
  std::string arrival_aerodrome_name;  // when arrival_aerodrome is ZZZZ
  bool diverted = false;
  std::optional<std::size_t> refiled_from;  // id of the cancelled flight
  bool has_conflict = false;  // a conflict, or a message that fits it only
                              // as a cancelled flight
  Plan plan;
  // Every message recorded on the flight, in replay order.
  std::vector<HistoryEntry> history;
  // Earlier keys: aircraft ids, aerodromes, EOBTs and filed DOFs this
  // flight has had; messages quoting them still link.
  std::vector<std::string> aircraft_id_aliases;
  std::vector<std::string> departure_aliases;
  std::vector<std::string> destination_aliases;
  std::vector<core::Instant> eobt_aliases;
  std::vector<std::string> dof_aliases;  // YYMMDD
  std::vector<std::string> ifplids;

  // The number of history entries with role applied.
  std::size_t AppliedCount() const;
};

// An order-independent reference to a flight, by its final key:
// "ABC123 LFPG EGLL 2024-06-10T10:00:00Z".
std::string FlightReference(const Flight& f);

}  // namespace flights

#endif  // INTERNAL_FLIGHTS_FLIGHT_H_
