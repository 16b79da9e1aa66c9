-- Reference OBO (on behalf of) database.
--
-- pyzarvo takes its on-behalf-of decisions from three stored functions of a PostgreSQL database.
-- It only calls them; it never creates tables or functions itself. This file stands up a simple,
-- working database for those calls. Load it into the database named by postgres_database, as the
-- role named by postgres_user (or as an owner that grants that role EXECUTE):
--
--   psql "host=... port=... user=... dbname=..." -v ON_ERROR_STOP=1 -f sql/obo_reference.sql
--
-- The file can be loaded again at any time: it replaces the functions (dropping any earlier
-- version with the same arguments) and keeps existing rows.
--
-- What the client sends and reads back (the signatures below are fixed; the inner working is
-- this reference's own choice and may be replaced by any other logic):
--
--   SELECT * FROM request_obo($1, $2, $3)
--       $1 nmers bigint[]   the signed 64-bit fingerprints of one chunk, any order, may be empty
--       $2 api_user text, $3 api_id text
--     -> first row only: column 1 the OBO user name, column 2 the OBO API id (non-null text).
--        No row means "no decision": the caller keeps its own identity.
--
--   SELECT * FROM response_obo($1, $2, $3, $4, $5)
--       $1 nmers bigint[], $2 api_user text, $3 api_id text, $4 obo_user text, $5 obo_api text
--     -> first row only: column 1 the user name, column 2 the API id (non-null text).
--        No row keeps (obo_user, obo_api).
--
--   SELECT original_call_terminated($1, $2)
--       $1 api_user text, $2 api_id text
--     -> one integer (int4, non-null). A positive value tells the client that the original call
--        of api_id has ended, so it forgets api_id; zero or a negative value changes nothing.
--
-- Columns are read by position. An original call is a call whose API acts for itself: the OBO API
-- chosen for it equals the caller's own api_id (or is empty). The client remembers such API ids
-- until the matching response arrives and then asks original_call_terminated.

-- Which user and API own a piece of content, by fingerprint. When several fingerprints of a chunk
-- are owned, the row with the highest priority wins (then the smallest nmer).
CREATE TABLE IF NOT EXISTS obo_nmer_owner (
    nmer      bigint  PRIMARY KEY,
    obo_user  text    NOT NULL,
    obo_api   text    NOT NULL,
    priority  integer NOT NULL DEFAULT 0
);

-- Original calls seen by the database: opened by request_obo when the owner of the content is
-- the calling API itself, closed by original_call_terminated.
CREATE TABLE IF NOT EXISTS obo_original_call (
    id         bigserial   PRIMARY KEY,
    api_user   text        NOT NULL,
    api_id     text        NOT NULL,
    opened_at  timestamptz NOT NULL DEFAULT now(),
    closed_at  timestamptz
);
CREATE INDEX IF NOT EXISTS obo_original_call_open
    ON obo_original_call (api_id) WHERE closed_at IS NULL;

DROP FUNCTION IF EXISTS request_obo(bigint[], text, text);
DROP FUNCTION IF EXISTS response_obo(bigint[], text, text, text, text);
DROP FUNCTION IF EXISTS original_call_terminated(text, text);

-- Request direction: the owner of the chunk's content, if any of its nmers is owned.
CREATE OR REPLACE FUNCTION request_obo(nmers bigint[], api_user text, api_id text)
RETURNS TABLE (obo_user text, obo_api text)
LANGUAGE plpgsql AS $$
DECLARE
    owner obo_nmer_owner%ROWTYPE;
BEGIN
    SELECT o.* INTO owner
      FROM obo_nmer_owner o
     WHERE o.nmer = ANY (nmers)
     ORDER BY o.priority DESC, o.nmer
     LIMIT 1;
    IF NOT FOUND THEN
        RETURN;  -- no decision
    END IF;
    IF owner.obo_api = request_obo.api_id THEN
        INSERT INTO obo_original_call (api_user, api_id)
        VALUES (request_obo.api_user, request_obo.api_id);
    END IF;
    obo_user := owner.obo_user;
    obo_api := owner.obo_api;
    RETURN NEXT;
END;
$$;

-- Response direction: the owner of the returning content, if any of its nmers is owned.
CREATE OR REPLACE FUNCTION response_obo(nmers bigint[], api_user text, api_id text,
                                        obo_user text, obo_api text)
RETURNS TABLE (user_name text, api text)
LANGUAGE plpgsql AS $$
BEGIN
    RETURN QUERY
        SELECT o.obo_user, o.obo_api
          FROM obo_nmer_owner o
         WHERE o.nmer = ANY (nmers)
         ORDER BY o.priority DESC, o.nmer
         LIMIT 1;
END;
$$;

-- Ends the open original calls of api_id; returns how many were closed.
CREATE OR REPLACE FUNCTION original_call_terminated(api_user text, api_id text)
RETURNS integer
LANGUAGE plpgsql AS $$
DECLARE
    closed integer;
BEGIN
    UPDATE obo_original_call c
       SET closed_at = now()
     WHERE c.api_id = original_call_terminated.api_id
       AND c.closed_at IS NULL;
    GET DIAGNOSTICS closed = ROW_COUNT;
    RETURN closed;
END;
$$;
