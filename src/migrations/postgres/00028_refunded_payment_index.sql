-- migrate:up

-- A refund that names a payment reads what was already given back of it, under the booking's
-- lock. Keyed by establishment and source payment, that is one range; with the source alone the
-- SQLite planner walks every payment of the establishment instead.
CREATE INDEX payments_establishment_refund_of_idx ON payments (establishment_id, refund_of_payment_id)
    WHERE refund_of_payment_id IS NOT NULL;

-- migrate:down

DROP INDEX payments_establishment_refund_of_idx;
