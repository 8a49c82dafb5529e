#include "internal/flights/group_replay.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "internal/flights/lifecycle.h"
#include "internal/flights/match.h"
#include "internal/flights/time_resolution.h"

namespace flights {
namespace {

constexpr std::size_t kNoFlight = static_cast<std::size_t>(-1);
// Beyond the 12 h departure window and the 20 h flight period.
constexpr int64_t kRetireAfter = 2 * kDay;

// Where one message of the group ended, while the group is replayed.
struct Placement {
  enum Where { kPending, kFlight, kUnlinked } where = kPending;
  std::size_t flight = 0;
  Role role = Role::kOrphan;
  Reason reason = Reason::kNoMatch;
  std::vector<std::size_t> candidates;
  std::optional<std::size_t> duplicate_of;  // same ATS message as this one
};

class Group {
 public:
  explicit Group(const std::vector<const FlightMessage*>& messages)
      : msgs_(messages), placed_(messages.size()) {}

  GroupResult Run() {
    std::unordered_map<std::string_view, std::size_t> bodies;
    for (std::size_t i = 0; i < msgs_.size(); ++i) {
      const auto [it, fresh] = bodies.emplace(msgs_[i]->body, i);
      if (!fresh) {
        placed_[i].duplicate_of = it->second;
        continue;
      }
      Retire(msgs_[i]->event_time);
      if (msgs_[i]->kind == Kind::kFpl) {
        Plan(i);
      } else if (Associate(i)) {
        RetryOrphans(kNoFlight);
      }
    }
    return Collect();
  }

 private:
  void OnFlight(std::size_t i, std::size_t f, Role role, Reason reason) {
    Placement& p = placed_[i];
    p.where = Placement::kFlight;
    p.flight = f;
    p.role = role;
    p.reason = reason;
    p.candidates.clear();
    if (role == Role::kConflict) flights_[f].has_conflict = true;
  }
  void Unlinked(std::size_t i, Role role, Reason reason,
                std::vector<std::size_t> candidates) {
    Placement& p = placed_[i];
    p.where = Placement::kPending;
    p.role = role;
    p.reason = reason;
    p.candidates = std::move(candidates);
    if (std::find(pending_.begin(), pending_.end(), i) == pending_.end()) {
      pending_.push_back(i);
    }
  }

  // Messages come in time order, so a flight whose last time (EOBT, ATD,
  // ATA) lies more than kRetireAfter before the message's time can take
  // no more messages: no DEP, ARR, CNL or plan fits it so late. Flights
  // leave from the front only, so the scan below stays within the
  // flights of the last days however long the group's history is.
  void Retire(int64_t now) {
    while (first_active_ < flights_.size()) {
      const Flight& f = flights_[first_active_];
      int64_t last = f.eobt.UnixSeconds();
      if (f.actual_departure) {
        last = std::max(last, f.actual_departure->UnixSeconds());
      }
      if (f.actual_arrival) {
        last = std::max(last, f.actual_arrival->UnixSeconds());
      }
      if (last + kRetireAfter >= now) return;
      ++first_active_;
    }
  }

  // A flight plan: a second plan for a live flight, or a new flight.
  void Plan(std::size_t i) {
    const FlightMessage& m = *msgs_[i];
    const core::Instant eobt =
        m.dof.empty() ? InferEobt(*m.time, core::Instant(m.event_time, 0))
                      : EobtOnDate(*DateDays(m.dof), *m.time);
    for (std::size_t f = first_active_; f < flights_.size(); ++f) {
      if (SamePlanKey(m, eobt, flights_[f])) {
        OnFlight(i, f, Role::kDuplicate, Reason::kDuplicateFpl);
        return;
      }
    }
    Flight flight = NewFlight(m, eobt);
    std::optional<std::size_t> refiled;
    for (std::size_t f = first_active_; f < flights_.size(); ++f) {
      const Flight& old = flights_[f];
      if (old.state == State::kCancelled &&
          old.aircraft_id == flight.aircraft_id &&
          old.departure_aerodrome == flight.departure_aerodrome &&
          old.destination_aerodrome == flight.destination_aerodrome &&
          std::abs(old.eobt.UnixSeconds() - eobt.UnixSeconds()) <= kDay) {
        refiled = f;
      }
    }
    flight.refiled_from = refiled;
    flights_.push_back(std::move(flight));
    created_by_.push_back(&m);
    const std::size_t id = flights_.size() - 1;
    OnFlight(i, id, Role::kApplied, refiled ? Reason::kRefiled : Reason::kNone);
    RetryOrphans(id);
  }

