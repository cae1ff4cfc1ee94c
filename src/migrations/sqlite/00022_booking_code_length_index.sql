-- migrate:up

-- The last code of a prefix is the longest, then greatest in byte order, within the prefix's
-- range: with the length in the key it is read from the end of the index, not sorted out of the
-- whole year's codes.
CREATE INDEX bookings_establishment_code_length_idx ON bookings (establishment_id, LENGTH(code), code);

-- migrate:down

DROP INDEX bookings_establishment_code_length_idx;
