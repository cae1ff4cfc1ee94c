-- migrate:up

CREATE TABLE checkout_sessions (
    id uuid PRIMARY KEY,
    establishment_id uuid NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    booking_id uuid NOT NULL REFERENCES bookings (id) ON DELETE CASCADE,
    token_hash text NOT NULL,
    state text NOT NULL CHECK (state IN ('open', 'paying', 'completed', 'expired', 'abandoned')),
    expires_at timestamptz NOT NULL,
    payment_attempts integer NOT NULL DEFAULT 0 CHECK (payment_attempts >= 0),
    locale text NOT NULL DEFAULT 'it',
    embed_origin text,
    created_at timestamptz NOT NULL,
    updated_at timestamptz NOT NULL
);
CREATE UNIQUE INDEX checkout_sessions_token_hash_uidx ON checkout_sessions (token_hash);
CREATE INDEX checkout_sessions_establishment_id_idx ON checkout_sessions (establishment_id);
CREATE INDEX checkout_sessions_booking_id_idx ON checkout_sessions (booking_id);
CREATE INDEX checkout_sessions_open_expires_idx ON checkout_sessions (expires_at) WHERE state IN ('open', 'paying');

CREATE TABLE payment_intents (
    id uuid PRIMARY KEY,
    establishment_id uuid NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    booking_id uuid REFERENCES bookings (id) ON DELETE NO ACTION,
    payment_id uuid REFERENCES payments (id) ON DELETE SET NULL,
    refund_of_intent_id uuid REFERENCES payment_intents (id) ON DELETE SET NULL,
    provider text NOT NULL,
    mode text NOT NULL CHECK (mode IN ('test', 'live')),
    kind text NOT NULL CHECK (kind IN ('payment', 'refund')),
    external_id text NOT NULL,
    external_ref text,
    status text NOT NULL CHECK (status IN ('created', 'pending', 'succeeded', 'failed', 'cancelled', 'expired')),
    amount bigint NOT NULL CHECK (amount > 0),
    currency text NOT NULL DEFAULT 'EUR',
    attempt integer NOT NULL DEFAULT 1 CHECK (attempt >= 1),
    idempotency_key text,
    raw_event_ids jsonb NOT NULL DEFAULT '[]',
    failure_reason text,
    expires_at timestamptz,
    last_checked_at timestamptz,
    created_at timestamptz NOT NULL,
    updated_at timestamptz NOT NULL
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
    id uuid PRIMARY KEY,
    establishment_id uuid NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    provider text NOT NULL,
    event_id text NOT NULL,
    event_type text NOT NULL,
    payment_intent_id uuid REFERENCES payment_intents (id) ON DELETE SET NULL,
    status text NOT NULL CHECK (status IN ('processed', 'ignored', 'failed')),
    error text,
    received_at timestamptz NOT NULL,
    processed_at timestamptz
);
CREATE UNIQUE INDEX webhook_events_provider_event_uidx ON webhook_events (establishment_id, provider, event_id);
CREATE INDEX webhook_events_establishment_received_idx ON webhook_events (establishment_id, received_at);
CREATE INDEX webhook_events_payment_intent_id_idx ON webhook_events (payment_intent_id)
    WHERE payment_intent_id IS NOT NULL;

ALTER TABLE bookings ADD COLUMN terms_accepted_at timestamptz;
ALTER TABLE bookings ADD COLUMN locale text;

-- migrate:down

ALTER TABLE bookings DROP COLUMN locale;
ALTER TABLE bookings DROP COLUMN terms_accepted_at;
DROP TABLE webhook_events;
DROP TABLE payment_intents;
DROP TABLE checkout_sessions;
