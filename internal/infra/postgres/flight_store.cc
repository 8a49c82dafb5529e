#include "internal/infra/postgres/flight_store.h"

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "internal/core/json_writer.h"
#include "internal/core/uuid.h"
#include "internal/flights/engine.h"
#include "internal/flights/flight_json.h"
#include "internal/flights/message.h"
#include "internal/infra/postgres/flight_sql.h"

namespace postgres {
namespace {

constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

uint64_t Fnv1a(std::string_view s, uint64_t h = kFnvOffset) {
  for (unsigned char c : s) {
    h ^= c;
    h *= kFnvPrime;
  }
  return h;
}

// Rebuild's page sizes: telegrams read per page, groups per transaction.
constexpr int kTelegramPage = 5000;
constexpr int kGroupPage = 500;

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

GroupKeys KeysOf(const flights::FlightMessage& m) {
  GroupKeys k;
  if (m.kind == flights::Kind::kOther) return k;
  k.own = Key{m.aircraft_id, m.departure};
  if (m.kind != flights::Kind::kChg) return k;
  std::string arcid = m.aircraft_id, adep = m.departure;
  for (const domain::Amendment& a : m.amendments) {
    if (a.Field == "7") arcid = a.Value.substr(0, a.Value.find_first_of("/ "));
    if (a.Field == "13") adep = a.Value.substr(0, 4);
  }
  if (arcid != m.aircraft_id || adep != m.departure) {
    k.joined = Key{std::move(arcid), std::move(adep)};
  }
  return k;
}

// Instants are kept to the microsecond, as the database keeps them, so that
// a telegram replays the same from a record and from its row.
int64_t Micros(const core::Instant& t) {
  return t.UnixSeconds() * 1000000 + t.Nanos() / 1000;
}
core::Instant FromMicros(int64_t us) {
  int64_t s = us / 1000000, r = us % 1000000;
  if (r < 0) {
    r += 1000000;
    --s;
  }
  return core::Instant(s, static_cast<int32_t>(r * 1000));
}
std::string TimeText(int64_t us) { return FromMicros(us).Rfc3339(); }

// Years 1 to 9999: what a timestamptz column takes as RFC 3339 text. An
// instant the engine resolved outside them (a filing time before year 1)
// is stored as null.
bool Storable(const core::Instant& t) {
  return t.UnixSeconds() >= core::Instant::kZeroUnixSeconds &&
         t.UnixSeconds() <= 253402300799;  // 9999-12-31T23:59:59Z
}
bool Storable(const std::optional<core::Instant>& t) {
  return t && Storable(*t);
}

// The date of flight (YYMMDD) as a date column takes it, "" unless it
// names a calendar day.
std::string DofText(std::string_view yymmdd) {
  if (yymmdd.size() != 6) return {};
  for (char c : yymmdd) {
    if (c < '0' || c > '9') return {};
  }
  const int year = 2000 + (yymmdd[0] - '0') * 10 + (yymmdd[1] - '0');
  const int month = (yymmdd[2] - '0') * 10 + (yymmdd[3] - '0');
  const int day = (yymmdd[4] - '0') * 10 + (yymmdd[5] - '0');
  if (month < 1 || month > 12 || day < 1) return {};
  const core::CivilDate back =
      core::CivilFromDays(core::DaysFromCivil(year, month, day));
  if (back.month != month || back.day != day) return {};
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

int64_t ToInt(std::string_view s) {
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Replaces each \u0000 escape of the JSON text `json` by \ufffd: a jsonb
// value cannot hold U+0000, and a telegram with a NUL byte in a plan field
// must still link.
void WithoutNul(std::string& json) {
  for (std::size_t i = 0; i + 1 < json.size(); ++i) {
    if (json[i] != '\\') continue;
    if (json.compare(i + 1, 5, "u0000") == 0) json.replace(i + 2, 4, "fffd");
    ++i;  // the escaped character
  }
}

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
  std::string Signature() const {
    std::string s;
    for (std::string_view part :
         {std::string_view(flight_id), std::string_view(category),
          std::string_view(role), std::string_view(reason)}) {
      s += part;
      s += '\x1f';
    }
    if (filed_at) s += std::to_string(*filed_at);
    s += '\x1f';
    for (const std::string& c : candidates) {
      s += c;
      s += ',';
    }
    s += '\x1f';
    if (keys.own) s += keys.own->arcid + ' ' + keys.own->adep;
    s += '\x1f';
    if (keys.joined) s += keys.joined->arcid + ' ' + keys.joined->adep;
    s += '\x1f';
    s += std::to_string(received);
    return s;
  }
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

// What one transaction changed.
struct LinkOutcome {
  std::vector<adapter::FlightChange> changes;
  std::unordered_map<std::string, std::string> roles;  // uuid -> role
  int64_t flights = 0;
  int64_t changed_flights = 0;
  int64_t changed_messages = 0;
};

// A cell of a text result; rows come in binary format, where a text value
// is its bytes.
std::string_view Cell(const PGresult* res, int row, int col) {
  return std::string_view(PQgetvalue(res, row, col),
                          static_cast<std::size_t>(PQgetlength(res, row, col)));
}
bool IsNull(const PGresult* res, int row, int col) {
  return PQgetisnull(res, row, col) != 0;
}

Param TextParam(const std::string& s) {
  return Param{s.c_str(), static_cast<int>(s.size()), /*text=*/true};
}

// "{a,b}": a PostgreSQL array literal of values that need no quoting
// (numbers, uuids).
std::string PlainArray(const std::vector<std::string>& values) {
  std::string s = "{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) s += ',';
    s += values[i];
  }
  s += '}';
  return s;
}

std::string JsonArrayOfStrings(const std::vector<std::string>& values) {
  std::string out;
  core::JsonWriter w(out, /*nul_as_replacement=*/true);
  w.BeginArray();
  for (const std::string& v : values) w.String(v);
  w.EndArray();
  return out;
}

std::string ChangeJson(const std::string& flight_id, int64_t version,
                       std::string_view record) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject();
  w.Member("flight_id", flight_id);
  w.Key("version");
  w.Int(version);
  w.EndObject();
  // {"flight_id":...,"version":N} + the record's members.
  out.pop_back();
  if (record.size() > 2) {
    out += ',';
    out.append(record.substr(1));
  } else {
    out += '}';
  }
  return out;
}

// Broken() holds while a transaction is open, and the pool discards such a
// connection; ending the transaction keeps it. A connection that failed is
// still broken afterwards and is discarded.
void Rollback(Conn& conn) {
  [[maybe_unused]] core::Status s = conn.Exec({}, "ROLLBACK");
}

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

const Statement kGroupReadStatement = {
    .name = "flight_group_read", .sql = kGroupReadSQL, .param_types = {}};
const Statement kWriteStatement = {
    .name = "flight_write", .sql = kWriteSQL, .param_types = {}};
const Statement kTelegramPageStatement = {
    .name = "flight_telegram_page", .sql = kTelegramPageSQL, .param_types = {}};
const Statement kUpsertKeysStatement = {
    .name = "flight_upsert_keys", .sql = kUpsertKeysSQL, .param_types = {}};
const Statement kGroupPageStatement = {
    .name = "flight_group_page", .sql = kGroupPageSQL, .param_types = {}};
const Statement kFlightsOfStatement = {
    .name = "flight_flights_of", .sql = kFlightsOfSQL, .param_types = {}};
const Statement kCountByStateStatement = {.name = "flight_count_by_state",
                                          .sql = kCountByStateSQL,
                                          .param_types = {}};
const Statement kFlightByIdStatement = {
    .name = "flight_by_id", .sql = kFlightByIdSQL, .param_types = {}};
const Statement kFlightsByAcidStatement = {
    .name = "flight_by_acid", .sql = kFlightsByAcidSQL, .param_types = {}};

// Members left out read as null.
std::string MessagesJson(const std::vector<const MessageRow*>& rows) {
  std::string out;
  core::JsonWriter w(out, /*nul_as_replacement=*/true);
  w.BeginArray();
  for (const MessageRow* r : rows) {
    w.BeginObject();
    w.Member("u", r->uuid);
    w.MemberIfNotEmpty("f", r->flight_id);
    w.MemberIfNotEmpty("c", r->category);
    w.MemberIfNotEmpty("r", r->role);
    w.MemberIfNotEmpty("re", r->reason);
    if (r->filed_at) w.Member("fa", TimeText(*r->filed_at));
    if (!r->candidates.empty()) w.Member("ca", PlainArray(r->candidates));
    if (r->keys.own) {
      w.Member("a", r->keys.own->arcid);
      w.Member("d", r->keys.own->adep);
    }
    if (r->keys.joined) {
      w.Member("na", r->keys.joined->arcid);
      w.Member("nd", r->keys.joined->adep);
    }
    w.Member("ra", TimeText(r->received));
    w.EndObject();
  }
  w.EndArray();
  return out;
}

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
      std::optional<std::pair<int64_t, int64_t>> window) {
    // A group joined by a modification found only under the locks starts
    // the transaction again with the larger set: locks are only ever taken
    // in one increasing order.
    for (;;) {
      members_ = incoming;
      member_keys_ = incoming_keys;
      bool grown = false;
      stored_.clear();
      core::Result<LinkOutcome> out = InTransaction<LinkOutcome>(
          stop_, conn_,
          [&]() -> core::Result<LinkOutcome> {
            if (core::Status s = Read(keys, window); !s) {
              return tl::unexpected(s.error());
            }
            std::set<Key> found = keys;
            for (const auto& [uuid, k] : member_keys_) {
              if (k.own) found.insert(*k.own);
              if (k.joined) found.insert(*k.joined);
            }
            if (found.size() != keys.size()) {
              keys = std::move(found);
              grown = true;
              return tl::unexpected(
                  core::Error(core::Code::kUnknown, "restart"));
            }
            return Replay();
          },
          BeginAndLock(keys));
      if (grown) continue;
      return out;
    }
  }

