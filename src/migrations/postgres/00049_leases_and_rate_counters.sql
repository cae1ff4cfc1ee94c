-- migrate:up

-- One row per background job that runs once across all servers: who runs it and until when. A
-- server that dies without giving it back loses it at expires_at.
CREATE TABLE job_leases (
    name       text PRIMARY KEY,
    holder     text NOT NULL,
    expires_at timestamptz NOT NULL
);

-- Attempt counters shared by all servers: one row per bucket (a budget) and key (an address, an
-- account, an establishment) for the window that ends at expires_at. Expired rows are cleared.
CREATE TABLE rate_counters (
    bucket     text NOT NULL,
    key        text NOT NULL,
    expires_at timestamptz NOT NULL,
    count      bigint NOT NULL,
    PRIMARY KEY (bucket, key)
);

CREATE INDEX rate_counters_expires_idx ON rate_counters (expires_at);

-- migrate:down

DROP TABLE rate_counters;
DROP TABLE job_leases;
