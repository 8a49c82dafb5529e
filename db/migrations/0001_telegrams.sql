-- The table the service writes: one row per consumed telegram.
-- Safe to apply again on a database that already has it.

CREATE SCHEMA IF NOT EXISTS aviation;

CREATE TABLE IF NOT EXISTS aviation.telegrams (
    uuid                 uuid        PRIMARY KEY,
    message_id           text        NOT NULL DEFAULT '',
    date_time            text        NOT NULL DEFAULT '',
    priority_indicator   text        NOT NULL DEFAULT '',
    primary_address      text        NOT NULL DEFAULT '',
    secondary_addresses  text        NOT NULL DEFAULT '',
    originator           text        NOT NULL DEFAULT '',
    originator_date_time text        NOT NULL DEFAULT '',
    category             text        NOT NULL DEFAULT '',
    content              text        NOT NULL DEFAULT '',
    body_data            jsonb,
    received_at          timestamptz NOT NULL,
    parsed_at            timestamptz NOT NULL,
    dispatched_at        timestamptz NOT NULL,
    need_dispatch        boolean     NOT NULL DEFAULT false
);
