-- migrate:up

-- The message log filtered by status (the panel's "failed" view) reads only the matching rows,
-- newest first, instead of walking the establishment's whole log.
CREATE INDEX message_log_establishment_status_idx ON message_log (establishment_id, status, id);

-- migrate:down

DROP INDEX message_log_establishment_status_idx;
