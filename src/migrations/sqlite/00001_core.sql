-- migrate:up

-- Instants are TEXT in the fixed-width UTC form YYYY-MM-DDTHH:MM:SS.ffffffZ so that
-- text order is time order; ids are the 36-character UUID text.

CREATE TABLE organizations (
    id              TEXT NOT NULL PRIMARY KEY,
    name            TEXT NOT NULL,
    vat_number      TEXT,
    fiscal_code     TEXT,
    billing_address TEXT,
    created_at      TEXT NOT NULL,
    updated_at      TEXT NOT NULL
);

-- Equal names are allowed; the lookup by name takes the lowest id.
CREATE INDEX organizations_name_idx ON organizations (name, id);

CREATE TABLE establishments (
    id                    TEXT NOT NULL PRIMARY KEY,
    organization_id       TEXT NOT NULL REFERENCES organizations (id) ON DELETE RESTRICT,
    slug                  TEXT NOT NULL,
    name                  TEXT NOT NULL,
    timezone              TEXT NOT NULL DEFAULT 'Europe/Rome',
    currency              TEXT NOT NULL DEFAULT 'EUR',
    default_locale        TEXT NOT NULL DEFAULT 'it',
    enabled_locales       TEXT NOT NULL DEFAULT '[]',
    contact_email         TEXT NOT NULL DEFAULT '',
    contact_phone         TEXT NOT NULL DEFAULT '',
    address               TEXT NOT NULL DEFAULT '{}',
    geo                   TEXT,
    concession_ref        TEXT,
    booking_enabled       INTEGER NOT NULL DEFAULT 0 CHECK (booking_enabled IN (0, 1)),
    allowed_embed_origins TEXT NOT NULL DEFAULT '[]',
    theme                 TEXT NOT NULL DEFAULT '{}',
    settings              TEXT NOT NULL DEFAULT '{}',
    archived_at           TEXT,
    created_at            TEXT NOT NULL,
    updated_at            TEXT NOT NULL
);

-- Slugs are stored lower-case, so the plain text is the key.
CREATE UNIQUE INDEX establishments_slug_uidx ON establishments (slug);
CREATE INDEX establishments_organization_idx ON establishments (organization_id, id);

CREATE TABLE users (
    id                TEXT NOT NULL PRIMARY KEY,
    email             TEXT NOT NULL,
    password_hash     TEXT NOT NULL,
    name              TEXT NOT NULL,
    locale            TEXT NOT NULL,
    totp_secret       TEXT,
    totp_confirmed_at TEXT,
    totp_last_step    INTEGER NOT NULL DEFAULT 0,
    active            INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
    last_login_at     TEXT,
    created_at        TEXT NOT NULL,
    updated_at        TEXT NOT NULL
);

-- Addresses are stored normalised (trimmed, lower-case), so the plain text is the key.
CREATE UNIQUE INDEX users_email_uidx ON users (email);

CREATE TABLE memberships (
    id               TEXT NOT NULL PRIMARY KEY,
    user_id          TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    organization_id  TEXT NOT NULL REFERENCES organizations (id) ON DELETE CASCADE,
    establishment_id TEXT REFERENCES establishments (id) ON DELETE CASCADE,
    role             TEXT NOT NULL,
    created_at       TEXT NOT NULL,
    updated_at       TEXT NOT NULL
);

-- One grant per user, organisation and establishment; a NULL establishment (an
-- organisation-wide grant) needs its own index because NULLs never collide.
CREATE UNIQUE INDEX memberships_user_organization_uidx
    ON memberships (user_id, organization_id) WHERE establishment_id IS NULL;
CREATE UNIQUE INDEX memberships_user_organization_establishment_uidx
    ON memberships (user_id, organization_id, establishment_id) WHERE establishment_id IS NOT NULL;
CREATE INDEX memberships_user_idx ON memberships (user_id, id);
CREATE INDEX memberships_organization_establishment_idx ON memberships (organization_id, establishment_id);
CREATE INDEX memberships_establishment_idx ON memberships (establishment_id);

CREATE TABLE sessions (
    id           TEXT NOT NULL PRIMARY KEY,
    token_hash   TEXT NOT NULL,
    user_id      TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    expires_at   TEXT NOT NULL,
    last_seen_at TEXT NOT NULL,
    ip           TEXT NOT NULL,
    user_agent   TEXT NOT NULL,
    created_at   TEXT NOT NULL,
    updated_at   TEXT NOT NULL
);

CREATE UNIQUE INDEX sessions_token_hash_uidx ON sessions (token_hash);
CREATE INDEX sessions_user_idx ON sessions (user_id);
CREATE INDEX sessions_expires_idx ON sessions (expires_at);

