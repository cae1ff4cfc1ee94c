-- migrate:up

CREATE TABLE refund_requests (
    id TEXT PRIMARY KEY,
    establishment_id TEXT NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    booking_id TEXT NOT NULL REFERENCES bookings (id) ON DELETE CASCADE,
    payment_intent_id TEXT NOT NULL REFERENCES payment_intents (id) ON DELETE NO ACTION,
    refund_intent_id TEXT REFERENCES payment_intents (id) ON DELETE SET NULL,
    payment_id TEXT REFERENCES payments (id) ON DELETE SET NULL,
    provider TEXT NOT NULL,
    amount INTEGER NOT NULL CHECK (amount > 0),
    currency TEXT NOT NULL DEFAULT 'EUR',
    reason TEXT NOT NULL CHECK (reason IN ('customer_cancellation', 'panel_cancellation', 'expired_hold')),
    status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'processing', 'succeeded', 'failed', 'cancelled')),
    idempotency_key TEXT NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0 CHECK (attempts >= 0),
    next_attempt_at TEXT,
    last_error TEXT,
    test INTEGER NOT NULL DEFAULT 0 CHECK (test IN (0, 1)),
    created_by_user_id TEXT REFERENCES users (id) ON DELETE SET NULL,
    version INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    completed_at TEXT,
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
    id TEXT PRIMARY KEY,
    establishment_id TEXT NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    code TEXT NOT NULL,
    name TEXT NOT NULL,
    active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
    is_default INTEGER NOT NULL DEFAULT 0 CHECK (is_default IN (0, 1)),
    sort_order INTEGER NOT NULL DEFAULT 0,
    version INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    CONSTRAINT cash_registers_default_active_check CHECK (is_default = 0 OR active = 1)
);
CREATE UNIQUE INDEX cash_registers_establishment_code_uidx ON cash_registers (establishment_id, code);
CREATE UNIQUE INDEX cash_registers_default_uidx ON cash_registers (establishment_id) WHERE is_default = 1;

-- Every establishment gets its default register, and every other register code its sessions used.
INSERT INTO cash_registers (id, establishment_id, code, name, active, is_default, sort_order, version,
        created_at, updated_at)
    SELECT lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-' || hex(randomblob(2)) || '-'
            || hex(randomblob(2)) || '-' || hex(randomblob(6))),
        id, 'main', 'Cassa principale', 1, 1, 0, 1, created_at, created_at
    FROM establishments;
INSERT INTO cash_registers (id, establishment_id, code, name, active, is_default, sort_order, version,
        created_at, updated_at)
    SELECT lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-' || hex(randomblob(2)) || '-'
            || hex(randomblob(2)) || '-' || hex(randomblob(6))),
        establishment_id, register, register, 1, 0, 10, 1, MIN(opened_at), MIN(opened_at)
    FROM cash_sessions
    WHERE register <> 'main'
    GROUP BY establishment_id, register;

ALTER TABLE cash_sessions ADD COLUMN register_id TEXT REFERENCES cash_registers (id) ON DELETE NO ACTION;
UPDATE cash_sessions SET register_id = (
    SELECT cr.id FROM cash_registers cr
    WHERE cr.establishment_id = cash_sessions.establishment_id AND cr.code = cash_sessions.register);
CREATE UNIQUE INDEX cash_sessions_register_open_uidx ON cash_sessions (register_id) WHERE closed_at IS NULL;
CREATE INDEX cash_sessions_register_opened_idx ON cash_sessions (register_id, opened_at);

-- SQLite cannot add NOT NULL or a composite reference to an existing table: the triggers enforce both.
CREATE TRIGGER cash_sessions_register_required_ins BEFORE INSERT ON cash_sessions
FOR EACH ROW WHEN NEW.register_id IS NULL OR NOT EXISTS (
    SELECT 1 FROM cash_registers cr WHERE cr.id = NEW.register_id AND cr.establishment_id = NEW.establishment_id)
BEGIN
    SELECT RAISE(ABORT, 'cash_sessions.register_id must name a register of the same establishment');
END;
CREATE TRIGGER cash_sessions_register_required_upd BEFORE UPDATE OF register_id, establishment_id ON cash_sessions
FOR EACH ROW WHEN NEW.register_id IS NULL OR NOT EXISTS (
    SELECT 1 FROM cash_registers cr WHERE cr.id = NEW.register_id AND cr.establishment_id = NEW.establishment_id)
BEGIN
    SELECT RAISE(ABORT, 'cash_sessions.register_id must name a register of the same establishment');
END;

ALTER TABLE payments ADD COLUMN test INTEGER NOT NULL DEFAULT 0 CHECK (test IN (0, 1));
CREATE INDEX payments_establishment_test_idx ON payments (establishment_id) WHERE test = 1;

ALTER TABLE bookings ADD COLUMN test INTEGER NOT NULL DEFAULT 0 CHECK (test IN (0, 1));
ALTER TABLE bookings ADD COLUMN price_override_amount INTEGER CHECK (price_override_amount >= 0);
ALTER TABLE bookings ADD COLUMN price_override_engine_amount INTEGER;
ALTER TABLE bookings ADD COLUMN price_override_reason TEXT;
ALTER TABLE bookings ADD COLUMN price_override_by_user_id TEXT REFERENCES users (id) ON DELETE SET NULL;
ALTER TABLE bookings ADD COLUMN price_override_at TEXT;
CREATE INDEX bookings_establishment_test_idx ON bookings (establishment_id) WHERE test = 1;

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
DROP TRIGGER cash_sessions_register_required_upd;
DROP TRIGGER cash_sessions_register_required_ins;
DROP INDEX cash_sessions_register_opened_idx;
DROP INDEX cash_sessions_register_open_uidx;
ALTER TABLE cash_sessions DROP COLUMN register_id;
DROP TABLE cash_registers;
DROP TABLE refund_requests;
