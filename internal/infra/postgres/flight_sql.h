#ifndef INTERNAL_INFRA_POSTGRES_FLIGHT_SQL_H_
#define INTERNAL_INFRA_POSTGRES_FLIGHT_SQL_H_

// The statements of the flight store. Parameters go untyped, in text
// format, each cast where it is used; lists go as JSON or array literals.
// Every result column is text.

#include <string_view>

namespace postgres {

// The messages of the groups ($1 aircraft ids, $2 departure aerodromes: two
// JSON arrays of strings, pair by pair) received within [$3, $4] (both null
// for any time), those of a modification joining one of them, and every
// message of a flight any of those is on, with that flight's version and
// digest (null when it has none). Receipt and filing times in
// microseconds since the Unix epoch. Each look-up is a lateral subquery
// kept apart by OFFSET 0, so that every step stays an index scan whatever
// the table's statistics say (a rebuild leaves them stale).
inline constexpr std::string_view kGroupReadSQL = R"(
WITH k AS (
  SELECT * FROM unnest(ARRAY(SELECT jsonb_array_elements_text($1::jsonb)),
                       ARRAY(SELECT jsonb_array_elements_text($2::jsonb)))
    AS k(a, d)
), w AS (
  SELECT m.* FROM k CROSS JOIN LATERAL (
    SELECT * FROM aviation.flight_messages g
     WHERE g.aircraft_id = k.a AND g.departure_aerodrome = k.d
       AND ($3::timestamptz IS NULL
            OR g.received_at BETWEEN $3::timestamptz AND $4::timestamptz)
    UNION ALL
    SELECT * FROM aviation.flight_messages j
     WHERE j.new_aircraft_id = k.a AND j.new_departure_aerodrome = k.d
       AND ($3::timestamptz IS NULL
            OR j.received_at BETWEEN $3::timestamptz AND $4::timestamptz)
    OFFSET 0
  ) m
), s AS (
  SELECT DISTINCT ON (telegram_uuid) * FROM (
    SELECT * FROM w
    UNION ALL
    SELECT m.* FROM (SELECT DISTINCT flight_id FROM w
                      WHERE flight_id IS NOT NULL) f
      CROSS JOIN LATERAL (SELECT * FROM aviation.flight_messages o
                           WHERE o.flight_id = f.flight_id OFFSET 0) m
  ) x ORDER BY telegram_uuid
)
SELECT s.telegram_uuid::text, t.content,
       (extract(epoch FROM t.received_at) * 1000000)::int8::text,
       coalesce(s.flight_id::text, ''), coalesce(s.category, ''),
       coalesce(s.role, ''), coalesce(s.reason, ''),
       (extract(epoch FROM s.filed_at) * 1000000)::int8::text,
       coalesce(array_to_string(s.candidates, ','), ''),
       s.aircraft_id, s.departure_aerodrome,
       s.new_aircraft_id, s.new_departure_aerodrome,
       fl.version::text, fl.digest
  FROM s CROSS JOIN LATERAL (
    SELECT content, received_at FROM aviation.telegrams t
     WHERE t.uuid = s.telegram_uuid OFFSET 0) t
  LEFT JOIN LATERAL (
    SELECT version, digest FROM aviation.flights o
     WHERE o.flight_id = s.flight_id OFFSET 0) fl ON true)";

