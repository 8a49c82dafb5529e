#ifndef INTERNAL_INFRA_POSTGRES_FLIGHT_LINKING_H_
#define INTERNAL_INFRA_POSTGRES_FLIGHT_LINKING_H_

// The linking of the flight store: one transaction that locks the groups,
// reads their stored rows, replays them and writes what differs. Internal
// to this folder.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/adapter/flight_linker.h"
#include "internal/core/error.h"
#include "internal/flights/engine.h"
#include "internal/infra/postgres/conn.h"
#include "internal/infra/postgres/flight_rows.h"

namespace postgres::flightrows {

// What one transaction changed.
struct LinkOutcome {
  std::vector<adapter::FlightChange> changes;
  std::unordered_map<std::string, std::string> roles;  // uuid -> role
  int64_t flights = 0;
  int64_t changed_flights = 0;
  int64_t changed_messages = 0;
};

// The work of one transaction: lock, read, replay, write. `incoming` are
// the telegrams of a Link call (they may have no row yet); `keys` the
// groups to replay; `window` the span of receipt times to read, none for
// the whole group.
class Linking {
 public:
  Linking(Conn& conn, std::stop_token stop) : conn_(conn), stop_(stop) {}

  core::Result<LinkOutcome> Run(
      std::set<Key> keys, std::map<std::string, Member> incoming,
      std::map<std::string, GroupKeys> incoming_keys,
      std::optional<std::pair<int64_t, int64_t>> window);

 private:
  // "BEGIN" and the advisory lock of each group, in increasing order of
  // key, in one round trip (the keys are numbers, written as literals).
  static std::string BeginAndLock(const std::set<Key>& keys);

  core::Status Read(const std::set<Key>& keys,
                    std::optional<std::pair<int64_t, int64_t>> window);

  core::Result<LinkOutcome> Replay();

  // The flight_id of each flight of `result` (see FlightStore).
  std::vector<std::string> AssignIds(
      const flights::Result& result,
      const std::map<std::string, StoredFlight>& stored);

  Conn& conn_;
  std::stop_token stop_;
  std::map<std::string, Member> members_;
  std::map<std::string, GroupKeys> member_keys_;
  std::map<std::string, StoredFlight> stored_;  // the flights read
};

// `err` as Link returns it: classified, and wrapped "failed to link
// flights: %w".
core::Error LinkError(core::Error err);

}  // namespace postgres::flightrows

#endif  // INTERNAL_INFRA_POSTGRES_FLIGHT_LINKING_H_