CREATE TABLE api_keys (
    id                 TEXT NOT NULL PRIMARY KEY,
    establishment_id   TEXT NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    name               TEXT NOT NULL,
    prefix             TEXT NOT NULL,
    key_hash           TEXT NOT NULL,
    scopes             TEXT NOT NULL DEFAULT '[]',
    created_by_user_id TEXT REFERENCES users (id) ON DELETE SET NULL,
    last_used_at       TEXT,
    revoked_at         TEXT,
    expires_at         TEXT,
    created_at         TEXT NOT NULL,
    updated_at         TEXT NOT NULL
);

-- Authentication finds a key by its prefix alone: it must name one key.
CREATE UNIQUE INDEX api_keys_prefix_uidx ON api_keys (prefix);
CREATE UNIQUE INDEX api_keys_key_hash_uidx ON api_keys (key_hash);
CREATE INDEX api_keys_establishment_idx ON api_keys (establishment_id, id);

CREATE TABLE devices (
    id               TEXT NOT NULL PRIMARY KEY,
    establishment_id TEXT NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    user_id          TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    name             TEXT NOT NULL,
    platform         TEXT NOT NULL
        CHECK (platform IN ('ios', 'android', 'windows', 'macos', 'linux', 'other')),
    kind             TEXT NOT NULL CHECK (kind IN ('mobile', 'desktop')),
    app_version      TEXT,
    token_prefix     TEXT NOT NULL,
    token_hash       TEXT NOT NULL,
    -- The hourly cleanup deletes used codes; the device keeps working without it.
    pairing_code_id  TEXT REFERENCES device_pairing_codes (id) ON DELETE SET NULL,
    created_at       TEXT NOT NULL,
    last_used_at     TEXT,
    revoked_at       TEXT,
    updated_at       TEXT NOT NULL
);

CREATE UNIQUE INDEX devices_token_hash_uidx ON devices (token_hash);
CREATE INDEX devices_establishment_idx ON devices (establishment_id, id);
CREATE INDEX devices_user_idx ON devices (user_id);
CREATE INDEX devices_pairing_code_idx ON devices (pairing_code_id);

CREATE TABLE device_pairing_codes (
    id                 TEXT NOT NULL PRIMARY KEY,
    establishment_id   TEXT NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    user_id            TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    created_by_user_id TEXT REFERENCES users (id) ON DELETE SET NULL,
    kind               TEXT CHECK (kind IN ('mobile', 'desktop')),
    code_hash          TEXT NOT NULL,
    expires_at         TEXT NOT NULL,
    used_at            TEXT,
    device_id          TEXT REFERENCES devices (id) ON DELETE SET NULL,
    created_at         TEXT NOT NULL
);

CREATE UNIQUE INDEX device_pairing_codes_code_hash_uidx ON device_pairing_codes (code_hash);
CREATE INDEX device_pairing_codes_expires_idx ON device_pairing_codes (expires_at);
CREATE INDEX device_pairing_codes_establishment_idx ON device_pairing_codes (establishment_id);
CREATE INDEX device_pairing_codes_user_idx ON device_pairing_codes (user_id);
CREATE INDEX device_pairing_codes_device_idx ON device_pairing_codes (device_id);

CREATE TABLE outbox_events (
    id               TEXT NOT NULL PRIMARY KEY,
    establishment_id TEXT REFERENCES establishments (id) ON DELETE CASCADE,
    type             TEXT NOT NULL,
    payload          TEXT NOT NULL DEFAULT '{}',
    version          INTEGER NOT NULL DEFAULT 1 CHECK (version >= 1),
    occurred_at      TEXT NOT NULL,
    created_at       TEXT NOT NULL,
    dispatched_at    TEXT,
    test             INTEGER NOT NULL DEFAULT 0 CHECK (test IN (0, 1))
);

-- The dispatcher scans pending events in id (creation) order.
CREATE INDEX outbox_events_pending_idx ON outbox_events (id) WHERE dispatched_at IS NULL;
CREATE INDEX outbox_events_type_created_idx ON outbox_events (type, created_at);
CREATE INDEX outbox_events_establishment_idx ON outbox_events (establishment_id);

CREATE TABLE webhook_endpoints (
    id                         TEXT NOT NULL PRIMARY KEY,
    establishment_id           TEXT NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    url                        TEXT NOT NULL,
    secret                     TEXT NOT NULL,
    events                     TEXT NOT NULL DEFAULT '[]',
    active                     INTEGER NOT NULL CHECK (active IN (0, 1)),
    consecutive_failures       INTEGER NOT NULL DEFAULT 0 CHECK (consecutive_failures >= 0),
    disabled_at                TEXT,
    disabled_reason            TEXT NOT NULL DEFAULT '',
    description                TEXT NOT NULL DEFAULT '',
    previous_secret            TEXT,
    previous_secret_expires_at TEXT,
    last_delivery_at           TEXT,
    created_at                 TEXT NOT NULL,
    updated_at                 TEXT NOT NULL
);

CREATE INDEX webhook_endpoints_establishment_idx ON webhook_endpoints (establishment_id, id);

