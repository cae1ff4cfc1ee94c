-- migrate:up

-- A dispatcher claims pending events for a while (a lease) before it hands them to the sinks, so
-- that several dispatchers share the outbox and a dead one's claims come back when they expire.
-- A row is never handed to a dispatcher while another holds a live claim on an event of the same
-- establishment, which keeps each establishment's events in order.
ALTER TABLE outbox_events ADD COLUMN claimed_until timestamptz;

-- The transaction that wrote the row (the insert sets it). Every server reads committed events in
-- this order, up to the oldest transaction still running, so that an event committed late is never
-- skipped and every server's live stream gets the same events in the same order. Earlier rows count
-- as written before everything still to come.
ALTER TABLE outbox_events ADD COLUMN tx bigint NOT NULL DEFAULT 0;

CREATE INDEX outbox_events_claimed_idx ON outbox_events (claimed_until)
    WHERE dispatched_at IS NULL AND claimed_until IS NOT NULL;
CREATE INDEX outbox_events_tx_idx ON outbox_events (tx, id);

-- migrate:down

DROP INDEX outbox_events_tx_idx;
DROP INDEX outbox_events_claimed_idx;
ALTER TABLE outbox_events DROP COLUMN tx;
ALTER TABLE outbox_events DROP COLUMN claimed_until;
