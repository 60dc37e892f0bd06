-- Tables of the patrol store and the camera records the host layer reads.
-- Unquoted names fold to lower case (camId is stored as camid); the library's
-- statements spell them in camel case and reach the same columns.
-- Safe to run again: it creates only what is missing.
SET client_min_messages = warning;

CREATE TABLE IF NOT EXISTS patrol (
    id        serial  PRIMARY KEY,
    camId     integer NOT NULL,
    name      text    NOT NULL DEFAULT '',
    stayTime  integer NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS patrol_camid ON patrol (camId);

CREATE TABLE IF NOT EXISTS patrol_preset (
    id        serial  PRIMARY KEY,
    camId     integer NOT NULL,
    patrolId  integer NOT NULL,
    position  integer NOT NULL,
    name      text    NOT NULL DEFAULT '',
    sequence  integer NOT NULL
);
CREATE INDEX IF NOT EXISTS patrol_preset_patrolid ON patrol_preset (patrolId, sequence);

CREATE TABLE IF NOT EXISTS camera (
    id        integer PRIMARY KEY,
    host      text    NOT NULL DEFAULT '',
    port      integer NOT NULL DEFAULT 80,
    username  text    NOT NULL DEFAULT '',
    password  text    NOT NULL DEFAULT '',
    vendor    text    NOT NULL DEFAULT '',
    model     text    NOT NULL DEFAULT '',
    channel   text    NOT NULL DEFAULT '',
    path      text    NOT NULL DEFAULT '',
    liveReso  text    NOT NULL DEFAULT '',
    snapshotType integer NOT NULL DEFAULT 1  -- user-defined cameras: 1 image, 2 MJPEG stream at path
);
-- Tables made before the column existed.
ALTER TABLE camera ADD COLUMN IF NOT EXISTS snapshotType integer NOT NULL DEFAULT 1;
-- How the camera is reached: HTTPS, HTTP Basic allowed (else Digest only),
-- the SHA-256 of its certificate, pinned ('' none: verified against a CA).
ALTER TABLE camera ADD COLUMN IF NOT EXISTS https boolean NOT NULL DEFAULT false;
ALTER TABLE camera ADD COLUMN IF NOT EXISTS allowBasic boolean NOT NULL DEFAULT false;
ALTER TABLE camera ADD COLUMN IF NOT EXISTS certSha256 text NOT NULL DEFAULT '';
-- What people call the camera ('' none given: shown by its id).
ALTER TABLE camera ADD COLUMN IF NOT EXISTS name text NOT NULL DEFAULT '';

-- Weekly guard schedules, read by the ptzpatrold service (see
-- hostlib/db/guard_schedule.h for when an entry is in force): on the
-- weekdays of `days` (bit 0 Monday ... bit 6 Sunday) from startTime to
-- endTime of the server's time zone, exclusive; an endTime at or before
-- startTime ends the next day, equal times make a whole day.
CREATE TABLE IF NOT EXISTS guard_schedule (
    id        serial  PRIMARY KEY,
    camId     integer NOT NULL,
    days      integer NOT NULL DEFAULT 127 CHECK (days BETWEEN 1 AND 127),
    startTime time(0) NOT NULL DEFAULT '00:00' CHECK (startTime < '24:00'),
    endTime   time(0) NOT NULL DEFAULT '00:00' CHECK (endTime < '24:00'),
    patrolId  integer NOT NULL,
    mode      integer NOT NULL CHECK (mode BETWEEN 0 AND 4),  -- off, continuous, first, second, any event
    repeatCount       integer NOT NULL DEFAULT 1 CHECK (repeatCount >= 0),  -- 0: without end
    pauseMinutes      integer NOT NULL DEFAULT 1 CHECK (pauseMinutes BETWEEN 0 AND 35),
    eventValidSeconds integer NOT NULL DEFAULT 10 CHECK (eventValidSeconds BETWEEN 0 AND 2147)
);
CREATE INDEX IF NOT EXISTS guard_schedule_camid ON guard_schedule (camId);

-- ptzpatrold instances sharing this database, and which of them drives each
-- camera. An instance keeps its cameras by raising `beat` about every half
-- second; one whose beat stands still for its lease (`leaseMs`, timed by
-- each observer on its own clock) is removed by the next instance to look,
-- and its cameras with it, free to be taken. `seen` is for people only (the
-- database server's clock). See README.md, "Several instances on one database".
CREATE TABLE IF NOT EXISTS ptz_instance (
    id       bigserial   PRIMARY KEY,
    name     text        NOT NULL DEFAULT '',  -- host:pid
    started  timestamptz NOT NULL DEFAULT clock_timestamp(),
    seen     timestamptz NOT NULL DEFAULT clock_timestamp(),
    beat     bigint      NOT NULL DEFAULT 1,
    leaseMs  integer     NOT NULL
);
-- balanced: false for a holder that owns cameras only by explicit claim (an
-- in-process run or guard of the ptzpatrol tool): the instances leave it out
-- of the spread and never take its camera while its beat moves.
ALTER TABLE ptz_instance ADD COLUMN IF NOT EXISTS balanced boolean NOT NULL DEFAULT true;
CREATE TABLE IF NOT EXISTS camera_owner (
    camId    integer     PRIMARY KEY REFERENCES camera (id) ON DELETE CASCADE,
    instance bigint      NOT NULL REFERENCES ptz_instance (id) ON DELETE CASCADE,
    since    timestamptz NOT NULL DEFAULT clock_timestamp()
);
CREATE INDEX IF NOT EXISTS camera_owner_instance ON camera_owner (instance);

-- A camera held by an operator: nothing runs on it until `until`.
CREATE TABLE IF NOT EXISTS camera_hold (
    camId    integer     PRIMARY KEY REFERENCES camera (id) ON DELETE CASCADE,
    until    timestamptz NOT NULL,
    holder   text        NOT NULL DEFAULT ''
);

-- Requests for a camera, taken by its owner exactly once: run a patrol now
-- (a direct request), stop the direct run, hold the camera, release it. The
-- owner writes what became of each (state, result). A request still queued
-- after 30 s is answered as expired.
CREATE TABLE IF NOT EXISTS camera_request (
    id       bigserial   PRIMARY KEY,
    camId    integer     NOT NULL,
    kind     text        NOT NULL CHECK (kind IN ('run', 'stop', 'hold', 'release')),
    patrolId integer     NOT NULL DEFAULT 0,
    seconds  integer     NOT NULL DEFAULT 0,
    target   bigint      NOT NULL DEFAULT 0,   -- stop: the run request to stop; 0 any direct run
    sender   text        NOT NULL DEFAULT '',
    created  timestamptz NOT NULL DEFAULT clock_timestamp(),
    state    text        NOT NULL DEFAULT 'queued'
             CHECK (state IN ('queued', 'running', 'done', 'stopped', 'failed', 'refused', 'expired')),
    instance bigint,                            -- the owner that took it
    result   text        NOT NULL DEFAULT '',
    outcome  text        NOT NULL DEFAULT '',   -- run: how it ended ('ended', 'camera-login', ...)
    updated  timestamptz NOT NULL DEFAULT clock_timestamp()
);
CREATE INDEX IF NOT EXISTS camera_request_queued ON camera_request (camId) WHERE state = 'queued';

-- What each camera's owner last reported of it (JSON), for status readers.
CREATE TABLE IF NOT EXISTS camera_state (
    camId    integer     PRIMARY KEY,
    instance bigint      NOT NULL,
    status   text        NOT NULL,
    updated  timestamptz NOT NULL DEFAULT clock_timestamp()
);

-- Who did what (audit_log) and who a request acts for (camera_request.actor):
-- made by `ptzpatrol init-db` and by ptzpatrold from protocol/audit.cpp
-- (kAuditSchemaSql), additive like the rest.
