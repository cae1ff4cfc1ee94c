-- migrate:up

-- A dispatcher claims pending events for a while (a lease) before it hands them to the sinks, so
-- that several dispatchers share the outbox and a dead one's claims come back when they expire.
-- A row is never handed to a dispatcher while another holds a live claim on an event of the same
-- establishment, which keeps each establishment's events in order.
ALTER TABLE outbox_events ADD COLUMN claimed_until TEXT;

-- The writing transaction, by which the servers sharing a PostgreSQL database read the outbox for
-- their streams; one process reads nothing by it, and the column keeps both schemas alike.
ALTER TABLE outbox_events ADD COLUMN tx INTEGER NOT NULL DEFAULT 0;

CREATE INDEX outbox_events_claimed_idx ON outbox_events (claimed_until)
    WHERE dispatched_at IS NULL AND claimed_until IS NOT NULL;

-- migrate:down

DROP INDEX outbox_events_claimed_idx;
ALTER TABLE outbox_events DROP COLUMN tx;
ALTER TABLE outbox_events DROP COLUMN claimed_until;
