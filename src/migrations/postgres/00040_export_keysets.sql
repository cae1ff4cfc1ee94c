-- migrate:up

-- The list exports read an establishment's customers and bookings in id order, 500 rows after the
-- last id seen: each batch comes straight off these indexes, however long the list.
CREATE INDEX customers_establishment_id_key_idx ON customers (establishment_id, id);
CREATE INDEX bookings_establishment_id_key_idx ON bookings (establishment_id, id);

-- migrate:down

DROP INDEX bookings_establishment_id_key_idx;
DROP INDEX customers_establishment_id_key_idx;
