-- migrate:up

-- The customer list walks this in its own order (search text, then id) and stops after a page.
CREATE INDEX customers_establishment_search_idx ON customers (establishment_id, search_text, id);
-- Lookups around one customer: the erasure, the statistics, the export.
CREATE INDEX bookings_establishment_customer_idx ON bookings (establishment_id, customer_id);
CREATE INDEX payments_establishment_customer_idx ON payments (establishment_id, customer_id);
CREATE INDEX requirement_verifications_establishment_customer_idx
    ON requirement_verifications (establishment_id, customer_id);
CREATE INDEX requirement_verifications_establishment_booking_idx
    ON requirement_verifications (establishment_id, booking_id);
CREATE INDEX customer_category_members_establishment_customer_idx
    ON customer_category_members (establishment_id, customer_id);
CREATE INDEX customer_category_members_establishment_category_idx
    ON customer_category_members (establishment_id, category_id);
-- The expiry job pages through grants that can expire, in establishment and customer order.
CREATE INDEX customer_credits_expiring_grants_idx ON customer_credits (establishment_id, customer_id, expires_on)
    WHERE expires_on IS NOT NULL AND amount > 0;
-- The partner list pages by id.
CREATE INDEX partners_establishment_key_idx ON partners (establishment_id, id);

-- migrate:down

DROP INDEX partners_establishment_key_idx;
DROP INDEX customer_credits_expiring_grants_idx;
DROP INDEX customer_category_members_establishment_category_idx;
DROP INDEX customer_category_members_establishment_customer_idx;
DROP INDEX requirement_verifications_establishment_booking_idx;
DROP INDEX requirement_verifications_establishment_customer_idx;
DROP INDEX payments_establishment_customer_idx;
DROP INDEX bookings_establishment_customer_idx;
DROP INDEX customers_establishment_search_idx;
