-- migrate:up

CREATE INDEX bookings_establishment_created_idx ON bookings (establishment_id, created_at);

-- migrate:down

DROP INDEX bookings_establishment_created_idx;
