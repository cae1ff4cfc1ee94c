-- migrate:up

-- Per-booking reads within an establishment (detail, labels, refunds) and the completion sweep:
-- without the booking in the key the planner walks every row of the establishment.
CREATE INDEX booking_lines_establishment_booking_idx ON booking_lines (establishment_id, booking_id, sort_order);
CREATE INDEX spot_allocations_establishment_booking_idx ON spot_allocations (establishment_id, booking_id, date, slot, spot_id);
CREATE INDEX pool_allocations_establishment_booking_idx ON pool_allocations (establishment_id, booking_id, date, slot, pool_id);
CREATE INDEX refund_requests_establishment_booking_idx ON refund_requests (establishment_id, booking_id, created_at);
-- The panel's refund page runs newest id first.
CREATE INDEX refund_requests_establishment_id_idx ON refund_requests (establishment_id, id);
CREATE INDEX bookings_establishment_status_ends_idx ON bookings (establishment_id, status, ends_on);
-- The last code of a prefix reads a byte-order range; SQLite's unique (establishment_id, code)
-- key already compares bytes, so only PostgreSQL needs its own index for it.

-- migrate:down

DROP INDEX bookings_establishment_status_ends_idx;
DROP INDEX refund_requests_establishment_id_idx;
DROP INDEX refund_requests_establishment_booking_idx;
DROP INDEX pool_allocations_establishment_booking_idx;
DROP INDEX spot_allocations_establishment_booking_idx;
DROP INDEX booking_lines_establishment_booking_idx;
