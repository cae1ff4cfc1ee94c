-- migrate:up

-- Same tables, columns, keys and indexes as the SQLite set; only the types differ.

CREATE TABLE organizations (
    id              uuid NOT NULL PRIMARY KEY,
    name            text NOT NULL,
    vat_number      text,
    fiscal_code     text,
    billing_address jsonb,
    created_at      timestamptz NOT NULL,
    updated_at      timestamptz NOT NULL
);

-- Equal names are allowed; the lookup by name takes the lowest id.
CREATE INDEX organizations_name_idx ON organizations (name, id);

CREATE TABLE establishments (
    id                    uuid NOT NULL PRIMARY KEY,
    organization_id       uuid NOT NULL REFERENCES organizations (id) ON DELETE RESTRICT,
    slug                  text NOT NULL,
    name                  text NOT NULL,
    timezone              text NOT NULL DEFAULT 'Europe/Rome',
    currency              text NOT NULL DEFAULT 'EUR',
    default_locale        text NOT NULL DEFAULT 'it',
    enabled_locales       jsonb NOT NULL DEFAULT '[]'::jsonb,
    contact_email         text NOT NULL DEFAULT '',
    contact_phone         text NOT NULL DEFAULT '',
    address               jsonb NOT NULL DEFAULT '{}'::jsonb,
    geo                   jsonb,
    concession_ref        text,
    booking_enabled       boolean NOT NULL DEFAULT false,
    allowed_embed_origins jsonb NOT NULL DEFAULT '[]'::jsonb,
    theme                 jsonb NOT NULL DEFAULT '{}'::jsonb,
    settings              jsonb NOT NULL DEFAULT '{}'::jsonb,
    archived_at           timestamptz,
    created_at            timestamptz NOT NULL,
    updated_at            timestamptz NOT NULL
);

-- Slugs are stored lower-case, so the plain text is the key.
CREATE UNIQUE INDEX establishments_slug_uidx ON establishments (slug);
CREATE INDEX establishments_organization_idx ON establishments (organization_id, id);

CREATE TABLE users (
    id                uuid NOT NULL PRIMARY KEY,
    email             text NOT NULL,
    password_hash     text NOT NULL,
    name              text NOT NULL,
    locale            text NOT NULL,
    totp_secret       text,
    totp_confirmed_at timestamptz,
    totp_last_step    bigint NOT NULL DEFAULT 0,
    active            boolean NOT NULL DEFAULT true,
    last_login_at     timestamptz,
    created_at        timestamptz NOT NULL,
    updated_at        timestamptz NOT NULL
);

-- Addresses are stored normalised (trimmed, lower-case), so the plain text is the key.
CREATE UNIQUE INDEX users_email_uidx ON users (email);

CREATE TABLE memberships (
    id               uuid NOT NULL PRIMARY KEY,
    user_id          uuid NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    organization_id  uuid NOT NULL REFERENCES organizations (id) ON DELETE CASCADE,
    establishment_id uuid REFERENCES establishments (id) ON DELETE CASCADE,
    role             text NOT NULL,
    created_at       timestamptz NOT NULL,
    updated_at       timestamptz NOT NULL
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
    id           uuid NOT NULL PRIMARY KEY,
    token_hash   text NOT NULL,
    user_id      uuid NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    expires_at   timestamptz NOT NULL,
    last_seen_at timestamptz NOT NULL,
    ip           text NOT NULL,
    user_agent   text NOT NULL,
    created_at   timestamptz NOT NULL,
    updated_at   timestamptz NOT NULL
);

CREATE UNIQUE INDEX sessions_token_hash_uidx ON sessions (token_hash);
CREATE INDEX sessions_user_idx ON sessions (user_id);
CREATE INDEX sessions_expires_idx ON sessions (expires_at);

CREATE TABLE api_keys (
    id                 uuid NOT NULL PRIMARY KEY,
    establishment_id   uuid NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    name               text NOT NULL,
    prefix             text NOT NULL,
    key_hash           text NOT NULL,
    scopes             jsonb NOT NULL DEFAULT '[]'::jsonb,
    created_by_user_id uuid REFERENCES users (id) ON DELETE SET NULL,
    last_used_at       timestamptz,
    revoked_at         timestamptz,
    expires_at         timestamptz,
    created_at         timestamptz NOT NULL,
    updated_at         timestamptz NOT NULL
);

-- Authentication finds a key by its prefix alone: it must name one key.
CREATE UNIQUE INDEX api_keys_prefix_uidx ON api_keys (prefix);
CREATE UNIQUE INDEX api_keys_key_hash_uidx ON api_keys (key_hash);
CREATE INDEX api_keys_establishment_idx ON api_keys (establishment_id, id);

