-- migrate:up

-- The find-a-spot search asks for one customer's last stay before a day: equality on the
-- customer and a range on the end day, instead of every booking of a status.
CREATE INDEX bookings_establishment_customer_ends_idx ON bookings (establishment_id, customer_id, ends_on);

-- migrate:down

DROP INDEX bookings_establishment_customer_ends_idx;
