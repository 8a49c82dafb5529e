#ifndef INTERNAL_FLIGHTS_FLIGHT_JSON_H_
#define INTERNAL_FLIGHTS_FLIGHT_JSON_H_

#include <string>

#include "internal/flights/engine.h"
#include "internal/flights/flight.h"

namespace flights {

// Appends one compact JSON line (ended by "\n") per flight, in the order
// of result.flights, then one {"unlinked": {...}} line per unlinked
// entry. A flight line holds, in this order:
//   aircraft_id, departure_aerodrome, destination_aerodrome  strings
//   eobt                     RFC 3339 UTC, "2024-06-10T10:45:00Z"
//   dof                      "2024-06-10" (as filed) or null
//   state                    "filed" ... "cancelled"
//   actual_departure, actual_arrival   RFC 3339 or null
//   arrival_aerodrome, arrival_aerodrome_name  string or null
//   diverted, refiled        true/false (refiled: it replaced a cancelled
//                            flight)
//   plan                     {flight_rules, flight_type, aircraft_type,
//                            wake_turbulence, equipment, cruising_speed,
//                            cruising_level, route, total_eet: string or
//                            null; alternates: array of strings;
//                            other_information: object of the field-18
//                            items in their usual order (STS PBN NAV COM
//                            DAT SUR DEP DEST DOF REG EET SEL TYP CODE DLE
//                            OPR ORGN PER ALTN RALT TALT RIF RMK), keys as
//                            written ("DOF"), values strings, {} for none;
//                            supplementary_information: string or null}
//   messages                 the number of applied history entries
//   history (with_history)   array of entries, in replay order
// An entry (in history, and the value of "unlinked") holds category
// (string), role, reason (code or null), filed_at (RFC 3339 or null),
// file; an unlinked entry also candidates: an array of FlightReference
// strings. No flight identifier appears, so the text is the same for
// every arrival order of the same messages.
void AppendResultJson(std::string& out, const Result& result,
                      bool with_history);
std::string ResultJson(const Result& result, bool with_history);

}  // namespace flights

#endif  // INTERNAL_FLIGHTS_FLIGHT_JSON_H_
