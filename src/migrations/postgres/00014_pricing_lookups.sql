-- migrate:up

-- Deleting a promo code or an agreement clears it from the rows that name it: without these the
-- foreign-key actions read every booking, customer and verification of the database.
CREATE INDEX bookings_promo_code_id_idx ON bookings (promo_code_id) WHERE promo_code_id IS NOT NULL;
CREATE INDEX bookings_agreement_id_idx ON bookings (agreement_id) WHERE agreement_id IS NOT NULL;
CREATE INDEX customers_agreement_id_idx ON customers (agreement_id) WHERE agreement_id IS NOT NULL;
CREATE INDEX requirement_verifications_agreement_id_idx ON requirement_verifications (agreement_id)
  WHERE agreement_id IS NOT NULL;
-- The next sequence number of a price rule is the establishment's highest.
CREATE INDEX price_rules_establishment_seq_idx ON price_rules (establishment_id, seq);
-- Releasing a booking's quota reads its allocations within the establishment.
CREATE INDEX agreement_quota_allocations_establishment_booking_idx
  ON agreement_quota_allocations (establishment_id, booking_id);

-- migrate:down

DROP INDEX agreement_quota_allocations_establishment_booking_idx;
DROP INDEX price_rules_establishment_seq_idx;
DROP INDEX requirement_verifications_agreement_id_idx;
DROP INDEX customers_agreement_id_idx;
DROP INDEX bookings_agreement_id_idx;
DROP INDEX bookings_promo_code_id_idx;
