-- migrate:up

-- The hold sweep reads due holds in pages by hold end, then id, and walks past the bookings it
-- could not change: with the id in the key each page starts where the last one ended. It
-- replaces the plain hold-end index, of which it is an extension.
CREATE INDEX bookings_hold_expires_id_idx ON bookings (hold_expires_at, id) WHERE hold_expires_at IS NOT NULL;
DROP INDEX bookings_hold_expires_idx;

-- migrate:down

CREATE INDEX bookings_hold_expires_idx ON bookings (hold_expires_at) WHERE hold_expires_at IS NOT NULL;
DROP INDEX bookings_hold_expires_id_idx;
