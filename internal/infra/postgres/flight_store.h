#ifndef INTERNAL_INFRA_POSTGRES_FLIGHT_STORE_H_
#define INTERNAL_INFRA_POSTGRES_FLIGHT_STORE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/adapter/flight_linker.h"
#include "internal/core/error.h"
#include "internal/core/instant.h"
#include "internal/domain/aviation.h"
#include "internal/infra/postgres/db.h"

namespace postgres {

// The advisory lock key of the group (aircraft id, departure aerodrome): a
// 64-bit FNV-1a hash of "ARCID ADEP", the same in every process and build.
int64_t FlightGroupLockKey(std::string_view aircraft_id,
                           std::string_view departure_aerodrome);

// The flight_id a new flight takes: a UUID (version 8) made from the uuid
// of the telegram that created it, so that linking the same telegrams again
// in a fresh database gives the same ids.
std::string NewFlightId(std::string_view creator_uuid);

// Writes of a caller's own that go in a link's transaction: statements sent
// once the locks are held and before the groups are read (the rows of the
// telegrams being linked), and `take`, which reads their results and
// answers the uuids of telegrams not written now (those are linked only as
// far as the table knows them already) or the writes' failure.
struct LinkWrites {
  std::vector<PipelineStep> steps;
  std::function<core::Result<std::set<std::string>>(
      std::span<const ResultHandle>)>
      take;
};

// Keeps aviation.flights and aviation.flight_messages in step with the
// stored telegrams (see docs/flights.md for the rows and the rules).
//
// Link() takes, in one transaction, the advisory lock of every group the
// telegrams touch, in increasing order of FlightGroupLockKey, so that two
// callers never deadlock; a group joined to another by a modification of
// 7a or 13a found only after the locks were taken makes the transaction
// start again with the larger set. Within the lock it reads the group's
// messages received within `horizon` of the telegrams (and every message
// of a flight any of them is on), replays them with flights::Replay,
// and writes what differs from the stored rows. The rows are therefore a
// function of the group's set of stored telegrams, whatever the order of
// the calls, their number or their threads.
//
// A flight keeps its flight_id when a replay yields it again: each new
// flight takes the id of the stored flight that holds most of its messages
// (ties: the earlier flight of the replay order, then the smaller id),
// each stored id going to one flight at most; a flight that takes none
// gets NewFlightId() of its creating telegram. A stored flight that keeps
// no message is deleted.
//
// Holds no mutable state but the hook: any number of threads may call it at
// once, each call borrowing its own connection from the pool.
class FlightStore final : public adapter::FlightLinker {
 public:
  struct Options {
    // Messages of a group received this long before the earliest, or after
    // the latest, telegram of a call are not read.
    std::chrono::hours horizon{120};
  };

  // `pool` must outlive the store.
  explicit FlightStore(DB& pool) : FlightStore(pool, Options{}) {}
  FlightStore(DB& pool, Options options);

  // See adapter::FlightLinker. The changed flights are ordered by
  // flight_id. A telegram the engine cannot read gets a row with role
  // "orphan" and reason "unreadable" (or "invalid_date"). Errors: "failed
  // to link flights: %w", marked like the repository's (transient when the
  // database cannot answer; kCancelled when `stop` fires).
  core::Result<std::vector<adapter::FlightChange>> Link(
      std::stop_token stop,
      std::span<const domain::ParsedMessage> records) override;

  // Link() with the caller's own writes in the same transaction: their
  // steps go out once the locks are held, in the round trip that reads the
  // groups, so that the telegrams' rows and their flights commit together,
  // with one commit, or not at all. A failure of those writes ends the call
  // with its error, unwrapped, and `*own_failure` (when given) set; the
  // other errors are Link's. `*current`, when given, receives the flight of
  // each of `records` as it stands after the link, changed or not (as
  // FlightsOf would answer), ordered by flight_id.
  core::Result<std::vector<adapter::FlightChange>> LinkWithin(
      std::stop_token stop, std::span<const domain::ParsedMessage> records,
      const LinkWrites* within, bool* own_failure = nullptr,
      std::vector<adapter::FlightChange>* current = nullptr);

  // `linked` is called after each successful Link, on its thread, once per
  // telegram given with the role it has now ("applied", "duplicate",
  // "conflict", "orphan", "ambiguous"). Set it before the first Link; it
  // must return at once.
  void OnLinked(std::function<void(std::string_view role)> linked) {
    linked_ = std::move(linked);
  }

  // The current row of every flight one of `records` is on, changed or not,
  // ordered by flight_id: what a redelivered telegram's changes were, for a
  // caller that must publish them again. Errors as for Link.
  core::Result<std::vector<adapter::FlightChange>> FlightsOf(
      std::stop_token stop, std::span<const domain::ParsedMessage> records);

  // The number of flights in each state, ordered by state.
  core::Result<std::vector<std::pair<std::string, int64_t>>> CountByState(
      std::stop_token stop);

  // A flight's JSON (as FlightChange::json), or nullopt when no flight has
  // that id (or it is no UUID). Bounded by a 500 ms statement time-out.
  core::Result<std::optional<std::string>> FlightJson(
      std::stop_token stop, std::string_view flight_id);
  // The JSON of the latest 100 flights of aircraft id `acid` by EOBT,
  // newest first. Bounded by a 500 ms statement time-out.
  core::Result<std::vector<std::string>> FlightsByAcid(std::stop_token stop,
                                                       std::string_view acid);

  // What Rebuild() has done so far.
  struct RebuildStats {
    int64_t telegrams = 0;         // read from aviation.telegrams
    int64_t groups = 0;            // (aircraft id, departure) groups replayed
    int64_t flights = 0;           // flights the replays made
    int64_t changed_flights = 0;   // flight rows written or deleted
    int64_t changed_messages = 0;  // message rows written
  };
  // Recomputes every group from the stored telegrams received at `since`
  // or later (all when unset): first the group of each telegram (in pages
  // of a few thousand, so memory stays flat), then each group replayed
  // whole, without horizon, a few hundred groups per transaction, under the
  // same locks as Link(). The pages are worked on by `workers` threads, each
  // on a connection of its own: the pool must allow workers + 1.
  // `progress` (may be empty) is called on the calling thread after each
  // page. Safe while the service links. Errors: "failed to rebuild
  // flights: %w"; what was written stays (a rebuild again mends it).
  core::Result<RebuildStats> Rebuild(
      std::stop_token stop, std::optional<core::Instant> since,
      const std::function<void(const RebuildStats&)>& progress,
      int workers = 1);

 private:
  DB& pool_;
  const Options options_;
  std::function<void(std::string_view)> linked_;
};

}  // namespace postgres

#endif  // INTERNAL_INFRA_POSTGRES_FLIGHT_STORE_H_
