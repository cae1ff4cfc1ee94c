-- migrate:up

-- The hash of the client address that opened a checkout, so the number of checkouts one
-- address keeps open can be capped; rows from before stay unmarked and uncounted.
ALTER TABLE checkout_sessions ADD COLUMN client_key TEXT;
CREATE INDEX checkout_sessions_client_open_idx ON checkout_sessions (establishment_id, client_key, expires_at)
    WHERE state IN ('open', 'paying');

-- migrate:down

DROP INDEX checkout_sessions_client_open_idx;
ALTER TABLE checkout_sessions DROP COLUMN client_key;
