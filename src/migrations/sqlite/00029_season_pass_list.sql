-- migrate:up

-- The season-pass list pages one establishment's passes by id; without this it reads and sorts
-- every booking of the establishment.
CREATE INDEX bookings_establishment_pass_idx ON bookings (establishment_id, is_season_pass, id);

-- migrate:down

DROP INDEX bookings_establishment_pass_idx;
