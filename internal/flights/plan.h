#ifndef INTERNAL_FLIGHTS_PLAN_H_
#define INTERNAL_FLIGHTS_PLAN_H_

#include <string_view>

#include "internal/domain/fpl.h"
#include "internal/flights/flight.h"

// The plan fields of a flight as a flight plan gives them and as a
// modification (field 22) replaces them, each field whole.
namespace flights {

// Fields 8 to 19 of a flight plan read by the field-reading profile.
Plan PlanFromFpl(const domain::FPL& fpl);

// Replaces plan field `field` (8, 9, 10, 15, 16, 18 or 19) with the
// content of an amendment, whole: "16/EGKK0115 EGLL" sets the total EET
// and the alternates (the destination is the key's, set by the caller).
// Returns false for a field the plan does not hold (7, 13, 14, ...).
bool AmendPlan(Plan& plan, std::string_view field, std::string_view value);

// The period within which an arrival may follow the departure: twice the
// total EET but at least EET + 6 h, at most 20 h; 20 h without EET.
int64_t FlightPeriodSeconds(const Plan& plan);

}  // namespace flights

#endif  // INTERNAL_FLIGHTS_PLAN_H_
