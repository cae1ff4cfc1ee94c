-- migrate:up

-- The message log filtered by status (the panel's "failed" view) reads only the matching rows,
-- newest first, instead of walking the establishment's whole log.
CREATE INDEX message_log_establishment_status_idx ON message_log (establishment_id, status, id);

-- Revoking or listing one booking's manage links reads that booking's rows only (with the
-- establishment alone the planner may walk every link of the establishment).
CREATE INDEX magic_link_tokens_establishment_booking_idx ON magic_link_tokens (establishment_id, booking_id);

-- migrate:down

DROP INDEX magic_link_tokens_establishment_booking_idx;
DROP INDEX message_log_establishment_status_idx;
