-- migrate:up

-- Every payment, refund and booking detail reads the booking's payments (oldest first) and their
-- totals. Keyed by establishment, booking and creation, that is one range of the index; the
-- planners otherwise walk all of the establishment's payments.
CREATE INDEX payments_establishment_booking_idx ON payments (establishment_id, booking_id, created_at, id)
    WHERE booking_id IS NOT NULL;

-- migrate:down

DROP INDEX payments_establishment_booking_idx;