CREATE TABLE devices (
    id               uuid NOT NULL PRIMARY KEY,
    establishment_id uuid NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    user_id          uuid NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    name             text NOT NULL,
    platform         text NOT NULL
        CHECK (platform IN ('ios', 'android', 'windows', 'macos', 'linux', 'other')),
    kind             text NOT NULL CHECK (kind IN ('mobile', 'desktop')),
    app_version      text,
    token_prefix     text NOT NULL,
    token_hash       text NOT NULL,
    -- The hourly cleanup deletes used codes; the device keeps working without it.
    -- (Its foreign key follows device_pairing_codes below.)
    pairing_code_id  uuid,
    created_at       timestamptz NOT NULL,
    last_used_at     timestamptz,
    revoked_at       timestamptz,
    updated_at       timestamptz NOT NULL
);

CREATE UNIQUE INDEX devices_token_hash_uidx ON devices (token_hash);
CREATE INDEX devices_establishment_idx ON devices (establishment_id, id);
CREATE INDEX devices_user_idx ON devices (user_id);
CREATE INDEX devices_pairing_code_idx ON devices (pairing_code_id);

CREATE TABLE device_pairing_codes (
    id                 uuid NOT NULL PRIMARY KEY,
    establishment_id   uuid NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    user_id            uuid NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    created_by_user_id uuid REFERENCES users (id) ON DELETE SET NULL,
    kind               text CHECK (kind IN ('mobile', 'desktop')),
    code_hash          text NOT NULL,
    expires_at         timestamptz NOT NULL,
    used_at            timestamptz,
    device_id          uuid REFERENCES devices (id) ON DELETE SET NULL,
    created_at         timestamptz NOT NULL
);

CREATE UNIQUE INDEX device_pairing_codes_code_hash_uidx ON device_pairing_codes (code_hash);
CREATE INDEX device_pairing_codes_expires_idx ON device_pairing_codes (expires_at);
CREATE INDEX device_pairing_codes_establishment_idx ON device_pairing_codes (establishment_id);
CREATE INDEX device_pairing_codes_user_idx ON device_pairing_codes (user_id);
CREATE INDEX device_pairing_codes_device_idx ON device_pairing_codes (device_id);

ALTER TABLE devices ADD CONSTRAINT devices_pairing_code_id_fkey
    FOREIGN KEY (pairing_code_id) REFERENCES device_pairing_codes (id) ON DELETE SET NULL;

CREATE TABLE outbox_events (
    id               uuid NOT NULL PRIMARY KEY,
    establishment_id uuid REFERENCES establishments (id) ON DELETE CASCADE,
    type             text NOT NULL,
    payload          jsonb NOT NULL DEFAULT '{}'::jsonb,
    version          integer NOT NULL DEFAULT 1 CHECK (version >= 1),
    occurred_at      timestamptz NOT NULL,
    created_at       timestamptz NOT NULL,
    dispatched_at    timestamptz,
    test             boolean NOT NULL DEFAULT false
);

-- The dispatcher scans pending events in id (creation) order.
CREATE INDEX outbox_events_pending_idx ON outbox_events (id) WHERE dispatched_at IS NULL;
CREATE INDEX outbox_events_type_created_idx ON outbox_events (type, created_at);
CREATE INDEX outbox_events_establishment_idx ON outbox_events (establishment_id);

CREATE TABLE webhook_endpoints (
    id                         uuid NOT NULL PRIMARY KEY,
    establishment_id           uuid NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    url                        text NOT NULL,
    secret                     text NOT NULL,
    events                     jsonb NOT NULL DEFAULT '[]'::jsonb,
    active                     boolean NOT NULL,
    consecutive_failures       integer NOT NULL DEFAULT 0 CHECK (consecutive_failures >= 0),
    disabled_at                timestamptz,
    disabled_reason            text NOT NULL DEFAULT '',
    description                text NOT NULL DEFAULT '',
    previous_secret            text,
    previous_secret_expires_at timestamptz,
    last_delivery_at           timestamptz,
    created_at                 timestamptz NOT NULL,
    updated_at                 timestamptz NOT NULL
);

CREATE INDEX webhook_endpoints_establishment_idx ON webhook_endpoints (establishment_id, id);

