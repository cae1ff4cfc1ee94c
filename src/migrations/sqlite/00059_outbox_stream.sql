-- migrate:up

-- Only servers sharing a PostgreSQL database read the stream's marks; the table stands here so that
-- both dialects hold the same schema.
CREATE TABLE outbox_stream (
    seq        INTEGER PRIMARY KEY,
    snapshot   TEXT NOT NULL,
    txs        TEXT NOT NULL,
    created_at TEXT NOT NULL
);

-- migrate:down

DROP TABLE outbox_stream;