 private:
  // "BEGIN" and the advisory lock of each group, in increasing order of
  // key, in one round trip (the keys are numbers, written as literals).
  static std::string BeginAndLock(const std::set<Key>& keys) {
    std::vector<int64_t> ids;
    ids.reserve(keys.size());
    for (const Key& k : keys) {
      ids.push_back(FlightGroupLockKey(k.arcid, k.adep));
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::string sql = "BEGIN";
    if (ids.empty()) return sql;
    sql += "; SELECT pg_advisory_xact_lock(k) FROM unnest('{";
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i) sql += ',';
      sql += std::to_string(ids[i]);
    }
    sql += "}'::int8[]) AS k";
    return sql;
  }

  core::Status Read(const std::set<Key>& keys,
                    std::optional<std::pair<int64_t, int64_t>> window) {
    if (keys.empty()) return core::Ok();
    std::vector<std::string> arcids, adeps;
    for (const Key& k : keys) {
      arcids.push_back(k.arcid);
      adeps.push_back(k.adep);
    }
    const std::string a = JsonArrayOfStrings(arcids);
    const std::string d = JsonArrayOfStrings(adeps);
    std::string from, to;
    std::array<Param, 4> params = {TextParam(a), TextParam(d), Param{},
                                   Param{}};
    if (window) {
      from = TimeText(window->first);
      to = TimeText(window->second);
      params[2] = TextParam(from);
      params[3] = TextParam(to);
    }
    core::Result<ResultHandle> res =
        conn_.QueryPrepared(stop_, kGroupReadStatement, params);
    if (!res) return tl::unexpected(res.error());
    const PGresult* r = res->get();
    for (int i = 0, n = PQntuples(r); i < n; ++i) {
      // uuid, content, received, flight_id, category, role, reason,
      // filed_at, candidates, aircraft_id, departure, new_aircraft_id,
      // new_departure, the flight's version and digest
      MessageRow row;
      row.uuid = Cell(r, i, 0);
      row.received = ToInt(Cell(r, i, 2));
      row.flight_id = Cell(r, i, 3);
      row.category = Cell(r, i, 4);
      row.role = Cell(r, i, 5);
      row.reason = Cell(r, i, 6);
      if (!IsNull(r, i, 7)) row.filed_at = ToInt(Cell(r, i, 7));
      const std::string_view cands = Cell(r, i, 8);
      for (std::size_t pos = 0; pos < cands.size();) {
        std::size_t end = cands.find(',', pos);
        if (end == std::string_view::npos) end = cands.size();
        row.candidates.emplace_back(cands.substr(pos, end - pos));
        pos = end + 1;
      }
      if (!IsNull(r, i, 9)) {
        row.keys.own =
            Key{std::string(Cell(r, i, 9)), std::string(Cell(r, i, 10))};
      }
      if (!IsNull(r, i, 11)) {
        row.keys.joined =
            Key{std::string(Cell(r, i, 11)), std::string(Cell(r, i, 12))};
      }
      // A flight named by a message but gone from the table counts as
      // none.
      if (!row.flight_id.empty() && !IsNull(r, i, 13)) {
        stored_[row.flight_id] = {ToInt(Cell(r, i, 13)),
                                  std::string(Cell(r, i, 14))};
      }
      Member& m = members_[row.uuid];
      m.content = Cell(r, i, 1);
      m.received = row.received;
      m.stored_signature = row.Signature();
      m.stored_flight = row.flight_id;
      member_keys_[row.uuid] = row.keys;
    }
    return core::Ok();
  }

  core::Result<LinkOutcome> Replay() {
    const std::map<std::string, StoredFlight>* stored = &stored_;

    std::vector<flights::InputMessage> inputs;
    inputs.reserve(members_.size());
    for (const auto& [uuid, m] : members_) {
      inputs.push_back({m.content, FromMicros(m.received), uuid});
    }
    flights::Result result = flights::Replay(inputs);

    const std::vector<std::string> ids = AssignIds(result, *stored);

    LinkOutcome out;
    out.flights = static_cast<int64_t>(result.flights.size());
    std::unordered_map<std::string, MessageRow> rows;
    std::unordered_map<std::string, std::string> by_reference;
    for (std::size_t i = 0; i < result.flights.size(); ++i) {
      by_reference[flights::FlightReference(result.flights[i])] = ids[i];
    }
    auto row_of = [&](const flights::HistoryEntry& e,
                      const std::string& flight) {
      MessageRow row;
      row.uuid = e.file;
      row.flight_id = flight;
      row.category = e.category;
      row.role = flights::RoleName(e.role);
      row.reason = flights::ReasonCode(e.reason);
      if (Storable(e.filed_at)) row.filed_at = Micros(*e.filed_at);
      for (const std::string& ref : e.candidates) {
        auto it = by_reference.find(ref);
        if (it != by_reference.end()) row.candidates.push_back(it->second);
      }
      std::sort(row.candidates.begin(), row.candidates.end());
      row.candidates.erase(
          std::unique(row.candidates.begin(), row.candidates.end()),
          row.candidates.end());
      const auto k = member_keys_.find(e.file);
      if (k != member_keys_.end()) row.keys = k->second;
      row.received = members_[e.file].received;
      rows[e.file] = std::move(row);
    };

    std::string flights_json = "[";
    std::set<std::string> kept;
    for (std::size_t i = 0; i < result.flights.size(); ++i) {
      const flights::Flight& f = result.flights[i];
      for (const flights::HistoryEntry& e : f.history) row_of(e, ids[i]);
      kept.insert(ids[i]);

      flights::Result one;
      one.flights.push_back(f);
      std::string record = flights::ResultJson(one, /*with_history=*/false);
      record.pop_back();  // the line feed
      WithoutNul(record);
      const std::string refiled =
          f.refiled_from ? ids[*f.refiled_from] : std::string();
      std::string digest_text = flights::ResultJson(one, true);
      digest_text += refiled;
      const std::string digest =
          fmt::format("{:016x}{:016x}", Fnv1a(digest_text),
                      Fnv1a(digest_text, kFnvOffset ^ 0x9e3779b97f4a7c15ull));
      const auto was = stored->find(ids[i]);
      if (was != stored->end() && was->second.digest == digest) continue;
      const int64_t version =
          was == stored->end() ? 1 : was->second.version + 1;

      std::string item;
      core::JsonWriter w(item);
      w.BeginObject();
      w.Member("flight_id", ids[i]);
      w.Key("version");
      w.Int(version);
      w.MemberIfNotEmpty("refiled_from", refiled);
      if (Storable(f.eobt)) w.Member("eobt", f.eobt.Rfc3339());
      w.MemberIfNotEmpty("dof", DofText(f.dof));
      if (Storable(f.actual_departure)) {
        w.Member("ad", f.actual_departure->Rfc3339());
      }
      if (Storable(f.actual_arrival)) {
        w.Member("aa", f.actual_arrival->Rfc3339());
      }
      w.Member("digest", digest);
      w.Member("record", record);
      w.EndObject();
      if (flights_json.size() > 1) flights_json += ',';
      flights_json += item;
      out.changes.push_back(
          {ids[i], version, ChangeJson(ids[i], version, record)});
    }
    flights_json += ']';
    for (const flights::HistoryEntry& e : result.unlinked) row_of(e, "");

    // A copy of a telegram already in the set (the same text under another
    // uuid) is one message to the engine: it shares the kept copy's flight.
    std::unordered_map<std::string_view, const MessageRow*> by_text;
    for (const auto& [uuid, row] : rows) {
      by_text.emplace(members_[uuid].content, &row);
    }
    std::vector<MessageRow> copies;
    for (const auto& [uuid, m] : members_) {
      if (rows.count(uuid)) continue;
      const auto it = by_text.find(m.content);
      if (it == by_text.end()) continue;
      MessageRow row = *it->second;
      row.uuid = uuid;
      if (!row.flight_id.empty()) {
        row.role = flights::RoleName(flights::Role::kDuplicate);
        row.reason.clear();
      }
      row.keys = member_keys_[uuid];
      row.received = m.received;
      copies.push_back(std::move(row));
    }
    for (MessageRow& c : copies) rows[c.uuid] = std::move(c);

    std::vector<const MessageRow*> changed_rows;
    for (const auto& [uuid, m] : members_) {
      const auto it = rows.find(uuid);
      if (it == rows.end()) continue;
      out.roles[uuid] = it->second.role;
      if (it->second.Signature() != m.stored_signature) {
        changed_rows.push_back(&it->second);
      }
    }

    std::vector<std::string> gone;
    for (const auto& [id, f] : *stored) {
      if (!kept.count(id)) gone.push_back(id);
    }

    if (!out.changes.empty() || !changed_rows.empty() || !gone.empty()) {
      // Message rows in uuid order (members_ is ordered).
      const std::string messages = MessagesJson(changed_rows);
      const std::string deleted = PlainArray(gone);
      const std::array<Param, 3> params = {
          TextParam(flights_json), TextParam(messages), TextParam(deleted)};
      if (core::Status s = conn_.ExecPrepared(stop_, kWriteStatement, params);
          !s) {
        return tl::unexpected(s.error());
      }
    }
    out.changed_flights =
        static_cast<int64_t>(out.changes.size() + gone.size());
    out.changed_messages = static_cast<int64_t>(changed_rows.size());
    std::sort(
        out.changes.begin(), out.changes.end(),
        [](const adapter::FlightChange& a, const adapter::FlightChange& b) {
          return a.flight_id < b.flight_id;
        });
    return out;
  }

  // The flight_id of each flight of `result` (see FlightStore).
  std::vector<std::string> AssignIds(
      const flights::Result& result,
      const std::map<std::string, StoredFlight>& stored) {
    struct Claim {
      int count;
      std::size_t flight;
      std::string id;
    };
    std::vector<Claim> claims;
    for (std::size_t i = 0; i < result.flights.size(); ++i) {
      std::map<std::string, int> counts;
      for (const flights::HistoryEntry& e : result.flights[i].history) {
        const std::string& was = members_[e.file].stored_flight;
        if (!was.empty() && stored.count(was)) ++counts[was];
      }
      for (const auto& [id, n] : counts) claims.push_back({n, i, id});
    }
    std::sort(claims.begin(), claims.end(), [](const Claim& a, const Claim& b) {
      return std::tie(b.count, a.flight, a.id) <
             std::tie(a.count, b.flight, b.id);
    });
    std::vector<std::string> ids(result.flights.size());
    std::set<std::string> taken;
    for (const Claim& c : claims) {
      if (!ids[c.flight].empty() || taken.count(c.id)) continue;
      ids[c.flight] = c.id;
      taken.insert(c.id);
    }
    for (std::size_t i = 0; i < result.flights.size(); ++i) {
      if (!ids[i].empty()) continue;
      std::string creator;
      for (const flights::HistoryEntry& e : result.flights[i].history) {
        if (e.role == flights::Role::kApplied) {
          creator = e.file;
          break;
        }
      }
      if (creator.empty()) creator = result.flights[i].history.front().file;
      std::string id = NewFlightId(creator);
      if (taken.count(id) || stored.count(id)) id = core::NewUuidV4();
      ids[i] = id;
      taken.insert(id);
    }
    return ids;
  }

  Conn& conn_;
  std::stop_token stop_;
  std::map<std::string, Member> members_;
  std::map<std::string, GroupKeys> member_keys_;
  std::map<std::string, StoredFlight> stored_;  // the flights read
};

