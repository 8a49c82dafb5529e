/*
 * Decides what a message may do to a flight and carries it out. Transition looks only at state and
 * message kind and returns a role and reason; Apply is meant for messages it answered with
 * applied, and changes the flight in place. NewFlight starts a flight from its plan. Key changes
 * go through the Set functions, which store the old value as an alias so that later messages
 * quoting it still link.
 */
#include "internal/flights/lifecycle.h"

#include <algorithm>
#include <string>

#include "internal/flights/plan.h"
#include "internal/flights/time_resolution.h"
#include "internal/parsers/icao_fields.h"
#include "internal/parsers/icao_items.h"

namespace flights {
namespace {

// Keeps each alias once, in order of first use, so changing a value back and forth does not grow
// the list.
template <typename T>
void AddAlias(std::vector<T>& aliases, const T& v) {
  if (std::find(aliases.begin(), aliases.end(), v) == aliases.end()) {
    aliases.push_back(v);
  }
}

// An empty id means the message gave none, so the current one stays.
void SetAircraftId(Flight& f, const std::string& id) {
  if (id.empty() || id == f.aircraft_id) return;
  AddAlias(f.aircraft_id_aliases, f.aircraft_id);
  f.aircraft_id = id;
}
void SetDeparture(Flight& f, const std::string& ad) {
  if (ad.empty() || ad == f.departure_aerodrome) return;
  AddAlias(f.departure_aliases, f.departure_aerodrome);
  f.departure_aerodrome = ad;
}
void SetDestination(Flight& f, const std::string& ad) {
  if (ad.empty() || ad == f.destination_aerodrome) return;
  AddAlias(f.destination_aliases, f.destination_aerodrome);
  f.destination_aerodrome = ad;
}
void SetEobt(Flight& f, core::Instant eobt) {
  if (eobt == f.eobt) return;
  AddAlias(f.eobt_aliases, f.eobt);
  f.eobt = eobt;
  // Later messages may quote the date of the new EOBT as the DOF.
  const std::string date = DateText(eobt.UnixSeconds() / kDay);
  // If the date equals the filed DOF it can be matched already. With DOF 240610, a delay from
  // 23:00 to 01:00 the next day adds 240611 as an alias.
  if (date != f.dof) AddAlias(f.dof_aliases, date);
}
// Unlike the setters above, this accepts an empty value: a new field 18 without a DOF clears the
// filed one, and the old date remains as an alias.
void SetDof(Flight& f, const std::string& dof) {
  if (dof == f.dof) return;
  if (!f.dof.empty()) AddAlias(f.dof_aliases, f.dof);
  f.dof = dof;
}

// Field 22 of a CHG: each field whole. The EOBT of a new 13b falls on the
// new DOF when the same CHG gives one, else nearest the current EOBT.
Applied ApplyChg(const FlightMessage& m, Flight& f) {
  Applied a;
  // Time and date are held back until all amendments are read, so the result does not depend on
  // whether field 13 or 18 comes first.
  std::optional<int> new_time;
  std::optional<std::string> new_dof;
  for (const domain::Amendment& am : m.amendments) {
    const std::string_view v = am.Value;
    if (am.Field == "7") {
      const std::string id(
          parsers::icao::FirstWord(v).first.substr(0, v.find('/')));
      // Compared before SetAircraftId, which would make the two equal.
      a.key_field_amended |= !id.empty() && id != f.aircraft_id;
      SetAircraftId(f, id);
    } else if (am.Field == "13") {
      const std::string ad(v.substr(0, 4));
      a.key_field_amended |= ad != f.departure_aerodrome;
      SetDeparture(f, ad);
      // The time follows the four-letter aerodrome: "LFPG1045" gives "1045". A shorter value
      // changes the aerodrome only.
      if (v.size() >= 8) new_time = MinutesOfDay(v.substr(4, 4));
    } else if (am.Field == "16") {
      SetDestination(f, std::string(v.substr(0, 4)));
      AmendPlan(f.plan, am.Field, v);
    } else if (am.Field == "18") {
      AmendPlan(f.plan, am.Field, v);
      // Read from the plan after AmendPlan, so it is the DOF of the amended field 18.
      const std::string dof(
          parsers::icao::OtherItems(f.plan.other_information).DateOfFlight());
      // A date that names no calendar day is ignored, which also keeps the DateDays result below
      // valid to dereference.
      if (dof.empty() || DateDays(dof)) new_dof = dof;
    } else {
      AmendPlan(f.plan, am.Field, v);
    }
  }
  // Goes before SetEobt, which compares the new EOBT's date with the DOF now in force.
  if (new_dof) SetDof(f, *new_dof);
  if (new_time) {
    SetEobt(f, new_dof && !new_dof->empty()
                   ? EobtOnDate(*DateDays(*new_dof), *new_time)
                   : NearestTimeOfDay(f.eobt, *new_time));
  }
  a.key_changed = true;
  return a;
}

}  // namespace

// Pure lookup that changes nothing; has_departure matters only for a DEP on an arrived flight.
Step Transition(State from, Kind kind, bool has_departure) {
  constexpr Step kApply{Role::kApplied, Reason::kNone};
  switch (from) {
    case State::kFiled:
    case State::kDelayed:
      return kApply;
    case State::kDeparted:
      if (kind == Kind::kDla || kind == Kind::kCnl) {
        return {Role::kConflict, Reason::kAfterDeparture};
      }
      if (kind == Kind::kDep) return {Role::kDuplicate, Reason::kRepeatedEvent};
      // A CHG or ARR still applies after departure.
      return kApply;
    case State::kArrived:
      if (kind == Kind::kDep) {
        // An arrival can be recorded before its departure. The first DEP then still fills in the
        // missing time, and a further one is a repeat.
        return has_departure ? Step{Role::kDuplicate, Reason::kRepeatedEvent}
                             : Step{Role::kApplied, Reason::kLateDeparture};
      }
      if (kind == Kind::kArr) return {Role::kDuplicate, Reason::kRepeatedEvent};
      return {Role::kConflict, Reason::kFlightArrived};
    case State::kCancelled:
      if (kind == Kind::kDep || kind == Kind::kArr) {
        // A cancelled flight cannot take a movement, so the message is left unlinked and may be
        // tried again when a new plan appears.
        return {Role::kOrphan, Reason::kMatchesCancelledOnly};
      }
      if (kind == Kind::kCnl) {
        return {Role::kDuplicate, Reason::kFlightCancelled};
      }
      return {Role::kConflict, Reason::kFlightCancelled};
  }
  return kApply;
}

bool SuspiciousDelay(core::Instant old_eobt, core::Instant new_eobt) {
  // The limit itself passes: from 10:00, 06:00 the next day is exactly 20 h and is accepted, 06:01
  // is not.
  return new_eobt.UnixSeconds() - old_eobt.UnixSeconds() > 20 * kHour;
}

Flight NewFlight(const FlightMessage& fpl, core::Instant eobt) {
  Flight f;
  f.aircraft_id = fpl.aircraft_id;
  f.departure_aerodrome = fpl.departure;
  f.destination_aerodrome = fpl.destination;
  f.eobt = eobt;
  // Stays empty when the plan gave no DOF, even though the EOBT has a date.
  f.dof = fpl.dof;
  f.plan = fpl.plan;
  if (!fpl.ifplid.empty()) f.ifplids.push_back(fpl.ifplid);
  return f;
}

Applied Apply(const FlightMessage& m, std::optional<core::Instant> at,
              Flight& f) {
  Applied a;
  switch (m.kind) {
    case Kind::kChg:
      return ApplyChg(m, f);
    case Kind::kDla: {
      if (!m.time) return a;
      const core::Instant eobt = DelayedEobt(f.eobt, *m.time);
      // Tested before anything is written, so a refused delay leaves EOBT, aliases and state as
      // they were.
      if (SuspiciousDelay(f.eobt, eobt)) {
        a.suspicious_delay = true;
        return a;
      }
      SetEobt(f, eobt);
      f.state = State::kDelayed;
      a.key_changed = true;
      return a;
    }
    case Kind::kCnl:
      f.state = State::kCancelled;
      return a;
    case Kind::kDep:
      // The first departure time is kept.
      if (!f.actual_departure) f.actual_departure = at;
      // A late departure must not take an arrived flight back to departed.
      if (f.state != State::kArrived) f.state = State::kDeparted;
      return a;
    case Kind::kArr:
      f.actual_arrival = at;
      f.arrival_aerodrome = m.arrival_aerodrome;
      f.arrival_aerodrome_name = m.arrival_name;
      // Compared with the destination as amended so far; Transition refuses a CHG after arrival,
      // so the answer cannot go stale.
      f.diverted = m.arrival_aerodrome != f.destination_aerodrome;
      f.state = State::kArrived;
      return a;
    case Kind::kFpl:
    case Kind::kOther:
      return a;
  }
  return a;
}

}  // namespace flights
