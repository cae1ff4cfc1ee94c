-- migrate:up

-- Every payment and refund of a booking reads the booking's totals (and, for credit, its net
-- credit) under the booking's lock, and a refund that names a payment reads what was already
-- given back of it. Keyed by establishment and booking or source payment, each is one range; with
-- the booking or source alone the planners walk every payment of the establishment instead.
CREATE INDEX payments_establishment_booking_idx ON payments (establishment_id, booking_id)
    WHERE booking_id IS NOT NULL;
CREATE INDEX payments_establishment_refund_of_idx ON payments (establishment_id, refund_of_payment_id)
    WHERE refund_of_payment_id IS NOT NULL;

-- migrate:down

DROP INDEX payments_establishment_refund_of_idx;
DROP INDEX payments_establishment_booking_idx;