core::Error LinkError(core::Error err) {
  return Classified(std::move(err)).Wrap("failed to link flights");
}

}  // namespace

int64_t FlightGroupLockKey(std::string_view aircraft_id,
                           std::string_view departure_aerodrome) {
  uint64_t h = Fnv1a(aircraft_id);
  h = Fnv1a(" ", h);
  h = Fnv1a(departure_aerodrome, h);
  return static_cast<int64_t>(h);
}

std::string NewFlightId(std::string_view creator_uuid) {
  core::UuidBytes b{};
  const uint64_t hi = Fnv1a(creator_uuid, Fnv1a("flight "));
  const uint64_t lo = Fnv1a(creator_uuid, Fnv1a("flight id "));
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
    b[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x80);  // version 8
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // variant 1
  return core::FormatUuid(b);
}

FlightStore::FlightStore(DB& pool, Options options)
    : pool_(pool), options_(options) {}

core::Result<std::vector<adapter::FlightChange>> FlightStore::Link(
    std::stop_token stop, std::span<const domain::ParsedMessage> records) {
  if (records.empty()) return std::vector<adapter::FlightChange>{};
  std::set<Key> keys;
  std::map<std::string, Member> incoming;
  std::map<std::string, GroupKeys> incoming_keys;
  int64_t earliest = 0, latest = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const domain::ParsedMessage& r = records[i];
    const int64_t received = Micros(r.ReceivedAt);
    const flights::FlightMessage m =
        flights::ReadFlightMessage(r.Content, FromMicros(received), r.Uuid);
    const GroupKeys k = KeysOf(m);
    if (k.own) keys.insert(*k.own);
    if (k.joined) keys.insert(*k.joined);
    incoming[r.Uuid] = Member{r.Content, received, "", ""};
    incoming_keys[r.Uuid] = k;
    if (i == 0 || received < earliest) earliest = received;
    if (i == 0 || received > latest) latest = received;
  }
  const int64_t horizon =
      std::chrono::duration_cast<std::chrono::microseconds>(options_.horizon)
          .count();

  core::Result<DB::Lease> lease = pool_.Acquire(stop);
  if (!lease) return tl::unexpected(LinkError(std::move(lease.error())));
  Linking linking(**lease, stop);
  // Kept within the years a timestamptz holds.
  constexpr int64_t kFirst = core::Instant::kZeroUnixSeconds * 1000000;
  constexpr int64_t kLast = int64_t{253402300799} * 1000000;
  const std::pair window{std::max(earliest - horizon, kFirst),
                         std::min(latest + horizon, kLast)};
  core::Result<LinkOutcome> out = linking.Run(
      std::move(keys), std::move(incoming), std::move(incoming_keys), window);
  if (!out) return tl::unexpected(LinkError(std::move(out.error())));
  if (linked_) {
    for (const domain::ParsedMessage& r : records) {
      const auto it = out->roles.find(r.Uuid);
      if (it != out->roles.end()) linked_(it->second);
    }
  }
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
  if (!rows) return tl::unexpected(Classified(std::move(rows.error())));
  return rows;
}

