/*
 * Decides whether a message belongs to a flight and which of the fitting flights takes it.
 * FitsFlight first has KeyFits compare identification, aerodromes and date, then applies a time
 * rule chosen by the message kind. Choose works on the flights that fitted and looks at their
 * states alone. SamePlanKey is a separate, stricter test for a plan, whose EOBT must match as a
 * full instant. The flights are read, not changed, and no state is kept between calls.
 */
#include "internal/flights/match.h"

#include <algorithm>
#include <string>

#include "internal/flights/plan.h"
#include "internal/flights/time_resolution.h"

namespace flights {
namespace {

bool In(const std::string& v, const std::string& current,
        const std::vector<std::string>& aliases) {
  return v == current ||
         std::find(aliases.begin(), aliases.end(), v) != aliases.end();
}

int MinuteOfDay(core::Instant t) {
  int64_t s = t.UnixSeconds() % kDay;
  // The remainder takes the sign of the dividend, so an instant before 1970 gives a negative one:
  // -60 becomes 86340, minute 1439.
  if (s < 0) s += kDay;
  return static_cast<int>(s / kMinute);
}

bool CloseTimeOfDay(int a, int b) {
  int d = a > b ? a - b : b - a;
  // Takes the shorter way round the clock: 23:50 and 00:10 are 1420 minutes apart by subtraction,
  // but 1440 - 1420 = 20, which is close.
  d = std::min(d, 24 * 60 - d);
  return d <= kEobtToleranceMinutes;
}

// 13b against the flight's EOBT or one of its earlier EOBTs: 0 when
// equal to one, 1 when close to one, 2 when neither.
int EobtDistance(int minutes, const Flight& f) {
  int best = 2;
  const auto one = [&](core::Instant e) {
    const int tod = MinuteOfDay(e);
    if (tod == minutes) best = 0;
    // The guard keeps an exact match found earlier, or on the line above, from being downgraded to
    // a close one.
    if (best > 1 && CloseTimeOfDay(minutes, tod)) best = 1;
  };
  one(f.eobt);
  for (core::Instant e : f.eobt_aliases) one(e);
  return best;
}

bool DofFits(const std::string& dof, const Flight& f) {
  if (dof.empty()) return true;
  if (In(dof, f.dof, f.dof_aliases)) return true;
  // The UTC date of the EOBT counts too, so a message that gives a DOF can fit a flight filed
  // without one.
  return DateText(f.eobt.UnixSeconds() / kDay) == dof;
}

}  // namespace

bool KeyFits(const FlightMessage& m, const Flight& f) {
  return In(m.aircraft_id, f.aircraft_id, f.aircraft_id_aliases) &&
         In(m.departure, f.departure_aerodrome, f.departure_aliases) &&
         (m.destination.empty() ||
          In(m.destination, f.destination_aerodrome, f.destination_aliases)) &&
         DofFits(m.dof, f);
}

Fit FitsFlight(const FlightMessage& m, const Flight& f) {
  Fit out;
  if (!KeyFits(m, f)) return out;
  switch (m.kind) {
    case Kind::kChg:
    case Kind::kCnl:
      if (m.time) {
        const int d = EobtDistance(*m.time, f);
        out.fits = d < 2;
        out.exact = d == 0;
      } else {
        out.fits = true;
      }
      return out;
    case Kind::kDla:
      out.fits = true;
      return out;
    case Kind::kDep:
      if (!m.time) return out;
      // `at` may be set although `fits` ends up false, when the flight already has another ATD.
      out.at = TimeInWindow(f.eobt, *m.time, -3 * kHour, 12 * kHour, false);
      out.fits =
          out.at && (!f.actual_departure || *f.actual_departure == *out.at);
      return out;
    case Kind::kArr: {
      if (!m.arrival_time) return out;
      if (m.time) {
        const int d = EobtDistance(*m.time, f);
        if (d == 2) return out;
        out.exact = d == 0;
      }
      const core::Instant anchor = f.actual_departure.value_or(f.eobt);
      out.at = TimeInWindow(anchor, *m.arrival_time, 0,
                            FlightPeriodSeconds(f.plan), true);
      out.fits = out.at && (f.state != State::kArrived ||
                            (f.actual_arrival == out.at &&
                             f.arrival_aerodrome == m.arrival_aerodrome));
      return out;
    }
    case Kind::kFpl:
    case Kind::kOther:
      return out;
  }
  return out;
}

bool SamePlanKey(const FlightMessage& m, core::Instant eobt, const Flight& f) {
  if (f.state == State::kCancelled) return false;
  // Unlike in KeyFits, an empty destination is no wildcard here; the DOF needs no check because
  // `eobt` includes the date.
  if (!In(m.aircraft_id, f.aircraft_id, f.aircraft_id_aliases) ||
      !In(m.departure, f.departure_aerodrome, f.departure_aliases) ||
      !In(m.destination, f.destination_aerodrome, f.destination_aliases)) {
    return false;
  }
  return eobt == f.eobt ||
         std::find(f.eobt_aliases.begin(), f.eobt_aliases.end(), eobt) !=
             f.eobt_aliases.end();
}

Choice Choose(std::span<const Candidate> fitting) {
  const auto pick = [&](auto keep) {
    Choice c;
    for (const Candidate& f : fitting) {
      if (keep(f.state)) c.flights.push_back(f.flight);
    }
    if (c.flights.size() == 1) c.what = Choice::kOne;
    if (c.flights.size() > 1) c.what = Choice::kSeveral;
    return c;
  };
  Choice c = pick(
      [](State s) { return s != State::kArrived && s != State::kCancelled; });
  // Several live flights end the search as well; an arrived one never settles the ambiguity.
  if (c.what != Choice::kNone) return c;
  c = pick([](State s) { return s == State::kArrived; });
  if (c.what != Choice::kNone) return c;
  c = pick([](State s) { return s == State::kCancelled; });
  c.cancelled_only = c.what != Choice::kNone;
  return c;
}

}  // namespace flights
