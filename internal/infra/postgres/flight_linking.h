#ifndef INTERNAL_INFRA_POSTGRES_FLIGHT_LINKING_H_
#define INTERNAL_INFRA_POSTGRES_FLIGHT_LINKING_H_

// The linking of the flight store: one transaction that locks the groups,
// reads their stored rows, replays them and writes what differs. Internal
// to this folder.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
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
#include "internal/infra/postgres/flight_store.h"

namespace postgres::flightrows {

// What one transaction changed.
struct LinkOutcome {
  std::vector<adapter::FlightChange> changes;
  // The flight of each telegram given (not of the rest of its group) as it
  // stands after the replay, changed or not, ordered by flight_id.
  std::vector<adapter::FlightChange> current;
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
  using Within = LinkWrites;

  // `within` may be null; it must outlive Run.
  Linking(Conn& conn, std::stop_token stop, const Within* within = nullptr)
      : conn_(conn), stop_(stop), within_(within) {}

  core::Result<LinkOutcome> Run(
      std::set<Key> keys, std::map<std::string, Member> incoming,
      std::map<std::string, GroupKeys> incoming_keys,
      std::optional<std::pair<int64_t, int64_t>> window);

  // After Run failed: true when the caller's own writes failed.
  bool within_failed() const { return within_failed_; }

 private:
  // The advisory lock of each group, in increasing order of key (the keys
  // are numbers, written as literals); empty without groups.
  static std::string LockSQL(const std::set<Key>& keys);

  // One attempt: the locks, the caller's writes and the read in one round
  // trip, the replay, then the writes and the commit in a second. Sets
  // `grown` (and ends the transaction) when the groups read reach beyond
  // `keys`.
  core::Result<LinkOutcome> Attempt(
      std::set<Key>& keys, std::optional<std::pair<int64_t, int64_t>> window,
      bool& grown);

  // Takes the rows of the group read.
  void Read(const PGresult* r);

  // Forgets the telegrams within_ did not write unless the read had them.
  void DropNotWritten();

  core::Result<LinkOutcome> Replay();

  // The flight_id of each flight of `result` (see FlightStore).
  std::vector<std::string> AssignIds(
      const flights::Result& result,
      const std::map<std::string, StoredFlight>& stored);

  Conn& conn_;
  std::stop_token stop_;
  const Within* const within_;
  bool within_failed_ = false;
  // The write statement's parameters, as Replay made them; empty when
  // nothing changed.
  std::array<std::string, 3> write_;
  bool write_needed_ = false;
  std::set<std::string> not_written_;  // within_'s answer
  std::set<std::string> read_;         // the uuids the group read gave
  std::set<std::string> given_;        // the uuids of the telegrams given
  std::map<std::string, Member> members_;
  std::map<std::string, GroupKeys> member_keys_;
  std::map<std::string, StoredFlight> stored_;  // the flights read
};

// `err` as Link returns it: classified, and wrapped "failed to link
// flights: %w".
core::Error LinkError(core::Error err);

}  // namespace postgres::flightrows

#endif  // INTERNAL_INFRA_POSTGRES_FLIGHT_LINKING_H_
