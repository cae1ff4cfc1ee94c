-- migrate:up

-- The reminder job reads an establishment's confirmed bookings by start day in keyset pages
-- (start day, then id): the pages come straight off the index, whatever else the day holds.
CREATE INDEX bookings_establishment_status_starts_idx ON bookings (establishment_id, status, starts_on, id);

-- migrate:down

DROP INDEX bookings_establishment_status_starts_idx;
