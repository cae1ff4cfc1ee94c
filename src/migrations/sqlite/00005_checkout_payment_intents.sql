-- migrate:up

CREATE TABLE checkout_sessions (
    id TEXT PRIMARY KEY,
    establishment_id TEXT NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    booking_id TEXT NOT NULL REFERENCES bookings (id) ON DELETE CASCADE,
    token_hash TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('open', 'paying', 'completed', 'expired', 'abandoned')),
    expires_at TEXT NOT NULL,
    payment_attempts INTEGER NOT NULL DEFAULT 0 CHECK (payment_attempts >= 0),
    locale TEXT NOT NULL DEFAULT 'it',
    embed_origin TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX checkout_sessions_token_hash_uidx ON checkout_sessions (token_hash);
CREATE INDEX checkout_sessions_establishment_id_idx ON checkout_sessions (establishment_id);
CREATE INDEX checkout_sessions_booking_id_idx ON checkout_sessions (booking_id);
CREATE INDEX checkout_sessions_open_expires_idx ON checkout_sessions (expires_at) WHERE state IN ('open', 'paying');

CREATE TABLE payment_intents (
    id TEXT PRIMARY KEY,
    establishment_id TEXT NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    booking_id TEXT REFERENCES bookings (id) ON DELETE NO ACTION,
    payment_id TEXT REFERENCES payments (id) ON DELETE SET NULL,
    refund_of_intent_id TEXT REFERENCES payment_intents (id) ON DELETE SET NULL,
    provider TEXT NOT NULL,
    mode TEXT NOT NULL CHECK (mode IN ('test', 'live')),
    kind TEXT NOT NULL CHECK (kind IN ('payment', 'refund')),
    external_id TEXT NOT NULL,
    external_ref TEXT,
    status TEXT NOT NULL CHECK (status IN ('created', 'pending', 'succeeded', 'failed', 'cancelled', 'expired')),
    amount INTEGER NOT NULL CHECK (amount > 0),
    currency TEXT NOT NULL DEFAULT 'EUR',
    attempt INTEGER NOT NULL DEFAULT 1 CHECK (attempt >= 1),
    idempotency_key TEXT,
    raw_event_ids TEXT NOT NULL DEFAULT '[]',
    failure_reason TEXT,
    expires_at TEXT,
    last_checked_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
-- Not per establishment: a provider's reference names one operation in the whole database.
CREATE UNIQUE INDEX payment_intents_provider_external_uidx ON payment_intents (provider, external_id);
CREATE UNIQUE INDEX payment_intents_establishment_idempotency_uidx ON payment_intents (establishment_id, idempotency_key)
    WHERE idempotency_key IS NOT NULL;
CREATE INDEX payment_intents_establishment_created_idx ON payment_intents (establishment_id, created_at);
CREATE INDEX payment_intents_booking_id_idx ON payment_intents (booking_id);
CREATE INDEX payment_intents_open_idx ON payment_intents (status, created_at) WHERE status IN ('created', 'pending');
CREATE INDEX payment_intents_payment_id_idx ON payment_intents (payment_id) WHERE payment_id IS NOT NULL;
CREATE INDEX payment_intents_refund_of_intent_id_idx ON payment_intents (refund_of_intent_id)
    WHERE refund_of_intent_id IS NOT NULL;
CREATE INDEX payment_intents_provider_external_ref_idx ON payment_intents (provider, external_ref)
    WHERE external_ref IS NOT NULL;

-- Per establishment: one provider account may serve two establishments, each applying its own copy.
CREATE TABLE webhook_events (
    id TEXT PRIMARY KEY,
    establishment_id TEXT NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    provider TEXT NOT NULL,
    event_id TEXT NOT NULL,
    event_type TEXT NOT NULL,
    payment_intent_id TEXT REFERENCES payment_intents (id) ON DELETE SET NULL,
    status TEXT NOT NULL CHECK (status IN ('processed', 'ignored', 'failed')),
    error TEXT,
    received_at TEXT NOT NULL,
    processed_at TEXT
);
CREATE UNIQUE INDEX webhook_events_provider_event_uidx ON webhook_events (establishment_id, provider, event_id);
CREATE INDEX webhook_events_establishment_received_idx ON webhook_events (establishment_id, received_at);
CREATE INDEX webhook_events_payment_intent_id_idx ON webhook_events (payment_intent_id)
    WHERE payment_intent_id IS NOT NULL;

ALTER TABLE bookings ADD COLUMN terms_accepted_at TEXT;
ALTER TABLE bookings ADD COLUMN locale TEXT;

-- migrate:down

ALTER TABLE bookings DROP COLUMN locale;
ALTER TABLE bookings DROP COLUMN terms_accepted_at;
DROP TABLE webhook_events;
DROP TABLE payment_intents;
DROP TABLE checkout_sessions;
