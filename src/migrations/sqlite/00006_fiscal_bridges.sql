-- migrate:up

CREATE TABLE fiscal_bridges (
    id TEXT PRIMARY KEY,
    establishment_id TEXT NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    device_id TEXT NOT NULL REFERENCES devices (id) ON DELETE CASCADE,
    driver TEXT NOT NULL,
    active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
    device_status TEXT NOT NULL DEFAULT '{}',
    last_seen_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX fiscal_bridges_active_uidx ON fiscal_bridges (establishment_id) WHERE active = 1;
CREATE INDEX fiscal_bridges_device_id_idx ON fiscal_bridges (device_id);

CREATE TABLE fiscal_bridge_jobs (
    id TEXT PRIMARY KEY,
    establishment_id TEXT NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    fiscal_document_id TEXT REFERENCES fiscal_documents (id) ON DELETE CASCADE,
    kind TEXT NOT NULL CHECK (kind IN ('issue', 'void')),
    idempotency_key TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('queued', 'leased', 'succeeded', 'failed')),
    payload TEXT NOT NULL DEFAULT '{}',
    result TEXT,
    attempts INTEGER NOT NULL DEFAULT 0 CHECK (attempts >= 0),
    leased_device_id TEXT REFERENCES devices (id) ON DELETE SET NULL,
    lease_expires_at TEXT,
    next_attempt_at TEXT NOT NULL,
    completed_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX fiscal_bridge_jobs_establishment_key_uidx
    ON fiscal_bridge_jobs (establishment_id, kind, idempotency_key);
CREATE INDEX fiscal_bridge_jobs_establishment_status_idx
    ON fiscal_bridge_jobs (establishment_id, status, next_attempt_at);
CREATE INDEX fiscal_bridge_jobs_fiscal_document_id_idx ON fiscal_bridge_jobs (fiscal_document_id);
-- The lease sweep runs across establishments; releasing a device's jobs looks them up by device.
CREATE INDEX fiscal_bridge_jobs_lease_expires_idx ON fiscal_bridge_jobs (lease_expires_at) WHERE status = 'leased';
CREATE INDEX fiscal_bridge_jobs_leased_device_id_idx ON fiscal_bridge_jobs (leased_device_id)
    WHERE leased_device_id IS NOT NULL;

-- migrate:down

DROP TABLE fiscal_bridge_jobs;
DROP TABLE fiscal_bridges;
