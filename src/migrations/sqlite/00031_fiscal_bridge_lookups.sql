-- migrate:up

-- A failed fiscal document may be issued again as a new document of the same payment; at most one
-- document of a payment is ever pending or issued, so two managers re-issuing at once, or a
-- re-issue racing its own retry, cannot print one payment twice.
CREATE UNIQUE INDEX fiscal_documents_live_payment_uidx ON fiscal_documents (payment_id)
    WHERE status IN ('pending', 'issued');

-- A poll leases the oldest open jobs of its establishment: the ended ones, which are most of the
-- table after a while, stay out of the index it walks.
CREATE INDEX fiscal_bridge_jobs_open_idx ON fiscal_bridge_jobs (establishment_id, created_at, id)
    WHERE status IN ('queued', 'leased');

-- migrate:down

DROP INDEX fiscal_bridge_jobs_open_idx;
DROP INDEX fiscal_documents_live_payment_uidx;
