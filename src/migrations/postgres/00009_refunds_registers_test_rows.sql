-- migrate:up

CREATE TABLE refund_requests (
    id uuid PRIMARY KEY,
    establishment_id uuid NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    booking_id uuid NOT NULL REFERENCES bookings (id) ON DELETE CASCADE,
    payment_intent_id uuid NOT NULL REFERENCES payment_intents (id) ON DELETE NO ACTION,
    refund_intent_id uuid REFERENCES payment_intents (id) ON DELETE SET NULL,
    payment_id uuid REFERENCES payments (id) ON DELETE SET NULL,
    provider text NOT NULL,
    amount bigint NOT NULL CHECK (amount > 0),
    currency text NOT NULL DEFAULT 'EUR',
    reason text NOT NULL CHECK (reason IN ('customer_cancellation', 'panel_cancellation', 'expired_hold')),
    status text NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'processing', 'succeeded', 'failed', 'cancelled')),
    idempotency_key text NOT NULL,
    attempts integer NOT NULL DEFAULT 0 CHECK (attempts >= 0),
    next_attempt_at timestamptz,
    last_error text,
    test boolean NOT NULL DEFAULT false,
    created_by_user_id uuid REFERENCES users (id) ON DELETE SET NULL,
    version integer NOT NULL DEFAULT 1,
    created_at timestamptz NOT NULL,
    updated_at timestamptz NOT NULL,
    completed_at timestamptz,
    CONSTRAINT refund_requests_completed_check
        CHECK ((status IN ('succeeded', 'cancelled')) = (completed_at IS NOT NULL)),
    CONSTRAINT refund_requests_payment_check CHECK (payment_id IS NULL OR status = 'succeeded')
);
CREATE UNIQUE INDEX refund_requests_idempotency_uidx ON refund_requests (establishment_id, idempotency_key);
-- One live request per booking and refunded intent: a refund is neither lost nor made twice.
CREATE UNIQUE INDEX refund_requests_booking_intent_uidx ON refund_requests (booking_id, payment_intent_id)
    WHERE status <> 'cancelled';
CREATE INDEX refund_requests_establishment_created_idx ON refund_requests (establishment_id, created_at);
CREATE INDEX refund_requests_due_idx ON refund_requests (next_attempt_at) WHERE status IN ('pending', 'processing');
CREATE INDEX refund_requests_booking_id_idx ON refund_requests (booking_id);
CREATE INDEX refund_requests_payment_intent_id_idx ON refund_requests (payment_intent_id);

CREATE TABLE cash_registers (
    id uuid PRIMARY KEY,
    establishment_id uuid NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    code text NOT NULL,
    name text NOT NULL,
    active boolean NOT NULL DEFAULT true,
    is_default boolean NOT NULL DEFAULT false,
    sort_order integer NOT NULL DEFAULT 0,
    version integer NOT NULL DEFAULT 1,
    created_at timestamptz NOT NULL,
    updated_at timestamptz NOT NULL,
    CONSTRAINT cash_registers_default_active_check CHECK (NOT is_default OR active),
    CONSTRAINT cash_registers_establishment_id_key UNIQUE (establishment_id, id)
);
CREATE UNIQUE INDEX cash_registers_establishment_code_uidx ON cash_registers (establishment_id, code);
CREATE UNIQUE INDEX cash_registers_default_uidx ON cash_registers (establishment_id) WHERE is_default;

-- Every establishment gets its default register, and every other register code its sessions used.
INSERT INTO cash_registers (id, establishment_id, code, name, active, is_default, sort_order, version,
        created_at, updated_at)
    SELECT gen_random_uuid(), id, 'main', 'Cassa principale', true, true, 0, 1, created_at, created_at
    FROM establishments;
INSERT INTO cash_registers (id, establishment_id, code, name, active, is_default, sort_order, version,
        created_at, updated_at)
    SELECT gen_random_uuid(), establishment_id, register, register, true, false, 10, 1,
        MIN(opened_at), MIN(opened_at)
    FROM cash_sessions
    WHERE register <> 'main'
    GROUP BY establishment_id, register;

ALTER TABLE cash_sessions ADD COLUMN register_id uuid REFERENCES cash_registers (id) ON DELETE NO ACTION;
UPDATE cash_sessions SET register_id = (
    SELECT cr.id FROM cash_registers cr
    WHERE cr.establishment_id = cash_sessions.establishment_id AND cr.code = cash_sessions.register);
CREATE UNIQUE INDEX cash_sessions_register_open_uidx ON cash_sessions (register_id) WHERE closed_at IS NULL;
CREATE INDEX cash_sessions_register_opened_idx ON cash_sessions (register_id, opened_at);

ALTER TABLE cash_sessions ALTER COLUMN register_id SET NOT NULL;
-- A session's register belongs to the session's establishment.
ALTER TABLE cash_sessions ADD CONSTRAINT cash_sessions_register_establishment_fkey
    FOREIGN KEY (establishment_id, register_id) REFERENCES cash_registers (establishment_id, id) ON DELETE NO ACTION;

ALTER TABLE payments ADD COLUMN test boolean NOT NULL DEFAULT false;
CREATE INDEX payments_establishment_test_idx ON payments (establishment_id) WHERE test;

ALTER TABLE bookings ADD COLUMN test boolean NOT NULL DEFAULT false;
ALTER TABLE bookings ADD COLUMN price_override_amount bigint CHECK (price_override_amount >= 0);
ALTER TABLE bookings ADD COLUMN price_override_engine_amount bigint;
ALTER TABLE bookings ADD COLUMN price_override_reason text;
ALTER TABLE bookings ADD COLUMN price_override_by_user_id uuid REFERENCES users (id) ON DELETE SET NULL;
ALTER TABLE bookings ADD COLUMN price_override_at timestamptz;
CREATE INDEX bookings_establishment_test_idx ON bookings (establishment_id) WHERE test;

-- migrate:down

DROP INDEX bookings_establishment_test_idx;
ALTER TABLE bookings DROP COLUMN price_override_at;
ALTER TABLE bookings DROP COLUMN price_override_by_user_id;
ALTER TABLE bookings DROP COLUMN price_override_reason;
ALTER TABLE bookings DROP COLUMN price_override_engine_amount;
ALTER TABLE bookings DROP COLUMN price_override_amount;
ALTER TABLE bookings DROP COLUMN test;
DROP INDEX payments_establishment_test_idx;
ALTER TABLE payments DROP COLUMN test;
ALTER TABLE cash_sessions DROP CONSTRAINT cash_sessions_register_establishment_fkey;
DROP INDEX cash_sessions_register_opened_idx;
DROP INDEX cash_sessions_register_open_uidx;
ALTER TABLE cash_sessions DROP COLUMN register_id;
DROP TABLE cash_registers;
DROP TABLE refund_requests;
