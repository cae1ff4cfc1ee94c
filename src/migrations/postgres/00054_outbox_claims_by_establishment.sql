-- migrate:up

-- Dispatchers claim the outbox an establishment at a time (the events of none count as one more),
-- so they look up, by establishment, whether a live claim holds it and which of its events are
-- pending, oldest first; the expression puts the events of none under a key of their own.
DROP INDEX outbox_events_claimed_idx;
CREATE INDEX outbox_events_claimed_idx
    ON outbox_events ((COALESCE(establishment_id, '00000000-0000-0000-0000-000000000000')), claimed_until)
    WHERE dispatched_at IS NULL AND claimed_until IS NOT NULL;
CREATE INDEX outbox_events_pending_group_idx
    ON outbox_events ((COALESCE(establishment_id, '00000000-0000-0000-0000-000000000000')), id)
    WHERE dispatched_at IS NULL;
-- Nothing here reads the pending events in id order over all establishments any more: one index
-- fewer for every event written.
DROP INDEX outbox_events_pending_idx;

-- migrate:down

CREATE INDEX outbox_events_pending_idx ON outbox_events (id) WHERE dispatched_at IS NULL;
DROP INDEX outbox_events_pending_group_idx;
DROP INDEX outbox_events_claimed_idx;
CREATE INDEX outbox_events_claimed_idx ON outbox_events (claimed_until)
    WHERE dispatched_at IS NULL AND claimed_until IS NOT NULL;