namespace {

// Jobs run by a few threads, each on a connection of its own. At most one
// job per thread waits, so whoever submits is held back and memory stays
// flat. After a failure no other job runs.
class Workers {
 public:
  using Job = std::function<core::Status(Conn&)>;

  Workers(DB& pool, std::stop_token stop, int count) : pool_(pool) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, stop] { Work(stop); });
    }
    limit_ = static_cast<std::size_t>(count);
  }
  ~Workers() { static_cast<void>(Finish()); }

  // False once a job failed (see Finish).
  bool Submit(Job job) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return failed_ || queue_.size() < limit_; });
    if (failed_) return false;
    queue_.push_back(std::move(job));
    changed_.notify_all();
    return true;
  }

  // Waits until every job ran; the first failure.
  core::Status Finish() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      changed_.notify_all();
    }
    threads_.clear();  // joins
    if (error_) return tl::unexpected(*error_);
    return core::Ok();
  }

 private:
  void Work(std::stop_token stop) {
    core::Result<DB::Lease> lease = pool_.Acquire(stop);
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu_);
        changed_.wait(lock,
                      [&] { return failed_ || closed_ || !queue_.empty(); });
        if (failed_ || queue_.empty()) return;
        if (!lease) {
          Fail(lease.error());
          return;
        }
        job = std::move(queue_.front());
        queue_.pop_front();
        changed_.notify_all();
      }
      if (core::Status s = job(**lease); !s) {
        std::lock_guard lock(mu_);
        Fail(s.error());
        return;
      }
    }
  }
  // With mu_ held.
  void Fail(const core::Error& e) {
    if (!error_) error_ = e;
    failed_ = true;
    changed_.notify_all();
  }

  DB& pool_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Job> queue_;
  std::size_t limit_ = 1;
  bool closed_ = false;
  bool failed_ = false;
  std::optional<core::Error> error_;
  std::vector<std::jthread> threads_;  // last: joined first
};

