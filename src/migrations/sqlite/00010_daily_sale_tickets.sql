-- migrate:up

CREATE TABLE daily_ticket_counters (
    establishment_id TEXT NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    ticket_date TEXT NOT NULL,
    last_number INTEGER NOT NULL DEFAULT 0 CHECK (last_number >= 0),
    updated_at TEXT NOT NULL,
    PRIMARY KEY (establishment_id, ticket_date)
);

CREATE TABLE tickets (
    id TEXT PRIMARY KEY,
    establishment_id TEXT NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    booking_id TEXT NOT NULL REFERENCES bookings (id) ON DELETE NO ACTION,
    ticket_date TEXT NOT NULL,
    ticket_number INTEGER NOT NULL CHECK (ticket_number >= 1),
    kind TEXT NOT NULL CHECK (kind IN ('sale', 'entry')),
    status TEXT NOT NULL DEFAULT 'valid' CHECK (status IN ('valid', 'voided')),
    zone_id TEXT NOT NULL REFERENCES zones (id) ON DELETE NO ACTION,
    needs_assignment INTEGER NOT NULL DEFAULT 0 CHECK (needs_assignment IN (0, 1)),
    provisional_spot_id TEXT REFERENCES spots (id) ON DELETE SET NULL,
    holder_name TEXT NOT NULL DEFAULT '',
    total_amount INTEGER NOT NULL DEFAULT 0 CHECK (total_amount >= 0),
    payment_method TEXT NOT NULL CHECK (payment_method IN ('cash', 'card')),
    payment_id TEXT REFERENCES payments (id) ON DELETE SET NULL,
    cash_session_id TEXT REFERENCES cash_sessions (id) ON DELETE SET NULL,
    print_count INTEGER NOT NULL DEFAULT 0 CHECK (print_count >= 0),
    created_by_user_id TEXT REFERENCES users (id) ON DELETE SET NULL,
    voided_at TEXT,
    voided_by_user_id TEXT REFERENCES users (id) ON DELETE SET NULL,
    void_reason TEXT NOT NULL DEFAULT '',
    refund_payment_id TEXT REFERENCES payments (id) ON DELETE SET NULL,
    entered_at TEXT,
    entered_by_user_id TEXT REFERENCES users (id) ON DELETE SET NULL,
    gate_token TEXT NOT NULL CHECK (length(gate_token) >= 20),
    version INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    CONSTRAINT tickets_voided_check CHECK ((status = 'voided') = (voided_at IS NOT NULL)),
    CONSTRAINT tickets_provisional_spot_check CHECK (provisional_spot_id IS NULL OR needs_assignment = 1),
    CONSTRAINT tickets_entry_assignment_check CHECK (kind = 'sale' OR needs_assignment = 0)
);
-- No number twice per establishment and day, whichever register or device sold it.
CREATE UNIQUE INDEX tickets_establishment_date_number_uidx ON tickets (establishment_id, ticket_date, ticket_number);
CREATE UNIQUE INDEX tickets_booking_id_uidx ON tickets (booking_id);
CREATE UNIQUE INDEX tickets_gate_token_uidx ON tickets (gate_token);
CREATE INDEX tickets_establishment_date_status_idx ON tickets (establishment_id, ticket_date, status);
CREATE INDEX tickets_unassigned_idx ON tickets (establishment_id, ticket_date, zone_id)
    WHERE needs_assignment = 1 AND status = 'valid';
CREATE INDEX tickets_cash_session_id_idx ON tickets (cash_session_id);
CREATE INDEX tickets_payment_id_idx ON tickets (payment_id) WHERE payment_id IS NOT NULL;
CREATE INDEX tickets_refund_payment_id_idx ON tickets (refund_payment_id) WHERE refund_payment_id IS NOT NULL;

CREATE TABLE entry_ticket_types (
    id TEXT PRIMARY KEY,
    establishment_id TEXT NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    code TEXT NOT NULL,
    name TEXT NOT NULL DEFAULT '{}',
    description TEXT NOT NULL DEFAULT '{}',
    pack_id TEXT NOT NULL REFERENCES packs (id) ON DELETE NO ACTION,
    zone_id TEXT NOT NULL REFERENCES zones (id) ON DELETE NO ACTION,
    sort_order INTEGER NOT NULL DEFAULT 0,
    active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
    version INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX entry_ticket_types_establishment_code_uidx ON entry_ticket_types (establishment_id, code);
CREATE UNIQUE INDEX entry_ticket_types_establishment_pack_uidx ON entry_ticket_types (establishment_id, pack_id);
CREATE INDEX entry_ticket_types_zone_id_idx ON entry_ticket_types (zone_id);
CREATE INDEX entry_ticket_types_pack_id_idx ON entry_ticket_types (pack_id);

CREATE TABLE daily_sale_settings (
    establishment_id TEXT PRIMARY KEY REFERENCES establishments (id) ON DELETE CASCADE,
    walk_in_customer_id TEXT REFERENCES customers (id) ON DELETE SET NULL,
    print_format TEXT NOT NULL DEFAULT 'thermal_80' CHECK (print_format IN ('thermal_80', 'thermal_58', 'a4', 'a5')),
    auto_print INTEGER NOT NULL DEFAULT 1 CHECK (auto_print IN (0, 1)),
    zone_first_enabled INTEGER NOT NULL DEFAULT 1 CHECK (zone_first_enabled IN (0, 1)),
    footer_text TEXT NOT NULL DEFAULT '{}',
    version INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX daily_sale_settings_walk_in_customer_id_idx ON daily_sale_settings (walk_in_customer_id)
    WHERE walk_in_customer_id IS NOT NULL;

-- migrate:down

DROP TABLE daily_sale_settings;
DROP TABLE entry_ticket_types;
DROP TABLE tickets;
DROP TABLE daily_ticket_counters;
