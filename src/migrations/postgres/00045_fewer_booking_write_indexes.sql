-- migrate:up

-- Every index of a table a booking writes costs its commit at least one page. These lookups are
-- served as well by a wider index that starts with the same columns, so the narrow copies go.
DROP INDEX bookings_establishment_status_idx;          -- bookings_establishment_status_ends_idx
DROP INDEX bookings_establishment_customer_idx;        -- bookings_establishment_customer_status_ends_idx
DROP INDEX booking_lines_establishment_id_idx;         -- booking_lines_establishment_booking_idx
DROP INDEX booking_line_extras_establishment_id_idx;   -- booking_line_extras_establishment_booking_idx
DROP INDEX customers_establishment_id_idx;             -- customers_establishment_id_key_idx
DROP INDEX spot_allocations_establishment_date_idx;    -- spot_allocations_report_idx
-- A lookup by line compares the column, so it already implies the unique index's NOT NULL condition.
DROP INDEX spot_allocations_booking_line_id_idx;       -- spot_allocations_line_date_slot_uidx

-- Holds and blocks own few allocations: a booking's rows no longer put a NULL entry into their indexes.
DROP INDEX spot_allocations_hold_id_idx;
CREATE INDEX spot_allocations_hold_id_idx ON spot_allocations (hold_id) WHERE hold_id IS NOT NULL;
DROP INDEX spot_allocations_block_id_idx;
CREATE INDEX spot_allocations_block_id_idx ON spot_allocations (block_id) WHERE block_id IS NOT NULL;
DROP INDEX spot_allocations_hold_kind_idx;
CREATE INDEX spot_allocations_hold_kind_idx ON spot_allocations (establishment_id, hold_id, kind, expires_at)
    WHERE hold_id IS NOT NULL;
DROP INDEX pool_allocations_hold_id_idx;
CREATE INDEX pool_allocations_hold_id_idx ON pool_allocations (hold_id) WHERE hold_id IS NOT NULL;
DROP INDEX pool_allocations_hold_kind_idx;
CREATE INDEX pool_allocations_hold_kind_idx ON pool_allocations (establishment_id, hold_id, kind, expires_at)
    WHERE hold_id IS NOT NULL;

-- migrate:down

DROP INDEX pool_allocations_hold_kind_idx;
CREATE INDEX pool_allocations_hold_kind_idx ON pool_allocations (establishment_id, hold_id, kind, expires_at);
DROP INDEX pool_allocations_hold_id_idx;
CREATE INDEX pool_allocations_hold_id_idx ON pool_allocations (hold_id);
DROP INDEX spot_allocations_hold_kind_idx;
CREATE INDEX spot_allocations_hold_kind_idx ON spot_allocations (establishment_id, hold_id, kind, expires_at);
DROP INDEX spot_allocations_block_id_idx;
CREATE INDEX spot_allocations_block_id_idx ON spot_allocations (block_id);
DROP INDEX spot_allocations_hold_id_idx;
CREATE INDEX spot_allocations_hold_id_idx ON spot_allocations (hold_id);

CREATE INDEX spot_allocations_booking_line_id_idx ON spot_allocations (booking_line_id);
CREATE INDEX spot_allocations_establishment_date_idx ON spot_allocations (establishment_id, date);
CREATE INDEX customers_establishment_id_idx ON customers (establishment_id);
CREATE INDEX booking_line_extras_establishment_id_idx ON booking_line_extras (establishment_id);
CREATE INDEX booking_lines_establishment_id_idx ON booking_lines (establishment_id);
CREATE INDEX bookings_establishment_customer_idx ON bookings (establishment_id, customer_id);
CREATE INDEX bookings_establishment_status_idx ON bookings (establishment_id, status);