struct StoredTelegram {
  std::string uuid;
  std::string content;
  int64_t received = 0;
};

// The groups of a page of telegrams, written to their message rows.
core::Status WriteGroups(Conn& conn, std::stop_token stop,
                         const std::vector<StoredTelegram>& page,
                         int64_t* written) {
  std::string json;
  core::JsonWriter w(json, /*nul_as_replacement=*/true);
  w.BeginArray();
  for (const StoredTelegram& t : page) {
    const flights::FlightMessage m =
        flights::ReadFlightMessage(t.content, FromMicros(t.received), t.uuid);
    const GroupKeys k = KeysOf(m);
    w.BeginObject();
    w.Member("u", t.uuid);
    if (k.own) {
      w.Member("a", k.own->arcid);
      w.Member("d", k.own->adep);
    }
    if (k.joined) {
      w.Member("na", k.joined->arcid);
      w.Member("nd", k.joined->adep);
    }
    w.Member("ra", TimeText(t.received));
    if (!k.own) {
      // No group replays a telegram the engine cannot read: its whole row
      // is written here, as a link writes it.
      w.MemberIfNotEmpty("c", m.category);
      w.Member("r", flights::RoleName(flights::Role::kOrphan));
      w.MemberIfNotEmpty("re", flights::ReasonCode(m.unreadable));
      if (Storable(m.filed_at)) {
        w.Member("fa", TimeText(Micros(*m.filed_at)));
      }
    }
    w.EndObject();
  }
  w.EndArray();
  const std::array<Param, 1> params = {TextParam(json)};
  return conn.ExecPrepared(stop, kUpsertKeysStatement, params, written);
}

}  // namespace

