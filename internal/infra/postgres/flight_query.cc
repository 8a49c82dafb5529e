/*
 * Answers read-only queries about stored flights and their telegrams. Each public function turns
 * its arguments into text parameters, runs one prepared statement through Query on a borrowed
 * connection and maps the result by column position, so the column lists and the mapping functions
 * must change together. The SQL renders the values as text, which lets the mappers copy cells
 * without converting dates or lists. No state is kept between calls, and finding no rows gives an
 * empty vector, not an error.
 */
#include "internal/infra/postgres/flight_query.h"

#include <libpq-fe.h>

#include <array>
#include <charconv>
#include <string_view>

#include "internal/core/uuid.h"

namespace postgres {
namespace {

// Copies the cell, so the text outlives the result. libpq gives an empty value for NULL, so the
// two look the same here.
std::string Cell(const PGresult* res, int row, int col) {
  return std::string(PQgetvalue(res, row, col),
                     static_cast<std::size_t>(PQgetlength(res, row, col)));
}

// Empty text is sent as NULL, which kListSQL reads as "no filter". The Param refers to the
// characters of `s`, so the string must live until the query has run; pass a named variable, not a
// temporary.
Param TextOrNull(const std::string& s) {
  if (s.empty()) return Param{};
  return Param{s.c_str(), static_cast<int>(s.size()), /*text=*/true};
}

// Times as RFC 3339 in UTC to the second.
constexpr std::string_view kFlightColumns =
    "flight_id::text, version::text, aircraft_id, departure_aerodrome, "
    "coalesce(destination_aerodrome, ''), "
    "coalesce(to_char(eobt AT TIME ZONE 'UTC', "
    "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), ''), state, "
    "to_char(updated_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), "
    "record";

// A NULL parameter switches its condition off. The date selects a half-open UTC day: 2024-03-01
// matches from 00:00 that day up to, but not including, 00:00 on 2024-03-02. Flights without an
// eobt fail a date filter and otherwise sort last. The flight_id breaks ties, so LIMIT cuts at a
// definite place.
const std::string kListSQL =
    "SELECT " + std::string(kFlightColumns) +
    " FROM aviation.flights"
    " WHERE ($1::text IS NULL OR aircraft_id = $1::text)"
    "   AND ($2::text IS NULL OR departure_aerodrome = $2::text)"
    "   AND ($3::text IS NULL OR destination_aerodrome = $3::text)"
    "   AND ($4::text IS NULL OR state = $4::text)"
    "   AND ($5::date IS NULL OR (eobt >= $5::date::timestamp AT TIME ZONE "
    "'UTC' AND eobt < ($5::date + 1)::timestamp AT TIME ZONE 'UTC'))"
    " ORDER BY eobt, aircraft_id, flight_id LIMIT $6::int8";
const std::string kByIdSQL = "SELECT " + std::string(kFlightColumns) +
                             " FROM aviation.flights WHERE flight_id = "
                             "$1::uuid";
const std::string kByAcidSQL = "SELECT " + std::string(kFlightColumns) +
                               " FROM aviation.flights WHERE aircraft_id = "
                               "$1::text ORDER BY eobt, flight_id";

constexpr std::string_view kMessageColumns =
    "telegram_uuid::text, coalesce(flight_id::text, ''), "
    "coalesce(category, ''), coalesce(role, ''), coalesce(reason, ''), "
    "coalesce(to_char(filed_at AT TIME ZONE 'UTC', "
    "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), ''), "
    "to_char(received_at AT TIME ZONE 'UTC', "
    "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), "
    "coalesce(array_to_string(candidates, ','), '')";
// Ordered by filing time, or receipt time where none is stored. Equal times fall back to the
// category's place in the array, so an FPL (1) precedes a DEP (4); a category not listed gives
// NULL and sorts last.
const std::string kHistorySQL =
    "SELECT " + std::string(kMessageColumns) +
    " FROM aviation.flight_messages WHERE flight_id = $1::uuid"
    " ORDER BY coalesce(filed_at, received_at),"
    "   array_position(ARRAY['FPL','CHG','DLA','DEP','ARR','CNL'], category),"
    "   received_at, telegram_uuid";
// Oldest first with a fixed cap, so beyond 10000 rows it is the newest that are left out.
const std::string kUnlinkedSQL =
    "SELECT " + std::string(kMessageColumns) +
    " FROM aviation.flight_messages WHERE flight_id IS NULL"
    "   AND received_at >= $1::timestamptz"
    " ORDER BY received_at, telegram_uuid LIMIT 10000";

// The lease ends on return, while the result is handed to the caller. A server session knows a
// prepared statement by its name, so each name must stay tied to one SQL text.
core::Result<ResultHandle> Query(DB& pool, std::stop_token stop,
                                 std::string_view name, const std::string& sql,
                                 std::span<const Param> params) {
  core::Result<DB::Lease> lease = pool.Acquire(stop);
  if (!lease) return tl::unexpected(Classified(std::move(lease.error())));
  const Statement stmt = {.name = name, .sql = sql, .param_types = {}};
  core::Result<ResultHandle> res = (*lease)->QueryPrepared(stop, stmt, params);
  if (!res) return tl::unexpected(Classified(std::move(res.error())));
  return res;
}

std::vector<FlightRow> Flights(const PGresult* r) {
  std::vector<FlightRow> out;
  for (int i = 0, n = PQntuples(r); i < n; ++i) {
    FlightRow f;
    f.flight_id = Cell(r, i, 0);
    const std::string v = Cell(r, i, 1);
    std::from_chars(v.data(), v.data() + v.size(), f.version);
    f.aircraft_id = Cell(r, i, 2);
    f.departure_aerodrome = Cell(r, i, 3);
    f.destination_aerodrome = Cell(r, i, 4);
    f.eobt = Cell(r, i, 5);
    f.state = Cell(r, i, 6);
    f.updated_at = Cell(r, i, 7);
    const std::string record = Cell(r, i, 8);
    // Splices id and version into the stored object by dropping its opening brace: {"a":1} at
    // version 3 becomes {"flight_id":"...","version":3,"a":1}. An empty object {} has size 2 and
    // is just closed, which avoids a trailing comma. The record must begin with its brace.
    f.json = "{\"flight_id\":\"" + f.flight_id + "\",\"version\":" + v;
    f.json += record.size() > 2 ? "," + record.substr(1) : "}";
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<MessageEntry> Messages(const PGresult* r) {
  std::vector<MessageEntry> out;
  for (int i = 0, n = PQntuples(r); i < n; ++i) {
    MessageEntry m;
    m.telegram_uuid = Cell(r, i, 0);
    m.flight_id = Cell(r, i, 1);
    m.category = Cell(r, i, 2);
    m.role = Cell(r, i, 3);
    m.reason = Cell(r, i, 4);
    m.filed_at = Cell(r, i, 5);
    m.received_at = Cell(r, i, 6);
    const std::string c = Cell(r, i, 7);
    // An empty cell means no candidates, as the loop then does not start.
    for (std::size_t pos = 0; pos < c.size();) {
      std::size_t end = c.find(',', pos);
      if (end == std::string::npos) end = c.size();
      m.candidates.push_back(c.substr(pos, end - pos));
      pos = end + 1;
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

core::Result<std::vector<FlightRow>> ListFlights(DB& pool, std::stop_token stop,
                                                 const FlightFilter& filter) {
  // Never empty, so it is always sent as a value and not as NULL, which would mean no limit.
  const std::string limit = std::to_string(filter.limit);
  const std::array<Param, 6> params = {
      TextOrNull(filter.acid),  TextOrNull(filter.from), TextOrNull(filter.to),
      TextOrNull(filter.state), TextOrNull(filter.date), TextOrNull(limit)};
  core::Result<ResultHandle> res =
      Query(pool, stop, "flight_list", kListSQL, params);
  if (!res) return tl::unexpected(res.error());
  return Flights(res->get());
}

core::Result<std::vector<FlightRow>> FindFlights(DB& pool, std::stop_token stop,
                                                 const std::string& key) {
  // Only the 36-character form, 32 hex digits and four hyphens, counts as an id; everything else
  // is looked up as an aircraft id. Choosing here keeps such keys away from the uuid cast, which
  // would fail on them. An empty key becomes NULL and matches nothing.
  const bool is_id = core::ParseUuid(key).has_value() && key.size() == 36;
  const std::array<Param, 1> params = {TextOrNull(key)};
  core::Result<ResultHandle> res =
      is_id ? Query(pool, stop, "flight_find_id", kByIdSQL, params)
            : Query(pool, stop, "flight_find_acid", kByAcidSQL, params);
  if (!res) return tl::unexpected(res.error());
  return Flights(res->get());
}

core::Result<std::vector<MessageEntry>> FlightHistory(
    DB& pool, std::stop_token stop, const std::string& flight_id) {
  // The server casts this to uuid, so malformed text comes back as an error, while empty text
  // becomes NULL and finds no rows.
  const std::array<Param, 1> params = {TextOrNull(flight_id)};
  core::Result<ResultHandle> res =
      Query(pool, stop, "flight_history", kHistorySQL, params);
  if (!res) return tl::unexpected(res.error());
  return Messages(res->get());
}

core::Result<std::vector<MessageEntry>> UnlinkedMessages(
    DB& pool, std::stop_token stop, const core::Instant& since) {
  // The bound is inclusive: a telegram received exactly at `since` is returned.
  const std::string t = since.Rfc3339();
  const std::array<Param, 1> params = {TextOrNull(t)};
  core::Result<ResultHandle> res =
      Query(pool, stop, "flight_unlinked", kUnlinkedSQL, params);
  if (!res) return tl::unexpected(res.error());
  return Messages(res->get());
}

}  // namespace postgres
