-- migrate:up

CREATE TABLE daily_ticket_counters (
    establishment_id uuid NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    ticket_date date NOT NULL,
    last_number bigint NOT NULL DEFAULT 0 CHECK (last_number >= 0),
    updated_at timestamptz NOT NULL,
    PRIMARY KEY (establishment_id, ticket_date)
);

CREATE TABLE tickets (
    id uuid PRIMARY KEY,
    establishment_id uuid NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    booking_id uuid NOT NULL REFERENCES bookings (id) ON DELETE NO ACTION,
    ticket_date date NOT NULL,
    ticket_number bigint NOT NULL CHECK (ticket_number >= 1),
    kind text NOT NULL CHECK (kind IN ('sale', 'entry')),
    status text NOT NULL DEFAULT 'valid' CHECK (status IN ('valid', 'voided')),
    zone_id uuid NOT NULL REFERENCES zones (id) ON DELETE NO ACTION,
    needs_assignment boolean NOT NULL DEFAULT false,
    provisional_spot_id uuid REFERENCES spots (id) ON DELETE SET NULL,
    holder_name text NOT NULL DEFAULT '',
    total_amount bigint NOT NULL DEFAULT 0 CHECK (total_amount >= 0),
    payment_method text NOT NULL CHECK (payment_method IN ('cash', 'card')),
    payment_id uuid REFERENCES payments (id) ON DELETE SET NULL,
    cash_session_id uuid REFERENCES cash_sessions (id) ON DELETE SET NULL,
    print_count integer NOT NULL DEFAULT 0 CHECK (print_count >= 0),
    created_by_user_id uuid REFERENCES users (id) ON DELETE SET NULL,
    voided_at timestamptz,
    voided_by_user_id uuid REFERENCES users (id) ON DELETE SET NULL,
    void_reason text NOT NULL DEFAULT '',
    refund_payment_id uuid REFERENCES payments (id) ON DELETE SET NULL,
    entered_at timestamptz,
    entered_by_user_id uuid REFERENCES users (id) ON DELETE SET NULL,
    gate_token text NOT NULL CHECK (length(gate_token) >= 20),
    version integer NOT NULL DEFAULT 1,
    created_at timestamptz NOT NULL,
    updated_at timestamptz NOT NULL,
    CONSTRAINT tickets_voided_check CHECK ((status = 'voided') = (voided_at IS NOT NULL)),
    CONSTRAINT tickets_provisional_spot_check CHECK (provisional_spot_id IS NULL OR needs_assignment),
    CONSTRAINT tickets_entry_assignment_check CHECK (kind = 'sale' OR NOT needs_assignment)
);
-- No number twice per establishment and day, whichever register or device sold it.
CREATE UNIQUE INDEX tickets_establishment_date_number_uidx ON tickets (establishment_id, ticket_date, ticket_number);
CREATE UNIQUE INDEX tickets_booking_id_uidx ON tickets (booking_id);
CREATE UNIQUE INDEX tickets_gate_token_uidx ON tickets (gate_token);
CREATE INDEX tickets_establishment_date_status_idx ON tickets (establishment_id, ticket_date, status);
CREATE INDEX tickets_unassigned_idx ON tickets (establishment_id, ticket_date, zone_id)
    WHERE needs_assignment AND status = 'valid';
CREATE INDEX tickets_cash_session_id_idx ON tickets (cash_session_id);
CREATE INDEX tickets_payment_id_idx ON tickets (payment_id) WHERE payment_id IS NOT NULL;
CREATE INDEX tickets_refund_payment_id_idx ON tickets (refund_payment_id) WHERE refund_payment_id IS NOT NULL;

CREATE TABLE entry_ticket_types (
    id uuid PRIMARY KEY,
    establishment_id uuid NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    code text NOT NULL,
    name jsonb NOT NULL DEFAULT '{}',
    description jsonb NOT NULL DEFAULT '{}',
    pack_id uuid NOT NULL REFERENCES packs (id) ON DELETE NO ACTION,
    zone_id uuid NOT NULL REFERENCES zones (id) ON DELETE NO ACTION,
    sort_order integer NOT NULL DEFAULT 0,
    active boolean NOT NULL DEFAULT true,
    version integer NOT NULL DEFAULT 1,
    created_at timestamptz NOT NULL,
    updated_at timestamptz NOT NULL
);
CREATE UNIQUE INDEX entry_ticket_types_establishment_code_uidx ON entry_ticket_types (establishment_id, code);
CREATE UNIQUE INDEX entry_ticket_types_establishment_pack_uidx ON entry_ticket_types (establishment_id, pack_id);
CREATE INDEX entry_ticket_types_zone_id_idx ON entry_ticket_types (zone_id);
CREATE INDEX entry_ticket_types_pack_id_idx ON entry_ticket_types (pack_id);

CREATE TABLE daily_sale_settings (
    establishment_id uuid PRIMARY KEY REFERENCES establishments (id) ON DELETE CASCADE,
    walk_in_customer_id uuid REFERENCES customers (id) ON DELETE SET NULL,
    print_format text NOT NULL DEFAULT 'thermal_80' CHECK (print_format IN ('thermal_80', 'thermal_58', 'a4', 'a5')),
    auto_print boolean NOT NULL DEFAULT true,
    zone_first_enabled boolean NOT NULL DEFAULT true,
    footer_text jsonb NOT NULL DEFAULT '{}',
    version integer NOT NULL DEFAULT 1,
    created_at timestamptz NOT NULL,
    updated_at timestamptz NOT NULL
);
CREATE INDEX daily_sale_settings_walk_in_customer_id_idx ON daily_sale_settings (walk_in_customer_id)
    WHERE walk_in_customer_id IS NOT NULL;

-- migrate:down

DROP TABLE daily_sale_settings;
DROP TABLE entry_ticket_types;
DROP TABLE tickets;
DROP TABLE daily_ticket_counters;