// What a replay changed, in one statement: $1 a JSON array of flights
// {flight_id, version, refiled_from, digest, record, eobt, dof, ad, aa},
// each row written whole with its columns taken from the record but for
// the times and the date, given apart (RFC 3339, YYYY-MM-DD) and only when
// the database can hold them; $2 a JSON array of message rows
// {u, f, c, r, re, fa, ca, a, d, na, nd, ra} (times RFC 3339, ca a uuid[]
// literal; a missing member is null); $3 the flights to delete, a uuid[]
// literal. Rows go in key order, so that two writers of the same rows take
// their locks in one order.
inline constexpr std::string_view kWriteSQL = R"(
WITH gone AS (
  DELETE FROM aviation.flights WHERE flight_id = ANY($3::uuid[])
), written AS (
  INSERT INTO aviation.flights AS f (
    flight_id, aircraft_id, departure_aerodrome, destination_aerodrome, eobt,
    dof, state, actual_departure, actual_arrival, arrival_aerodrome,
    arrival_aerodrome_name, diverted, refiled_from, plan, version, updated_at,
    record, digest)
  SELECT x.flight_id, j->>'aircraft_id', j->>'departure_aerodrome',
         nullif(j->>'destination_aerodrome', ''), x.eobt::timestamptz,
         x.dof::date, j->>'state', x.ad::timestamptz, x.aa::timestamptz,
         j->>'arrival_aerodrome', j->>'arrival_aerodrome_name',
         (j->>'diverted')::boolean, x.refiled_from, j->'plan', x.version,
         now(), x.record, x.digest
    FROM jsonb_to_recordset($1::jsonb) AS x(flight_id uuid, version int8,
           refiled_from uuid, digest text, record text, eobt text, dof text,
           ad text, aa text)
    -- OFFSET 0 keeps the record read once a row: pulled up, each use of j
    -- would read the record's JSON again.
    CROSS JOIN LATERAL (SELECT x.record::jsonb AS j OFFSET 0) r
   ORDER BY x.flight_id
  ON CONFLICT (flight_id) DO UPDATE SET
    aircraft_id = EXCLUDED.aircraft_id,
    departure_aerodrome = EXCLUDED.departure_aerodrome,
    destination_aerodrome = EXCLUDED.destination_aerodrome,
    eobt = EXCLUDED.eobt, dof = EXCLUDED.dof, state = EXCLUDED.state,
    actual_departure = EXCLUDED.actual_departure,
    actual_arrival = EXCLUDED.actual_arrival,
    arrival_aerodrome = EXCLUDED.arrival_aerodrome,
    arrival_aerodrome_name = EXCLUDED.arrival_aerodrome_name,
    diverted = EXCLUDED.diverted, refiled_from = EXCLUDED.refiled_from,
    plan = EXCLUDED.plan, version = EXCLUDED.version,
    updated_at = EXCLUDED.updated_at, record = EXCLUDED.record,
    digest = EXCLUDED.digest
)
INSERT INTO aviation.flight_messages AS m (
  telegram_uuid, flight_id, category, role, reason, filed_at, candidates,
  aircraft_id, departure_aerodrome, new_aircraft_id, new_departure_aerodrome,
  received_at)
SELECT x.u, x.f, x.c, x.r, x.re, x.fa::timestamptz, x.ca::uuid[], x.a, x.d,
       x.na, x.nd, x.ra::timestamptz
  FROM jsonb_to_recordset($2::jsonb) AS x(u uuid, f uuid, c text, r text,
         re text, fa text, ca text, a text, d text, na text, nd text, ra text)
 ORDER BY x.u
ON CONFLICT (telegram_uuid) DO UPDATE SET
  flight_id = EXCLUDED.flight_id, category = EXCLUDED.category,
  role = EXCLUDED.role, reason = EXCLUDED.reason,
  filed_at = EXCLUDED.filed_at, candidates = EXCLUDED.candidates,
  aircraft_id = EXCLUDED.aircraft_id,
  departure_aerodrome = EXCLUDED.departure_aerodrome,
  new_aircraft_id = EXCLUDED.new_aircraft_id,
  new_departure_aerodrome = EXCLUDED.new_departure_aerodrome,
  received_at = EXCLUDED.received_at)";

// Rebuild: the next $3 telegrams after uuid $2 received at $1 or later ($1
// null for all), by uuid.
inline constexpr std::string_view kTelegramPageSQL = R"(
SELECT uuid::text, content,
       (extract(epoch FROM received_at) * 1000000)::int8::text
  FROM aviation.telegrams
 WHERE ($1::timestamptz IS NULL OR received_at >= $1::timestamptz)
   AND uuid > $2::uuid
 ORDER BY uuid LIMIT $3::int8)";

// Rebuild: $1 a JSON array of {u, a, d, na, nd, ra, c, r, re, fa}: each
// telegram's group (a null `a` for one the engine cannot read, which also
// carries its whole row). The groups of a row that had them are kept as
// they are when the same; its role waits for the group's replay.
inline constexpr std::string_view kUpsertKeysSQL = R"(
INSERT INTO aviation.flight_messages AS m (
  telegram_uuid, aircraft_id, departure_aerodrome, new_aircraft_id,
  new_departure_aerodrome, received_at, category, role, reason, filed_at)
