-- migrate:up

-- The payments of a day, newest first (the cash desk's list), and of a period in day order (the
-- reports) come straight off one index in the order they are read, without sorting the period's
-- rows or walking every later payment. It takes the place of the narrower date index.
DROP INDEX payments_establishment_date_idx;
CREATE INDEX payments_establishment_date_id_idx ON payments (establishment_id, business_date, id);

-- migrate:down

DROP INDEX payments_establishment_date_id_idx;
CREATE INDEX payments_establishment_date_idx ON payments (establishment_id, business_date);
