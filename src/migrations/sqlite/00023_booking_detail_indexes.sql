-- migrate:up

-- Every booking detail looks for the moves that can still be undone: the open ones by expiry, so
-- the moves undone or lapsed long ago are never read.
CREATE INDEX move_undo_log_establishment_open_idx ON move_undo_log (establishment_id, expires_at)
    WHERE undone_at IS NULL;

-- migrate:down

DROP INDEX move_undo_log_establishment_open_idx;