core::Result<FlightStore::RebuildStats> FlightStore::Rebuild(
    std::stop_token stop, std::optional<core::Instant> since,
    const std::function<void(const RebuildStats&)>& progress, int workers) {
  auto fail = [](core::Error e) {
    return tl::unexpected(
        Classified(std::move(e)).Wrap("failed to rebuild flights"));
  };
  core::Result<DB::Lease> lease = pool_.Acquire(stop);
  if (!lease) return fail(std::move(lease.error()));
  Conn& conn = **lease;
  const std::string since_text =
      since ? TimeText(Micros(*since)) : std::string();
  const Param since_param = since ? TextParam(since_text) : Param{};
  workers = std::max(workers, 1);

  std::mutex mu;
  RebuildStats stats;  // guarded by mu
  auto report = [&] {
    if (!progress) return;
    RebuildStats now;
    {
      std::lock_guard lock(mu);
      now = stats;
    }
    progress(now);
  };

  // First the group of every telegram, read with the flight engine.
  {
    Workers pool(pool_, stop, workers);
    const std::string page_size = std::to_string(kTelegramPage);
    std::string after = "00000000-0000-0000-0000-000000000000";
    for (;;) {
      const std::array<Param, 3> params = {since_param, TextParam(after),
                                           TextParam(page_size)};
      core::Result<ResultHandle> res =
          conn.QueryPrepared(stop, kTelegramPageStatement, params);
      if (!res) return fail(std::move(res.error()));
      const PGresult* r = res->get();
      const int n = PQntuples(r);
      if (n == 0) break;
      auto page = std::make_shared<std::vector<StoredTelegram>>();
      page->reserve(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) {
        page->push_back({std::string(Cell(r, i, 0)), std::string(Cell(r, i, 1)),
                         ToInt(Cell(r, i, 2))});
      }
      after = page->back().uuid;
      const bool last = n < kTelegramPage;
      const bool taken = pool.Submit([&, page, stop](Conn& c) -> core::Status {
        int64_t written = 0;
        if (core::Status s = WriteGroups(c, stop, *page, &written); !s) {
          return s;
        }
        std::lock_guard lock(mu);
        stats.telegrams += static_cast<int64_t>(page->size());
        stats.changed_messages += written;
        return core::Ok();
      });
      if (!taken) break;
      report();
      if (last) break;
    }
    if (core::Status s = pool.Finish(); !s) return fail(std::move(s.error()));
  }
  report();

  // Then every group those telegrams are in, replayed whole.
  {
    Workers pool(pool_, stop, workers);
    std::string after_arcid, after_adep;
    const std::string group_page = std::to_string(kGroupPage);
    for (;;) {
      const std::array<Param, 4> params = {since_param, TextParam(after_arcid),
                                           TextParam(after_adep),
                                           TextParam(group_page)};
      core::Result<ResultHandle> res =
          conn.QueryPrepared(stop, kGroupPageStatement, params);
      if (!res) return fail(std::move(res.error()));
      const PGresult* r = res->get();
      const int n = PQntuples(r);
      if (n == 0) break;
      auto keys = std::make_shared<std::set<Key>>();
      for (int i = 0; i < n; ++i) {
        keys->insert(
            Key{std::string(Cell(r, i, 0)), std::string(Cell(r, i, 1))});
      }
      after_arcid = Cell(r, n - 1, 0);
      after_adep = Cell(r, n - 1, 1);
      const bool last = n < kGroupPage;
      const bool taken =
          pool.Submit([&, keys, n, stop](Conn& c) -> core::Status {
            Linking linking(c, stop);
            core::Result<LinkOutcome> out =
                linking.Run(*keys, {}, {}, std::nullopt);
            if (!out) return tl::unexpected(std::move(out.error()));
            std::lock_guard lock(mu);
            stats.groups += n;
            stats.flights += out->flights;
            stats.changed_flights += out->changed_flights;
            stats.changed_messages += out->changed_messages;
            return core::Ok();
          });
      if (!taken) break;
      report();
      if (last) break;
    }
    if (core::Status s = pool.Finish(); !s) return fail(std::move(s.error()));
  }
  report();
  return stats;
}

}  // namespace postgres
