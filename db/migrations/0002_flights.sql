-- The flights the service keeps when flights.enabled is on: one row per
-- flight, and one row per linked telegram saying which flight it is on and
-- what it did there. Written only by the flight stage and telegram-flights
-- rebuild. Safe to apply again on a database that already has them.

CREATE TABLE IF NOT EXISTS aviation.flights (
    flight_id              uuid        PRIMARY KEY,
    aircraft_id            text        NOT NULL,
    departure_aerodrome    text        NOT NULL,
    destination_aerodrome  text,
    eobt                   timestamptz,
    dof                    date,
    state                  text        NOT NULL,
    actual_departure       timestamptz,
    actual_arrival         timestamptz,
    arrival_aerodrome      text,
    arrival_aerodrome_name text,
    diverted               boolean     NOT NULL,
    refiled_from           uuid,
    plan                   jsonb       NOT NULL,
    version                bigint      NOT NULL,
    updated_at             timestamptz NOT NULL,
    -- The flight's JSON line as telegram-flights replay prints it (without
    -- history), the body of what is published for it.
    record                 text        NOT NULL DEFAULT '',
    -- A digest of everything the row and its messages' roles say; the linker
    -- compares it to tell a changed flight from one replayed the same again.
    digest                 text        NOT NULL DEFAULT ''
);

-- telegram-flights list: by aircraft id, by aerodrome, by day of EOBT.
CREATE INDEX IF NOT EXISTS flights_aircraft_id_eobt
    ON aviation.flights (aircraft_id, eobt);
CREATE INDEX IF NOT EXISTS flights_departure_eobt
    ON aviation.flights (departure_aerodrome, eobt);
CREATE INDEX IF NOT EXISTS flights_destination_eobt
    ON aviation.flights (destination_aerodrome, eobt);
CREATE INDEX IF NOT EXISTS flights_eobt ON aviation.flights (eobt);

-- telegram_uuid names a row of aviation.telegrams. No foreign key is
-- declared, so that the telegram table can be truncated or dropped on its own
-- and its inserts pay for no check.
CREATE TABLE IF NOT EXISTS aviation.flight_messages (
    telegram_uuid           uuid        PRIMARY KEY,
    flight_id               uuid,
    category                text,
    role                    text,
    reason                  text,
    filed_at                timestamptz,
    candidates              uuid[],
    -- The group the telegram belongs to, read from it by the flight engine:
    -- fields 7a and 13a, and for a modification (CHG) of either the values it
    -- changes them to. Null for a telegram the engine cannot read.
    aircraft_id             text,
    departure_aerodrome     text,
    new_aircraft_id         text,
    new_departure_aerodrome text,
    -- The telegram's time of receipt, copied so that a group's messages
    -- within the horizon are found from this table's index alone.
    received_at             timestamptz NOT NULL
);

-- The group read: a group's messages, and those of a modification that
-- joins it, within a span of receipt times.
CREATE INDEX IF NOT EXISTS flight_messages_group
    ON aviation.flight_messages (aircraft_id, departure_aerodrome, received_at);
CREATE INDEX IF NOT EXISTS flight_messages_joining
    ON aviation.flight_messages
       (new_aircraft_id, new_departure_aerodrome, received_at)
    WHERE new_aircraft_id IS NOT NULL;
-- telegram-flights show: a flight's history.
CREATE INDEX IF NOT EXISTS flight_messages_flight
    ON aviation.flight_messages (flight_id, filed_at)
    WHERE flight_id IS NOT NULL;
-- telegram-flights unlinked.
CREATE INDEX IF NOT EXISTS flight_messages_unlinked
    ON aviation.flight_messages (received_at)
    WHERE flight_id IS NULL;