SELECT x.u, x.a, x.d, x.na, x.nd, x.ra::timestamptz, x.c, x.r, x.re,
       x.fa::timestamptz
  FROM jsonb_to_recordset($1::jsonb) AS x(u uuid, a text, d text, na text,
         nd text, ra text, c text, r text, re text, fa text)
 ORDER BY x.u
ON CONFLICT (telegram_uuid) DO UPDATE SET
  aircraft_id = EXCLUDED.aircraft_id,
  departure_aerodrome = EXCLUDED.departure_aerodrome,
  new_aircraft_id = EXCLUDED.new_aircraft_id,
  new_departure_aerodrome = EXCLUDED.new_departure_aerodrome,
  received_at = EXCLUDED.received_at,
  flight_id = CASE WHEN EXCLUDED.aircraft_id IS NULL THEN NULL
                   ELSE m.flight_id END,
  category = CASE WHEN EXCLUDED.aircraft_id IS NULL THEN EXCLUDED.category
                  ELSE m.category END,
  role = CASE WHEN EXCLUDED.aircraft_id IS NULL THEN EXCLUDED.role
              ELSE m.role END,
  reason = CASE WHEN EXCLUDED.aircraft_id IS NULL THEN EXCLUDED.reason
                ELSE m.reason END,
  filed_at = CASE WHEN EXCLUDED.aircraft_id IS NULL THEN EXCLUDED.filed_at
                  ELSE m.filed_at END,
  candidates = CASE WHEN EXCLUDED.aircraft_id IS NULL THEN NULL
                    ELSE m.candidates END
WHERE (m.aircraft_id, m.departure_aerodrome, m.new_aircraft_id,
       m.new_departure_aerodrome, m.received_at)
      IS DISTINCT FROM
      (EXCLUDED.aircraft_id, EXCLUDED.departure_aerodrome,
       EXCLUDED.new_aircraft_id, EXCLUDED.new_departure_aerodrome,
       EXCLUDED.received_at)
   OR (EXCLUDED.aircraft_id IS NULL
       AND (m.flight_id, m.category, m.role, m.reason, m.filed_at,
            m.candidates)
           IS DISTINCT FROM
           (NULL::uuid, EXCLUDED.category, EXCLUDED.role, EXCLUDED.reason,
            EXCLUDED.filed_at, NULL::uuid[])))";

// Rebuild: the next $4 groups after ($2, $3) with a telegram received at
// $1 or later ($1 null for all), in order.
inline constexpr std::string_view kGroupPageSQL = R"(
SELECT DISTINCT aircraft_id, departure_aerodrome
  FROM aviation.flight_messages
 WHERE aircraft_id IS NOT NULL
   AND ($1::timestamptz IS NULL OR received_at >= $1::timestamptz)
   AND (aircraft_id, departure_aerodrome) > ($2::text, $3::text)
 ORDER BY 1, 2 LIMIT $4::int8)";

// $1 telegram uuids, a uuid[] literal: the flights they are on.
inline constexpr std::string_view kFlightsOfSQL = R"(
SELECT f.flight_id::text, f.version::text, f.record
  FROM (SELECT DISTINCT flight_id FROM aviation.flight_messages
         WHERE telegram_uuid = ANY($1::uuid[]) AND flight_id IS NOT NULL
        OFFSET 0) m
  CROSS JOIN LATERAL (SELECT * FROM aviation.flights o
                       WHERE o.flight_id = m.flight_id OFFSET 0) f
 ORDER BY 1)";

inline constexpr std::string_view kCountByStateSQL =
    "SELECT state, count(*)::text FROM aviation.flights GROUP BY state "
    "ORDER BY state";

inline constexpr std::string_view kFlightByIdSQL =
    "SELECT flight_id::text, version::text, record FROM aviation.flights "
    "WHERE flight_id = $1::uuid";

inline constexpr std::string_view kFlightsByAcidSQL =
    "SELECT flight_id::text, version::text, record FROM aviation.flights "
    "WHERE aircraft_id = $1::text ORDER BY eobt DESC, flight_id LIMIT 100";

}  // namespace postgres

#endif  // INTERNAL_INFRA_POSTGRES_FLIGHT_SQL_H_