CREATE TABLE webhook_deliveries (
    id               uuid NOT NULL PRIMARY KEY,
    endpoint_id      uuid NOT NULL REFERENCES webhook_endpoints (id) ON DELETE CASCADE,
    -- No foreign key: a delivery outlives the retention of its outbox event.
    event_id         uuid NOT NULL,
    attempt          integer NOT NULL DEFAULT 0 CHECK (attempt >= 0),
    status_code      integer,
    response_excerpt text,
    last_error       text,
    next_attempt_at  timestamptz,
    delivered_at     timestamptz,
    failed_at        timestamptz,
    created_at       timestamptz NOT NULL,
    updated_at       timestamptz NOT NULL
);

CREATE INDEX webhook_deliveries_endpoint_idx ON webhook_deliveries (endpoint_id, id);
-- Due deliveries in the order the deliverer takes them; also holds the never-claimed
-- test deliveries (next_attempt_at NULL) that the abandonment sweep looks for.
CREATE INDEX webhook_deliveries_pending_idx ON webhook_deliveries (next_attempt_at, id)
    WHERE delivered_at IS NULL AND failed_at IS NULL;
CREATE INDEX webhook_deliveries_event_idx ON webhook_deliveries (event_id);
CREATE INDEX webhook_deliveries_updated_idx ON webhook_deliveries (updated_at);

CREATE TABLE webhook_delivery_attempts (
    id               uuid NOT NULL PRIMARY KEY,
    establishment_id uuid NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    endpoint_id      uuid NOT NULL REFERENCES webhook_endpoints (id) ON DELETE CASCADE,
    -- Attempts go with their delivery, so deleting an endpoint never fails on them.
    delivery_id      uuid NOT NULL REFERENCES webhook_deliveries (id) ON DELETE CASCADE,
    attempt          integer NOT NULL,
    status_code      integer,
    error            text,
    response_excerpt text,
    duration_ms      bigint NOT NULL,
    attempted_at     timestamptz NOT NULL
);

CREATE INDEX webhook_delivery_attempts_delivery_idx ON webhook_delivery_attempts (delivery_id, id);
CREATE INDEX webhook_delivery_attempts_endpoint_idx ON webhook_delivery_attempts (endpoint_id);
CREATE INDEX webhook_delivery_attempts_attempted_idx ON webhook_delivery_attempts (attempted_at);

CREATE TABLE idempotency_keys (
    scope                 text NOT NULL,
    key                   text NOT NULL,
    request_hash          text NOT NULL,
    response_status       integer,
    response_content_type text,
    response_body         bytea,
    created_at            timestamptz NOT NULL,
    expires_at            timestamptz NOT NULL,
    PRIMARY KEY (scope, key)
);

CREATE INDEX idempotency_keys_expires_idx ON idempotency_keys (expires_at);

CREATE TABLE audit_log (
    id               uuid NOT NULL PRIMARY KEY,
    establishment_id uuid REFERENCES establishments (id) ON DELETE CASCADE,
    actor_type       text NOT NULL CHECK (actor_type IN ('user', 'customer', 'system', 'api_key')),
    actor_id         text,
    action           text NOT NULL,
    entity_type      text NOT NULL,
    entity_id        text,
    diff             jsonb,
    ip               text NOT NULL DEFAULT '',
    created_at       timestamptz NOT NULL
);

CREATE INDEX audit_log_entity_idx ON audit_log (entity_type, entity_id, created_at);

CREATE TABLE test_mode_settings (
    establishment_id   uuid NOT NULL PRIMARY KEY REFERENCES establishments (id) ON DELETE CASCADE,
    enabled            boolean NOT NULL DEFAULT false,
    public_enabled     boolean NOT NULL DEFAULT false,
    enabled_at         timestamptz,
    enabled_by_user_id uuid REFERENCES users (id) ON DELETE SET NULL,
    version            integer NOT NULL DEFAULT 1 CHECK (version >= 1),
    created_at         timestamptz NOT NULL,
    updated_at         timestamptz NOT NULL,
    -- The public test mode only exists inside the test mode.
    CHECK (NOT public_enabled OR enabled)
);

-- migrate:down

DROP TABLE test_mode_settings;
DROP TABLE audit_log;
DROP TABLE idempotency_keys;
DROP TABLE webhook_delivery_attempts;
DROP TABLE webhook_deliveries;
DROP TABLE webhook_endpoints;
DROP TABLE outbox_events;
ALTER TABLE devices DROP CONSTRAINT devices_pairing_code_id_fkey;
DROP TABLE device_pairing_codes;
DROP TABLE devices;
DROP TABLE api_keys;
DROP TABLE sessions;
DROP TABLE memberships;
DROP TABLE users;
DROP TABLE establishments;
DROP TABLE organizations;
