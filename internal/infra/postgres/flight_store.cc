/*
 * Prepares batches of telegrams for linking to flights, and answers queries about the flights
 * stored. LinkWithin reduces the records to group keys, members by uuid and a time window, hands
 * these to a Linking on one leased connection, then reports roles and changes from its outcome;
 * Link is the same path without a caller's writes. The reads by id and by aircraft id share
 * ReadFlightJson, while FlightsOf and CountByState query the lease directly. The two hash
 * functions at the top give lock keys and flight ids that depend on their inputs alone.
 */
#include "internal/infra/postgres/flight_store.h"

#include <libpq-fe.h>

#include <array>
#include <map>
#include <set>
#include <string>

#include "internal/core/uuid.h"
#include "internal/flights/message.h"
#include "internal/infra/postgres/flight_linking.h"
#include "internal/infra/postgres/flight_rows.h"
#include "internal/infra/postgres/flight_sql.h"

namespace postgres {
namespace {

using flightrows::Cell;
using flightrows::ChangeJson;
using flightrows::Fnv1a;
using flightrows::FromMicros;
using flightrows::GroupKeys;
using flightrows::InTransaction;
using flightrows::Key;
using flightrows::KeysOf;
using flightrows::LinkError;
using flightrows::Linking;
using flightrows::LinkOutcome;
using flightrows::Member;
using flightrows::Micros;
using flightrows::PlainArray;
using flightrows::TextParam;
using flightrows::ToInt;

// Empty param_types leave the server to infer a parameter's type from the SQL. A prepared
// statement's name belongs to its connection, so each name here must stay with one SQL text.
const Statement kFlightsOfStatement = {
    .name = "flight_flights_of", .sql = kFlightsOfSQL, .param_types = {}};
const Statement kCountByStateStatement = {.name = "flight_count_by_state",
                                          .sql = kCountByStateSQL,
                                          .param_types = {}};
const Statement kFlightByIdStatement = {
    .name = "flight_by_id", .sql = kFlightByIdSQL, .param_types = {}};
const Statement kFlightsByAcidStatement = {
    .name = "flight_by_acid", .sql = kFlightsByAcidSQL, .param_types = {}};

}  // namespace

int64_t FlightGroupLockKey(std::string_view aircraft_id,
                           std::string_view departure_aerodrome) {
  // Each call continues from the hash before it. The space keeps pairs such as ("AB1", "CDEF") and
  // ("AB1C", "DEF") from running together into the same input. Changing any step would let
  // processes of two builds take different locks for one group.
  uint64_t h = Fnv1a(aircraft_id);
  h = Fnv1a(" ", h);
  h = Fnv1a(departure_aerodrome, h);
  return static_cast<int64_t>(h);
}

std::string NewFlightId(std::string_view creator_uuid) {
  core::UuidBytes b{};
  // Two hashes of the same uuid, started from different prefixes, fill the two halves of the id.
  // Another prefix would give the same telegram another flight_id.
  const uint64_t hi = Fnv1a(creator_uuid, Fnv1a("flight "));
  const uint64_t lo = Fnv1a(creator_uuid, Fnv1a("flight id "));
  for (int i = 0; i < 8; ++i) {
    // Highest byte first: i = 0 shifts by 56 and i = 7 by 0, so the id does not depend on the
    // machine's byte order.
    b[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
    b[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
  }
  // Only the upper four bits are replaced: 0x5c becomes 0x8c. With the two variant bits below, 122
  // bits of hash remain.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x80);  // version 8
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // variant 1
  return core::FormatUuid(b);
}

FlightStore::FlightStore(DB& pool, Options options)
    : pool_(pool), options_(options) {}

core::Result<std::vector<adapter::FlightChange>> FlightStore::Link(
    std::stop_token stop, std::span<const domain::ParsedMessage> records) {
  // Returns before a connection is borrowed. LinkWithin has no such check and would go on with a
  // window around time zero.
  if (records.empty()) return std::vector<adapter::FlightChange>{};
  return LinkWithin(std::move(stop), records, nullptr);
}

core::Result<std::vector<adapter::FlightChange>> FlightStore::LinkWithin(
    std::stop_token stop, std::span<const domain::ParsedMessage> records,
    const LinkWrites* within, bool* own_failure,
    std::vector<adapter::FlightChange>* current) {
  std::set<Key> keys;
  std::map<std::string, Member> incoming;
  std::map<std::string, GroupKeys> incoming_keys;
  int64_t earliest = 0, latest = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const domain::ParsedMessage& r = records[i];
    // The message is read with its time already reduced to microseconds, the resolution of a
    // timestamptz, so parsing sees the same value that goes into the member.
    const int64_t received = Micros(r.ReceivedAt);
    const flights::FlightMessage m =
        flights::ReadFlightMessage(r.Content, FromMicros(received), r.Uuid);
    const GroupKeys k = KeysOf(m);
    // A message may name no group, one or two. With none it adds no key but still goes into
    // `incoming`.
    if (k.own) keys.insert(*k.own);
    if (k.joined) keys.insert(*k.joined);
    // For a uuid given twice the later record replaces the earlier in both maps, yet the keys and
    // times of both still count.
    incoming[r.Uuid] = Member{r.Content, received, "", ""};
    incoming_keys[r.Uuid] = k;
    // The first record must set both bounds; otherwise the initial 0 would stay the earliest of
    // any later times.
    if (i == 0 || received < earliest) earliest = received;
    if (i == 0 || received > latest) latest = received;
  }
  const int64_t horizon =
      std::chrono::duration_cast<std::chrono::microseconds>(options_.horizon)
          .count();

  // Borrowed only after the parsing, so that no connection waits on it.
  core::Result<DB::Lease> lease = pool_.Acquire(stop);
  if (!lease) return tl::unexpected(LinkError(std::move(lease.error())));
  Linking linking(**lease, stop, within);
  // Kept within the years a timestamptz holds.
  constexpr int64_t kFirst = core::Instant::kZeroUnixSeconds * 1000000;
  constexpr int64_t kLast = int64_t{253402300799} * 1000000;
  // With a horizon of 120 hours (432000000000 microseconds) and one telegram at 1000000000000000,
  // the window runs from 999568000000000 to 1000432000000000.
  const std::pair window{std::max(earliest - horizon, kFirst),
                         std::min(latest + horizon, kLast)};
  core::Result<LinkOutcome> out = linking.Run(
      std::move(keys), std::move(incoming), std::move(incoming_keys), window);
  // Must come before the general check, which would wrap the caller's error as a link error. The
  // flag is only ever set to true, so the caller starts it at false.
  if (!out && linking.within_failed()) {
    // The caller's own error comes back as it is.
    if (own_failure != nullptr) *own_failure = true;
    return tl::unexpected(Classified(std::move(out.error())));
  }
  if (!out) return tl::unexpected(LinkError(std::move(out.error())));
  // The hook runs while the lease is still in scope, so a slow one keeps the connection from other
  // callers. A record without a role in the outcome is passed over.
  if (linked_) {
    for (const domain::ParsedMessage& r : records) {
      const auto it = out->roles.find(r.Uuid);
      if (it != out->roles.end()) linked_(it->second);
    }
  }
  // Reached only on success: after an error `*current` is as the caller left it.
  if (current != nullptr) *current = std::move(out->current);
  return std::move(out->changes);
}

core::Result<std::vector<adapter::FlightChange>> FlightStore::FlightsOf(
    std::stop_token stop, std::span<const domain::ParsedMessage> records) {
  std::vector<std::string> uuids;
  for (const domain::ParsedMessage& r : records) uuids.push_back(r.Uuid);
  std::vector<adapter::FlightChange> out;
  if (uuids.empty()) return out;
  for (const std::string& u : uuids) {
    if (!core::ParseUuid(u)) return out;
  }
  const std::string array = PlainArray(uuids);
  core::Result<DB::Lease> lease = pool_.Acquire(stop);
  if (!lease) return tl::unexpected(LinkError(std::move(lease.error())));
  const std::array<Param, 1> params = {TextParam(array)};
  core::Result<ResultHandle> res =
      (*lease)->QueryPrepared(stop, kFlightsOfStatement, params);
  if (!res) return tl::unexpected(LinkError(std::move(res.error())));
  const PGresult* r = res->get();
  for (int i = 0, n = PQntuples(r); i < n; ++i) {
    // Columns are read by position: id, version, then the flight's body. ReadFlightJson relies on
    // the same order, so the three queries must change together.
    std::string id(Cell(r, i, 0));
    const int64_t version = ToInt(Cell(r, i, 1));
    out.push_back({id, version, ChangeJson(id, version, Cell(r, i, 2))});
  }
  return out;
}

core::Result<std::vector<std::pair<std::string, int64_t>>>
FlightStore::CountByState(std::stop_token stop) {
  core::Result<DB::Lease> lease = pool_.Acquire(stop);
  if (!lease) return tl::unexpected(Classified(std::move(lease.error())));
  core::Result<ResultHandle> res =
      (*lease)->QueryPrepared(stop, kCountByStateStatement, {});
  if (!res) return tl::unexpected(Classified(std::move(res.error())));
  std::vector<std::pair<std::string, int64_t>> out;
  const PGresult* r = res->get();
  for (int i = 0, n = PQntuples(r); i < n; ++i) {
    out.emplace_back(std::string(Cell(r, i, 0)), ToInt(Cell(r, i, 1)));
  }
  return out;
}

namespace {

// Runs a read of flights as JSON under a short statement time-out.
core::Result<std::vector<std::string>> ReadFlightJson(DB& pool,
                                                      std::stop_token stop,
                                                      const Statement& stmt,
                                                      const std::string& arg) {
  core::Result<DB::Lease> lease = pool.Acquire(stop);
  if (!lease) return tl::unexpected(Classified(std::move(lease.error())));
  Conn& conn = **lease;
  return InTransaction<std::vector<std::string>>(
      stop, conn, [&]() -> core::Result<std::vector<std::string>> {
        // SET LOCAL ends with the transaction, so the pooled connection goes back with its usual
        // limit; outside a transaction it would have no effect.
        if (core::Status s =
                conn.Exec(stop, "SET LOCAL statement_timeout = 500");
            !s) {
          return tl::unexpected(s.error());
        }
        const std::array<Param, 1> params = {TextParam(arg)};
        core::Result<ResultHandle> res = conn.QueryPrepared(stop, stmt, params);
        if (!res) return tl::unexpected(res.error());
        std::vector<std::string> out;
        const PGresult* r = res->get();
        for (int i = 0, n = PQntuples(r); i < n; ++i) {
          std::string id(Cell(r, i, 0));
          out.push_back(ChangeJson(id, ToInt(Cell(r, i, 1)), Cell(r, i, 2)));
        }
        return out;
      });
}

}  // namespace

core::Result<std::optional<std::string>> FlightStore::FlightJson(
    std::stop_token stop, std::string_view flight_id) {
  // Parsing and formatting again gives the query one spelling of the id, whatever the caller's.
  // Text that does not parse is answered like an unknown id, without a query.
  core::Result<core::UuidBytes> id = core::ParseUuid(flight_id);
  if (!id) return std::optional<std::string>();
  core::Result<std::vector<std::string>> rows =
      ReadFlightJson(pool_, stop, kFlightByIdStatement, core::FormatUuid(*id));
  if (!rows) return tl::unexpected(Classified(std::move(rows.error())));
  if (rows->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(rows->front()));
}

core::Result<std::vector<std::string>> FlightStore::FlightsByAcid(
    std::stop_token stop, std::string_view acid) {
  core::Result<std::vector<std::string>> rows =
      ReadFlightJson(pool_, stop, kFlightsByAcidStatement, std::string(acid));
  // No match is not an error: the caller gets an empty list.
  if (!rows) return tl::unexpected(Classified(std::move(rows.error())));
  return rows;
}

}  // namespace postgres
