-- migrate:up

-- The order of the live stream that every server shares: one mark a row, each the transactions
-- that wrote events and became visible since the mark before, with the snapshot that saw them.
-- A server reads events mark by mark, so that one committed late still comes, and in the same
-- place for every server. Old marks are removed once no server can still need them.
CREATE TABLE outbox_stream (
    seq        bigint PRIMARY KEY,
    snapshot   text NOT NULL,
    txs        text NOT NULL,
    created_at timestamptz NOT NULL
);

-- migrate:down

DROP TABLE outbox_stream;
