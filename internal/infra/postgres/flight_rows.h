#ifndef INTERNAL_INFRA_POSTGRES_FLIGHT_ROWS_H_
#define INTERNAL_INFRA_POSTGRES_FLIGHT_ROWS_H_

// The pieces the flight store's linking, reads and rebuild share: group
// keys, times as the database keeps them, the stored rows, and the reading
// of results and writing of parameters. Internal to this folder.

#include <compare>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/instant.h"
#include "internal/flights/message.h"
#include "internal/infra/postgres/conn.h"

namespace postgres::flightrows {

inline constexpr uint64_t kFnvOffset = 14695981039346656037ull;
inline constexpr uint64_t kFnvPrime = 1099511628211ull;

// The 64-bit FNV-1a hash of `s`, continuing from `h`.
uint64_t Fnv1a(std::string_view s, uint64_t h = kFnvOffset);

struct Key {
  std::string arcid;
  std::string adep;
  auto operator<=>(const Key&) const = default;
};

// The group of a telegram, and the group a modification of 7a or 13a joins
// it to, as the engine groups them.
struct GroupKeys {
  std::optional<Key> own;
  std::optional<Key> joined;
};

GroupKeys KeysOf(const flights::FlightMessage& m);

// Instants are kept to the microsecond, as the database keeps them, so that
// a telegram replays the same from a record and from its row.
int64_t Micros(const core::Instant& t);
core::Instant FromMicros(int64_t us);
std::string TimeText(int64_t us);

// Years 1 to 9999: what a timestamptz column takes as RFC 3339 text. An
// instant the engine resolved outside them (a filing time before year 1)
// is stored as null.
bool Storable(const core::Instant& t);
bool Storable(const std::optional<core::Instant>& t);

// The date of flight (YYMMDD) as a date column takes it, "" unless it
// names a calendar day.
std::string DofText(std::string_view yymmdd);

// The decimal integer `s`, 0 when it is none.
int64_t ToInt(std::string_view s);

// Replaces each \u0000 escape of the JSON text `json` by \ufffd: a jsonb
// value cannot hold U+0000, and a telegram with a NUL byte in a plan field
// must still link.
void WithoutNul(std::string& json);

// A flight_messages row as the linker writes it.
struct MessageRow {
  std::string uuid;
  std::string flight_id;  // "" for none
  std::string category, role, reason;
  std::optional<int64_t> filed_at;  // microseconds
  std::vector<std::string> candidates;
  GroupKeys keys;
  int64_t received = 0;  // microseconds

  // Everything a row says, to compare a stored row with a new one.
  std::string Signature() const;
};

// One telegram of a replay: stored (with its row) or given to Link.
struct Member {
  std::string content;
  int64_t received = 0;
  std::string stored_signature;  // "" when it has no row yet
  std::string stored_flight;     // "" for none
};

struct StoredFlight {
  int64_t version = 0;
  std::string digest;
};

// A cell of a text result; rows come in binary format, where a text value
// is its bytes.
std::string_view Cell(const PGresult* res, int row, int col);
bool IsNull(const PGresult* res, int row, int col);

Param TextParam(const std::string& s);

// "{a,b}": a PostgreSQL array literal of values that need no quoting
// (numbers, uuids).
std::string PlainArray(const std::vector<std::string>& values);

std::string JsonArrayOfStrings(const std::vector<std::string>& values);

// {"flight_id":...,"version":N} followed by the members of the JSON object
// `record`.
std::string ChangeJson(const std::string& flight_id, int64_t version,
                       std::string_view record);

// Broken() holds while a transaction is open, and the pool discards such a
// connection; ending the transaction keeps it. A connection that failed is
// still broken afterwards and is discarded.
void Rollback(Conn& conn);

// Runs `body` inside a transaction on `conn`: committed when it succeeds,
// rolled back otherwise, so the connection goes back to the pool clean.
// `begin` starts it, and may take locks in the same round trip.
template <typename T, typename F>
core::Result<T> InTransaction(std::stop_token stop, Conn& conn, F&& body,
                              std::string_view begin = "BEGIN") {
  if (core::Status s = conn.Exec(stop, begin); !s) {
    return tl::unexpected(s.error());
  }
  core::Result<T> out = body();
  if (!out) {
    Rollback(conn);
    return out;
  }
  if (core::Status s = conn.Exec(stop, "COMMIT"); !s) {
    Rollback(conn);
    return tl::unexpected(s.error());
  }
  return out;
}

// The message rows `rows` as the JSON array the write statement reads.
// Members left out read as null.
std::string MessagesJson(const std::vector<const MessageRow*>& rows);

}  // namespace postgres::flightrows

#endif  // INTERNAL_INFRA_POSTGRES_FLIGHT_ROWS_H_
