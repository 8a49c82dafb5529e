/*
 * Fills the plan fields of a flight, either from a whole flight plan or one amended field at a
 * time, and derives from them how long an arrival may take. PlanFromFpl and AmendPlan share
 * helpers where their input has the same form. A helper overwrites all the parts it covers, so
 * nothing of an old value survives an amendment. The EET is kept as text and parsed when
 * FlightPeriodSeconds needs it.
 */
#include "internal/flights/plan.h"

#include <algorithm>
#include <string>

#include "internal/flights/time_resolution.h"
#include "internal/parsers/icao_fields.h"
#include "internal/parsers/whitespace.h"

namespace flights {
namespace {

using parsers::icao::IsDigit;

std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && parsers::icao::IsBlank(s[i])) ++i;
    const std::size_t b = i;
    while (i < s.size() && !parsers::icao::IsBlank(s[i])) ++i;
    if (i > b) out.emplace_back(s.substr(b, i - b));
  }
  return out;
}

// "IS" gives rules "I" and type "S"; an empty value clears both.
void Set8(Plan& p, std::string_view v) {
  p.flight_rules.assign(v.substr(0, std::min<std::size_t>(1, v.size())));
  p.flight_type.assign(v.size() > 1 ? v.substr(1, 1) : std::string_view());
}

void Set9(Plan& p, std::string_view v) {
  const std::size_t slash = v.find('/');
  // Without a slash, the whole value is the type and the wake category is cleared.
  p.aircraft_type.assign(v.substr(0, slash));
  p.wake_turbulence.assign(slash == std::string_view::npos
                               ? std::string_view()
                               : v.substr(slash + 1));
}

// "N0450F310" into speed and level; the speed is N or K and 4 digits, or M
// and 3.
void SetSpeedAndLevel(Plan& p, std::string_view v) {
  // "M082F350" splits after 4 characters, "N0450F310" after 5. A value no longer than that leaves
  // the level empty.
  const std::size_t n = !v.empty() && v[0] == 'M' ? 4 : 5;
  p.cruising_speed.assign(v.substr(0, std::min(n, v.size())));
  p.cruising_level.assign(v.size() > n ? v.substr(n) : std::string_view());
}

void Set15(Plan& p, std::string_view v) {
  const std::string_view trimmed = parsers::TrimSpace(v);
  const auto [first, rest] = parsers::icao::FirstWord(trimmed);
  SetSpeedAndLevel(p, first);
  p.route.assign(rest);
}

// "EGKK0115 EGLL EGLF": the total EET after the destination, then the
// alternates.
void Set16(Plan& p, std::string_view v) {
  std::vector<std::string> words = Words(v);
  // Cleared before the early return, so an empty amendment erases both the EET and the alternates.
  p.total_eet.clear();
  p.alternates.clear();
  if (words.empty()) return;
  const std::string& first = words[0];
  // The size test guards begin() + 4. A bare "EGKK" leaves the EET empty, and FlightPeriodSeconds
  // then allows 20 h.
  if (first.size() == 8 &&
      std::all_of(first.begin() + 4, first.end(), IsDigit)) {
    p.total_eet = first.substr(4);
  }
  p.alternates.assign(words.begin() + 1, words.end());
}

}  // namespace

Plan PlanFromFpl(const domain::FPL& fpl) {
  Plan p;
  Set8(p, fpl.FlightRulesAndType);
  Set9(p, fpl.AircraftID);           // the reader keeps field 9 here
  p.equipment = fpl.SSRModeAndCode;  // and field 10 here
  SetSpeedAndLevel(p, fpl.CruisingSpeedAndLevel);
  p.route = fpl.Route;
  p.total_eet = fpl.EstimatedArrivalTime;
  p.alternates = Words(fpl.AlternateAirport);
  p.other_information = fpl.OtherInfo;
  p.supplementary_information = fpl.SupplementaryInfo;
  return p;
}

bool AmendPlan(Plan& plan, std::string_view field, std::string_view value) {
  value = parsers::TrimSpace(value);
  if (field == "8") {
    Set8(plan, value);
  } else if (field == "9") {
    Set9(plan, value);
  } else if (field == "10") {
    plan.equipment.assign(value);
  } else if (field == "15") {
    Set15(plan, value);
  } else if (field == "16") {
    Set16(plan, value);
  } else if (field == "18") {
    // A lone "0" means field 18 holds nothing, so it is stored as empty.
    plan.other_information.assign(value == "0" ? std::string_view() : value);
  } else if (field == "19") {
    plan.supplementary_information.assign(value);
  } else {
    // The plan is untouched here, so the caller can tell that the field belongs elsewhere.
    return false;
  }
  return true;
}

int64_t FlightPeriodSeconds(const Plan& plan) {
  const std::optional<int> eet = MinutesOfDay(plan.total_eet);
  if (!eet) return 20 * kHour;
  const int64_t e = *eet * kMinute;
  // EET "0105" is 65 minutes: twice that is 2 h 10, so EET + 6 h wins with 7 h 05. From an EET of
  // 6 h the doubling takes over, and from 10 h the cap holds.
  return std::min(std::max(2 * e, e + 6 * kHour), 20 * kHour);
}

}  // namespace flights