CREATE TABLE webhook_deliveries (
    id               TEXT NOT NULL PRIMARY KEY,
    endpoint_id      TEXT NOT NULL REFERENCES webhook_endpoints (id) ON DELETE CASCADE,
    -- No foreign key: a delivery outlives the retention of its outbox event.
    event_id         TEXT NOT NULL,
    attempt          INTEGER NOT NULL DEFAULT 0 CHECK (attempt >= 0),
    status_code      INTEGER,
    response_excerpt TEXT,
    last_error       TEXT,
    next_attempt_at  TEXT,
    delivered_at     TEXT,
    failed_at        TEXT,
    created_at       TEXT NOT NULL,
    updated_at       TEXT NOT NULL
);

CREATE INDEX webhook_deliveries_endpoint_idx ON webhook_deliveries (endpoint_id, id);
-- Due deliveries in the order the deliverer takes them; also holds the never-claimed
-- test deliveries (next_attempt_at NULL) that the abandonment sweep looks for.
CREATE INDEX webhook_deliveries_pending_idx ON webhook_deliveries (next_attempt_at, id)
    WHERE delivered_at IS NULL AND failed_at IS NULL;
CREATE INDEX webhook_deliveries_event_idx ON webhook_deliveries (event_id);
CREATE INDEX webhook_deliveries_updated_idx ON webhook_deliveries (updated_at);

CREATE TABLE webhook_delivery_attempts (
    id               TEXT NOT NULL PRIMARY KEY,
    establishment_id TEXT NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    endpoint_id      TEXT NOT NULL REFERENCES webhook_endpoints (id) ON DELETE CASCADE,
    -- Attempts go with their delivery, so deleting an endpoint never fails on them.
    delivery_id      TEXT NOT NULL REFERENCES webhook_deliveries (id) ON DELETE CASCADE,
    attempt          INTEGER NOT NULL,
    status_code      INTEGER,
    error            TEXT,
    response_excerpt TEXT,
    duration_ms      INTEGER NOT NULL,
    attempted_at     TEXT NOT NULL
);

CREATE INDEX webhook_delivery_attempts_delivery_idx ON webhook_delivery_attempts (delivery_id, id);
CREATE INDEX webhook_delivery_attempts_endpoint_idx ON webhook_delivery_attempts (endpoint_id);
CREATE INDEX webhook_delivery_attempts_attempted_idx ON webhook_delivery_attempts (attempted_at);

CREATE TABLE idempotency_keys (
    scope                 TEXT NOT NULL,
    key                   TEXT NOT NULL,
    request_hash          TEXT NOT NULL,
    response_status       INTEGER,
    response_content_type TEXT,
    response_body         BLOB,
    created_at            TEXT NOT NULL,
    expires_at            TEXT NOT NULL,
    PRIMARY KEY (scope, key)
);

CREATE INDEX idempotency_keys_expires_idx ON idempotency_keys (expires_at);

CREATE TABLE audit_log (
    id               TEXT NOT NULL PRIMARY KEY,
    establishment_id TEXT REFERENCES establishments (id) ON DELETE CASCADE,
    actor_type       TEXT NOT NULL CHECK (actor_type IN ('user', 'customer', 'system', 'api_key')),
    actor_id         TEXT,
    action           TEXT NOT NULL,
    entity_type      TEXT NOT NULL,
    entity_id        TEXT,
    diff             TEXT,
    ip               TEXT NOT NULL DEFAULT '',
    created_at       TEXT NOT NULL
);

CREATE INDEX audit_log_entity_idx ON audit_log (entity_type, entity_id, created_at);

CREATE TABLE test_mode_settings (
    establishment_id   TEXT NOT NULL PRIMARY KEY REFERENCES establishments (id) ON DELETE CASCADE,
    enabled            INTEGER NOT NULL DEFAULT 0 CHECK (enabled IN (0, 1)),
    public_enabled     INTEGER NOT NULL DEFAULT 0 CHECK (public_enabled IN (0, 1)),
    enabled_at         TEXT,
    enabled_by_user_id TEXT REFERENCES users (id) ON DELETE SET NULL,
    version            INTEGER NOT NULL DEFAULT 1 CHECK (version >= 1),
    created_at         TEXT NOT NULL,
    updated_at         TEXT NOT NULL,
    -- The public test mode only exists inside the test mode.
    CHECK (public_enabled = 0 OR enabled = 1)
);

-- migrate:down

DROP TABLE test_mode_settings;
DROP TABLE audit_log;
DROP TABLE idempotency_keys;
DROP TABLE webhook_delivery_attempts;
DROP TABLE webhook_deliveries;
DROP TABLE webhook_endpoints;
DROP TABLE outbox_events;
DROP TABLE device_pairing_codes;
DROP TABLE devices;
DROP TABLE api_keys;
DROP TABLE sessions;
DROP TABLE memberships;
DROP TABLE users;
DROP TABLE establishments;
DROP TABLE organizations;
