/*
 * Turns a set of telegrams into an ordered list of flights and a list of messages linked to none.
 * Replay merges identical texts, reads each one left, splits them into groups by aircraft id and
 * departure aerodrome, lets ReplayGroup build each group's flights, then sorts and renumbers the
 * whole. A flight index has three stages: position in its group, position in slots, final
 * position; references must follow through each.
 */
#include "internal/flights/engine.h"

#include <algorithm>
#include <numeric>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "internal/flights/group_replay.h"
#include "internal/flights/message.h"

namespace flights {
namespace {

bool Earlier(const core::Instant& a, const core::Instant& b) {
  return std::make_pair(a.UnixSeconds(), a.Nanos()) <
         std::make_pair(b.UnixSeconds(), b.Nanos());
}

// One telegram of the set: identical texts are one message, received
// first and under the smallest name.
struct Unique {
  const InputMessage* in;
  core::Instant received;
  // Points into the caller's messages, as does in, so a Unique must not outlive them.
  const std::string* name;
};

std::vector<Unique> UniqueTelegrams(std::span<const InputMessage> messages) {
  std::vector<Unique> out;
  out.reserve(messages.size());
  std::unordered_map<std::string_view, std::size_t> seen;
  seen.reserve(messages.size());
  for (const InputMessage& in : messages) {
    const auto [it, fresh] = seen.emplace(in.text, out.size());
    if (fresh) {
      out.push_back({&in, in.received_at, &in.name});
      continue;
    }
    Unique& u = out[it->second];
    // Time and name are reduced separately and may come from different copies: "b" at 10:00 and
    // "a" at 10:05 give "a" at 10:00, in either input order.
    if (Earlier(in.received_at, u.received)) u.received = in.received_at;
    if (in.name < *u.name) u.name = &in.name;
  }
  return out;
}

// Groups by (aircraft id, departure aerodrome), joined where a
// modification changes either.
class Groups {
 public:
  // Returns a dense id: a new pair gets the next number and starts as its own root.
  int Of(const std::string& arcid, const std::string& adep) {
    std::string key = arcid;
    key += ' ';
    key += adep;
    const auto [it, fresh] = ids_.emplace(std::move(key), parent_.size());
    if (fresh) parent_.push_back(static_cast<int>(parent_.size()));
    return it->second;
  }
  // Each step points a node at its grandparent, which shortens later lookups.
  int Root(int g) {
    while (parent_[g] != g) g = parent_[g] = parent_[parent_[g]];
    return g;
  }
  // The smaller id stays root: joining 5 and 2 hangs 5 under 2.
  void Join(int a, int b) {
    a = Root(a);
    b = Root(b);
    if (a != b) parent_[std::max(a, b)] = std::min(a, b);
  }
  std::size_t size() const { return parent_.size(); }

