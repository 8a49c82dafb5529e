/*
 * Gives the flight model its output texts: names for states and roles, codes and meanings for
 * reasons, and the reference line of a flight. The two reason lookups index one table, expanded
 * from the same macro as the Reason enum, so a new reason needs only a new row there.
 */
#include "internal/flights/flight.h"

#include <algorithm>

namespace flights {

std::string_view StateName(State s) {
  switch (s) {
    case State::kFiled:
      return "filed";
    case State::kDelayed:
      return "delayed";
    case State::kDeparted:
      return "departed";
    case State::kArrived:
      return "arrived";
    case State::kCancelled:
      return "cancelled";
  }
  // Reached only by a value outside the enum; without a default label the compiler can warn about
  // an unhandled state.
  return "";
}

std::string_view RoleName(Role r) {
  switch (r) {
    case Role::kApplied:
      return "applied";
    case Role::kDuplicate:
      return "duplicate";
    case Role::kOrphan:
      return "orphan";
    case Role::kAmbiguous:
      return "ambiguous";
    case Role::kConflict:
      return "conflict";
  }
  return "";
}

namespace {

struct ReasonRow {
  std::string_view code;
  std::string_view meaning;
};

// Row n belongs to the enumerator with value n, because nothing in the enum sets a value by hand.
constexpr ReasonRow kReasons[] = {
#define FLIGHTS_REASON_ROW(name, code, meaning) {code, meaning},
    FLIGHTS_REASONS(FLIGHTS_REASON_ROW)
#undef FLIGHTS_REASON_ROW
};

}  // namespace

std::string_view ReasonCode(Reason r) {
  return kReasons[static_cast<int>(r)].code;
}

std::string_view ReasonMeaning(Reason r) {
  return kReasons[static_cast<int>(r)].meaning;
}

std::size_t Flight::AppliedCount() const {
  return std::count_if(
      history.begin(), history.end(),
      [](const HistoryEntry& e) { return e.role == Role::kApplied; });
}

// Reads the current key, so the text changes when an amendment changes the flight.
std::string FlightReference(const Flight& f) {
  std::string out = f.aircraft_id;
  out += ' ';
  out += f.departure_aerodrome;
  out += ' ';
  out += f.destination_aerodrome;
  out += ' ';
  f.eobt.AppendRfc3339(out);
  return out;
}

}  // namespace flights
