-- migrate:up

CREATE TABLE fiscal_bridges (
    id uuid PRIMARY KEY,
    establishment_id uuid NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    device_id uuid NOT NULL REFERENCES devices (id) ON DELETE CASCADE,
    driver text NOT NULL,
    active boolean NOT NULL DEFAULT true,
    device_status jsonb NOT NULL DEFAULT '{}',
    last_seen_at timestamptz,
    created_at timestamptz NOT NULL,
    updated_at timestamptz NOT NULL
);
CREATE UNIQUE INDEX fiscal_bridges_active_uidx ON fiscal_bridges (establishment_id) WHERE active;
CREATE INDEX fiscal_bridges_device_id_idx ON fiscal_bridges (device_id);

CREATE TABLE fiscal_bridge_jobs (
    id uuid PRIMARY KEY,
    establishment_id uuid NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    fiscal_document_id uuid REFERENCES fiscal_documents (id) ON DELETE CASCADE,
    kind text NOT NULL CHECK (kind IN ('issue', 'void')),
    idempotency_key text NOT NULL,
    status text NOT NULL CHECK (status IN ('queued', 'leased', 'succeeded', 'failed')),
    payload jsonb NOT NULL DEFAULT '{}',
    result jsonb,
    attempts integer NOT NULL DEFAULT 0 CHECK (attempts >= 0),
    leased_device_id uuid REFERENCES devices (id) ON DELETE SET NULL,
    lease_expires_at timestamptz,
    next_attempt_at timestamptz NOT NULL,
    completed_at timestamptz,
    created_at timestamptz NOT NULL,
    updated_at timestamptz NOT NULL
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