 private:
  std::unordered_map<std::string, int> ids_;
  std::vector<int> parent_;
};

// Returns the message's own id, not the root, because a later modification may still join groups.
int GroupOf(const FlightMessage& m, Groups& groups) {
  const int g = groups.Of(m.aircraft_id, m.departure);
  if (m.kind != Kind::kChg) return g;
  std::string arcid = m.aircraft_id, adep = m.departure;
  for (const domain::Amendment& a : m.amendments) {
    // Keeps what precedes a slash or space: "ABC123/A1234" gives "ABC123", and a value with
    // neither is taken whole.
    if (a.Field == "7") arcid = a.Value.substr(0, a.Value.find_first_of("/ "));
    // "LFPG0800" gives "LFPG"; a shorter value is taken as it is.
    if (a.Field == "13") adep = a.Value.substr(0, 4);
  }
  if (arcid != m.aircraft_id || adep != m.departure) {
    groups.Join(g, groups.Of(arcid, adep));
  }
  return g;
}

struct FlightSlot {
  Flight flight;
  const FlightMessage* created_by;
  std::size_t group_offset;
};

// Orders by EOBT in whole seconds, then by aircraft id and aerodromes, and last by the replay
// order of the creating messages.
bool FlightBefore(const FlightSlot& a, const FlightSlot& b) {
  const Flight& x = a.flight;
  const Flight& y = b.flight;
  if (x.eobt.UnixSeconds() != y.eobt.UnixSeconds()) {
    return x.eobt.UnixSeconds() < y.eobt.UnixSeconds();
  }
  if (std::tie(x.aircraft_id, x.departure_aerodrome, x.destination_aerodrome) !=
      std::tie(y.aircraft_id, y.departure_aerodrome, y.destination_aerodrome)) {
    return std::tie(x.aircraft_id, x.departure_aerodrome,
                    x.destination_aerodrome) <
           std::tie(y.aircraft_id, y.departure_aerodrome,
                    y.destination_aerodrome);
  }
  return ReplaysBefore(*a.created_by, *b.created_by);
}

}  // namespace

Result Replay(std::span<const InputMessage> messages) {
  const std::vector<Unique> unique = UniqueTelegrams(messages);
  std::vector<FlightMessage> read;
  read.reserve(unique.size());
  for (const Unique& u : unique) {
    read.push_back(ReadFlightMessage(u.in->text, u.received, *u.name));
  }

  Groups groups;
  std::vector<int> group_of(read.size(), -1);
  std::vector<UnlinkedEntry> unlinked;
  for (std::size_t i = 0; i < read.size(); ++i) {
    const FlightMessage& m = read[i];
    if (m.kind == Kind::kOther) {
      HistoryEntry e;
      e.category = m.category;
      e.role = Role::kOrphan;
      e.reason = m.unreadable;
      e.filed_at = m.filed_at;
      e.file = m.name;
      // The pointer stays valid for the final sort because read no longer grows.
      unlinked.push_back({std::move(e), {}, &m});
      continue;
    }
    group_of[i] = GroupOf(m, groups);
  }
  // A second pass, since roots are settled only once every message has been through GroupOf.
  std::vector<std::vector<const FlightMessage*>> members(groups.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (group_of[i] >= 0) members[groups.Root(group_of[i])].push_back(&read[i]);
  }

  std::vector<FlightSlot> slots;
  std::vector<std::size_t> unlinked_offset;  // per unlinked entry
  for (std::vector<const FlightMessage*>& group : members) {
    // An id joined into another has no members, as they were all filed under the root.
    if (group.empty()) continue;
    std::sort(group.begin(), group.end(),
              [](const FlightMessage* a, const FlightMessage* b) {
                return ReplaysBefore(*a, *b);
              });
    GroupResult r = ReplayGroup(group);
    const std::size_t offset = slots.size();
    for (std::size_t f = 0; f < r.flights.size(); ++f) {
      Flight& flight = r.flights[f];
      // From group index to slot index: with 3 flights already in slots, 1 becomes 4.
      if (flight.refiled_from) *flight.refiled_from += offset;
      slots.push_back({std::move(flight), r.created_by[f], offset});
    }
    for (UnlinkedEntry& u : r.unlinked) {
      for (std::size_t& c : u.candidates) c += offset;
      unlinked.push_back(std::move(u));
    }
  }

  // The final order of the flights, and their references.
  std::vector<std::size_t> order(slots.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return FlightBefore(slots[a], slots[b]);
  });
  // The inverse of order: {2, 0, 1} gives {1, 2, 0}, so a slot index looks up its final position.
  std::vector<std::size_t> new_id(slots.size());
  for (std::size_t k = 0; k < order.size(); ++k) new_id[order[k]] = k;

  Result result;
  result.flights.reserve(slots.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    Flight& f = slots[order[k]].flight;
    f.id = k;
    if (f.refiled_from) f.refiled_from = new_id[*f.refiled_from];
    result.flights.push_back(std::move(f));
  }
  std::sort(unlinked.begin(), unlinked.end(),
            [](const UnlinkedEntry& a, const UnlinkedEntry& b) {
              return ReplaysBefore(*a.message, *b.message);
            });
  result.unlinked.reserve(unlinked.size());
  // Done after the flights are in place, because the slots were moved from and references must be
  // taken from result.flights.
  for (UnlinkedEntry& u : unlinked) {
    for (std::size_t c : u.candidates) {
      u.entry.candidates.push_back(FlightReference(result.flights[new_id[c]]));
    }
    std::sort(u.entry.candidates.begin(), u.entry.candidates.end());
    result.unlinked.push_back(std::move(u.entry));
  }
  return result;
}

}  // namespace flights
