-- migrate:up

-- The bookings over one day: those begun in the week before it come off the dates index, and the
-- few longer stays off this one, so the day board reads the day's bookings and not the season's.
CREATE INDEX bookings_establishment_long_ends_idx ON bookings (establishment_id, ends_on)
    WHERE ends_on - starts_on > 7;

-- migrate:down

DROP INDEX bookings_establishment_long_ends_idx;
