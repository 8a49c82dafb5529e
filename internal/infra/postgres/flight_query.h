#ifndef INTERNAL_INFRA_POSTGRES_FLIGHT_QUERY_H_
#define INTERNAL_INFRA_POSTGRES_FLIGHT_QUERY_H_

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/instant.h"
#include "internal/infra/postgres/db.h"

// The operator's reads of the stored flights (telegram-flights list, show,
// unlinked). Every text is as stored; times are RFC 3339 UTC, "" for none.
namespace postgres {

struct FlightRow {
  std::string flight_id;
  int64_t version = 0;
  std::string aircraft_id, departure_aerodrome, destination_aerodrome;
  std::string eobt, state, updated_at;
  std::string json;  // as FlightChange::json
};

struct FlightFilter {
  std::string acid;   // aircraft id, exact
  std::string from;   // departure aerodrome
  std::string to;     // destination aerodrome
  std::string state;  // "filed", ...
  std::string date;   // YYYY-MM-DD: EOBT on that UTC day
  int64_t limit = 1000;
};

struct MessageEntry {
  std::string telegram_uuid, flight_id;  // flight_id "" when unlinked
  std::string category, role, reason;
  std::string filed_at, received_at;
  std::vector<std::string> candidates;  // flight ids
};

// Flights matching every set member of `filter`, by EOBT then aircraft id.
core::Result<std::vector<FlightRow>> ListFlights(DB& pool, std::stop_token stop,
                                                 const FlightFilter& filter);
// The flight of that id when `key` is a UUID, else every flight of aircraft
// id `key`, by EOBT.
core::Result<std::vector<FlightRow>> FindFlights(DB& pool, std::stop_token stop,
                                                 const std::string& key);
// A flight's messages, oldest first (filing time, else receipt; at the
// same time a plan before what refers to it, as the engine replays them).
core::Result<std::vector<MessageEntry>> FlightHistory(
    DB& pool, std::stop_token stop, const std::string& flight_id);
// Telegrams on no flight received at `since` or later, oldest first.
core::Result<std::vector<MessageEntry>> UnlinkedMessages(
    DB& pool, std::stop_token stop, const core::Instant& since);

}  // namespace postgres

#endif  // INTERNAL_INFRA_POSTGRES_FLIGHT_QUERY_H_