  // A CHG, DLA, CNL, DEP or ARR. Returns true when it changed a flight's
  // key, so that orphans may now fit.
  bool Associate(std::size_t i) {
    const FlightMessage& m = *msgs_[i];
    std::vector<Candidate> fitting;
    std::vector<std::optional<core::Instant>> at(flights_.size());
    Reason linked_reason = Reason::kNone;
    const std::optional<std::size_t> by_id = ByIfplid(m);
    if (by_id) {
      const Fit fit = FitsFlight(m, flights_[*by_id]);
      at[*by_id] = fit.at;
      if (!fit.fits) linked_reason = Reason::kEobtMismatch;
      fitting.push_back({*by_id, flights_[*by_id].state});
    } else {
      std::vector<bool> exact;
      for (std::size_t f = first_active_; f < flights_.size(); ++f) {
        const Fit fit = FitsFlight(m, flights_[f]);
        if (!fit.fits) continue;
        at[f] = fit.at;
        fitting.push_back({f, flights_[f].state});
        exact.push_back(fit.exact);
      }
      if (std::count(exact.begin(), exact.end(), true) > 0) {
        std::vector<Candidate> exact_only;
        for (std::size_t k = 0; k < fitting.size(); ++k) {
          if (exact[k]) exact_only.push_back(fitting[k]);
        }
        fitting = std::move(exact_only);
      }
    }
    const Choice c = Choose(fitting);
    const bool fact = m.kind == Kind::kDep || m.kind == Kind::kArr;
    if (c.what == Choice::kNone) {
      Unlinked(i, Role::kOrphan, Reason::kNoMatch, {});
      return false;
    }
    if (c.what == Choice::kSeveral) {
      if (c.cancelled_only && fact) {
        for (std::size_t f : c.flights) flights_[f].has_conflict = true;
        Unlinked(i, Role::kOrphan, Reason::kMatchesCancelledOnly, c.flights);
      } else {
        Unlinked(i, Role::kAmbiguous, Reason::kSeveralMatches, c.flights);
      }
      return false;
    }
    const std::size_t id = c.flights[0];
    Flight& f = flights_[id];
    const Step step =
        Transition(f.state, m.kind, f.actual_departure.has_value());
    if (step.role == Role::kOrphan) {
      f.has_conflict = true;
      Unlinked(i, step.role, step.reason, {id});
      return false;
    }
    if (step.role != Role::kApplied) {
      OnFlight(i, id, step.role, step.reason);
      return false;
    }
    const Applied a = Apply(m, at[id], f);
    if (a.suspicious_delay) {
      OnFlight(i, id, Role::kConflict, Reason::kSuspiciousDelay);
      return false;
    }
    Reason reason = step.reason;
    if (a.key_field_amended) reason = Reason::kKeyFieldAmended;
    if (linked_reason != Reason::kNone) reason = linked_reason;
    OnFlight(i, id, Role::kApplied, reason);
    return a.key_changed;
  }

  // The one flight that holds the message's IFPS plan id, if any.
  std::optional<std::size_t> ByIfplid(const FlightMessage& m) const {
    if (m.ifplid.empty()) return std::nullopt;
    std::optional<std::size_t> found;
    for (std::size_t f = first_active_; f < flights_.size(); ++f) {
      const std::vector<std::string>& ids = flights_[f].ifplids;
      if (std::find(ids.begin(), ids.end(), m.ifplid) == ids.end()) continue;
      if (found) return std::nullopt;
      found = f;
    }
    return found;
  }

  // After a new flight or a changed key: a departure or arrival left on
  // no flight is tried again (facts hold whenever they were sent); any
  // other message older than the new flight's plan stays unlinked as
  // predating it.
  void RetryOrphans(std::size_t new_flight) {
    for (bool again = true; again;) {
      again = false;
      const std::vector<std::size_t> pending = pending_;
      for (std::size_t i : pending) {
        const FlightMessage& m = *msgs_[i];
        if (m.kind == Kind::kDep || m.kind == Kind::kArr) {
          const bool key_changed = Associate(i);
          if (placed_[i].where == Placement::kFlight) {
            pending_.erase(std::find(pending_.begin(), pending_.end(), i));
            again |= key_changed;
          }
        } else if (new_flight != kNoFlight &&
                   placed_[i].role == Role::kOrphan &&
                   FitsFlight(m, flights_[new_flight]).fits) {
          placed_[i].reason = Reason::kPredatesPlan;
          placed_[i].candidates = {new_flight};
        }
      }
      new_flight = kNoFlight;
    }
  }

  HistoryEntry Entry(std::size_t i, const Placement& p) const {
    const FlightMessage& m = *msgs_[i];
    HistoryEntry e;
    e.category = m.category;
    e.role = p.role;
    e.reason = p.reason;
    if (e.reason == Reason::kNone && m.filing_time_invalid) {
      e.reason = Reason::kInvalidFilingTime;
    }
    e.filed_at = m.filed_at;
    e.file = m.name;
    e.order = i;
    return e;
  }

  GroupResult Collect() {
    GroupResult out;
    for (std::size_t i = 0; i < msgs_.size(); ++i) {
      Placement p = placed_[i];
      if (p.duplicate_of) {
        const Placement& original = placed_[*p.duplicate_of];
        p.where = original.where;
        p.flight = original.flight;
        p.candidates = original.candidates;
        p.role = Role::kDuplicate;
        p.reason = Reason::kNone;
      }
      const HistoryEntry e = Entry(i, p);
      if (p.where == Placement::kFlight) {
        flights_[p.flight].history.push_back(e);
      } else {
        out.unlinked.push_back({e, p.candidates, msgs_[i]});
      }
    }
    out.flights = std::move(flights_);
    out.created_by = std::move(created_by_);
    return out;
  }

  const std::vector<const FlightMessage*>& msgs_;
  std::vector<Placement> placed_;
  std::vector<std::size_t> pending_;  // unlinked, in replay order
  std::vector<Flight> flights_;
  std::vector<const FlightMessage*> created_by_;
  std::size_t first_active_ = 0;  // flights before it are retired
};

}  // namespace

GroupResult ReplayGroup(const std::vector<const FlightMessage*>& messages) {
  return Group(messages).Run();
}

}  // namespace flights
