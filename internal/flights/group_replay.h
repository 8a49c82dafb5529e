#ifndef INTERNAL_FLIGHTS_GROUP_REPLAY_H_
#define INTERNAL_FLIGHTS_GROUP_REPLAY_H_

#include <cstddef>
#include <vector>

#include "internal/flights/flight.h"
#include "internal/flights/message.h"

namespace flights {

// An unlinked entry with the flights it names, by index into
// GroupResult::flights.
struct UnlinkedEntry {
  HistoryEntry entry;
  std::vector<std::size_t> candidates;
  const FlightMessage* message = nullptr;
};

// The flights one group of messages made. `created_by[i]` is the plan
// that made flight i.
struct GroupResult {
  std::vector<Flight> flights;
  std::vector<const FlightMessage*> created_by;
  std::vector<UnlinkedEntry> unlinked;
};

// Replays the messages of one group (same aircraft id and departure
// aerodrome, or joined by a modification of either), given in replay
// order (ReplaysBefore), all readable. The flights' refiled_from are
// indexes into the group's flights; history entries carry `order`, the
// position in the group.
GroupResult ReplayGroup(const std::vector<const FlightMessage*>& messages);

}  // namespace flights

#endif  // INTERNAL_FLIGHTS_GROUP_REPLAY_H_
