/*
 * Converts between the flight engine's values, the text the database takes and the rows the store
 * compares. Messages become group keys, instants become microseconds and RFC 3339 text, and rows
 * become signatures or the JSON arrays that the write statements unpack. The functions share no
 * state, but cell views and text parameters borrow memory that the caller must keep alive.
 */
#include "internal/infra/postgres/flight_rows.h"

#include <libpq-fe.h>

#include <charconv>

#include "internal/core/json_writer.h"

namespace postgres::flightrows {

// Hashing in pieces equals hashing the joined text: Fnv1a("b", Fnv1a("a")) is Fnv1a("ab"), so a
// caller must add its own separators where boundaries matter. The unsigned char keeps bytes above
// 127 from being sign-extended.
uint64_t Fnv1a(std::string_view s, uint64_t h) {
  for (unsigned char c : s) {
    h ^= c;
    h *= kFnvPrime;
  }
  return h;
}

GroupKeys KeysOf(const flights::FlightMessage& m) {
  GroupKeys k;
  // Both keys stay empty here, which the rebuild takes as a telegram that no group replays.
  if (m.kind == flights::Kind::kOther) return k;
  k.own = Key{m.aircraft_id, m.departure};
  if (m.kind != flights::Kind::kChg) return k;
  std::string arcid = m.aircraft_id, adep = m.departure;
  for (const domain::Amendment& a : m.amendments) {
    // An item 7 of "ABC123/A4321" gives "ABC123", and an item 13 of "EGLL1200" gives "EGLL". If a
    // field is amended twice, the last value wins.
    if (a.Field == "7") arcid = a.Value.substr(0, a.Value.find_first_of("/ "));
    if (a.Field == "13") adep = a.Value.substr(0, 4);
  }
  // Only a changed pair counts as joining another group; the half that was not amended keeps its
  // old value.
  if (arcid != m.aircraft_id || adep != m.departure) {
    k.joined = Key{std::move(arcid), std::move(adep)};
  }
  return k;
}

int64_t Micros(const core::Instant& t) {
  return t.UnixSeconds() * 1000000 + t.Nanos() / 1000;
}
core::Instant FromMicros(int64_t us) {
  int64_t s = us / 1000000, r = us % 1000000;
  // Division truncates toward zero, but the nanoseconds must not be negative: -1 gives s = 0 and r
  // = -1, which become -1 second and 999999 microseconds.
  if (r < 0) {
    r += 1000000;
    --s;
  }
  return core::Instant(s, static_cast<int32_t>(r * 1000));
}
std::string TimeText(int64_t us) { return FromMicros(us).Rfc3339(); }

bool Storable(const core::Instant& t) {
  return t.UnixSeconds() >= core::Instant::kZeroUnixSeconds &&
         t.UnixSeconds() <= 253402300799;  // 9999-12-31T23:59:59Z
}
bool Storable(const std::optional<core::Instant>& t) {
  return t && Storable(*t);
}

std::string DofText(std::string_view yymmdd) {
  if (yymmdd.size() != 6) return {};
  for (char c : yymmdd) {
    if (c < '0' || c > '9') return {};
  }
  const int year = 2000 + (yymmdd[0] - '0') * 10 + (yymmdd[1] - '0');
  const int month = (yymmdd[2] - '0') * 10 + (yymmdd[3] - '0');
  const int day = (yymmdd[4] - '0') * 10 + (yymmdd[5] - '0');
  if (month < 1 || month > 12 || day < 1) return {};
  // Converting to days and back exposes days the month lacks: "240229" returns unchanged and gives
  // "2024-02-29", while "230229" comes back as another date and gives "".
  const core::CivilDate back =
      core::CivilFromDays(core::DaysFromCivil(year, month, day));
  if (back.month != month || back.day != day) return {};
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

int64_t ToInt(std::string_view s) {
  int64_t v = 0;
  // Parsing stops at the first character that is no digit, and a value out of range leaves v at 0.
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

void WithoutNul(std::string& json) {
  for (std::size_t i = 0; i + 1 < json.size(); ++i) {
    if (json[i] != '\\') continue;
    if (json.compare(i + 1, 5, "u0000") == 0) json.replace(i + 2, 4, "fffd");
    // Skipping the escaped character keeps an escaped backslash followed by the plain text u0000
    // from being taken for a NUL escape.
    ++i;  // the escaped character
  }
}

std::string MessageRow::Signature() const {
  std::string s;
  for (std::string_view part :
       {std::string_view(flight_id), std::string_view(category),
        std::string_view(role), std::string_view(reason)}) {
    s += part;
    // The separator keeps a value from sliding into the next field, and makes every signature
    // non-empty, unlike the "" of a telegram without a row.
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

// The view is valid only while res lives. A null cell reads as "", so IsNull is needed to tell the
// two apart.
std::string_view Cell(const PGresult* res, int row, int col) {
  return std::string_view(PQgetvalue(res, row, col),
                          static_cast<std::size_t>(PQgetlength(res, row, col)));
}
bool IsNull(const PGresult* res, int row, int col) {
  return PQgetisnull(res, row, col) != 0;
}

// Borrows the bytes of s, so s must outlive the query; do not pass a temporary.
Param TextParam(const std::string& s) {
  return Param{s.c_str(), static_cast<int>(s.size()), /*text=*/true};
}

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
  // Reopens the object and splices: record {"a":1} gives {"flight_id":"x","version":3,"a":1}. An
  // empty object has nothing to add, and a comma there would break the JSON.
  if (record.size() > 2) {
    out += ',';
    out.append(record.substr(1));
  } else {
    out += '}';
  }
  return out;
}

void Rollback(Conn& conn) {
  // Uses an empty stop token, so that a stop request that ended the body does not also prevent the
  // rollback.
  [[maybe_unused]] core::Status s = conn.Exec({}, "ROLLBACK");
}

std::string MessagesJson(const std::vector<const MessageRow*>& rows) {
  std::string out;
  core::JsonWriter w(out, /*nul_as_replacement=*/true);
  w.BeginArray();
  for (const MessageRow* r : rows) {
    w.BeginObject();
    w.Member("u", r->uuid);
    // Left out rather than written as "", which the statement could not read as a uuid.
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

}  // namespace postgres::flightrows
