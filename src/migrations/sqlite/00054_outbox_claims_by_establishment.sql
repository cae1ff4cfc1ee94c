-- migrate:up

-- A claim looks up, by establishment, whether a live claim holds it; the expression puts the
-- events of none under a key of their own.
DROP INDEX outbox_events_claimed_idx;
CREATE INDEX outbox_events_claimed_idx
    ON outbox_events (COALESCE(establishment_id, '00000000-0000-0000-0000-000000000000'), claimed_until)
    WHERE dispatched_at IS NULL AND claimed_until IS NOT NULL;

-- migrate:down

DROP INDEX outbox_events_claimed_idx;
CREATE INDEX outbox_events_claimed_idx ON outbox_events (claimed_until)
    WHERE dispatched_at IS NULL AND claimed_until IS NOT NULL;
