-- migrate:up

-- The last code of a prefix is the longest, then greatest in byte order, within the prefix's
-- range: with the length in the key it is read from the end of the index, not sorted out of the
-- whole year's codes. It replaces the plain byte-order index, which nothing else reads.
CREATE INDEX bookings_establishment_code_length_idx ON bookings (establishment_id, LENGTH(code), code COLLATE "C");
DROP INDEX bookings_establishment_code_c_idx;

-- migrate:down

CREATE INDEX bookings_establishment_code_c_idx ON bookings (establishment_id, code COLLATE "C");
DROP INDEX bookings_establishment_code_length_idx;
