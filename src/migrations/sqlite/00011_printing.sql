-- migrate:up

CREATE TABLE printers (
    id TEXT PRIMARY KEY,
    establishment_id TEXT NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    driver TEXT NOT NULL DEFAULT 'network' CHECK (driver IN ('network')),
    host TEXT NOT NULL,
    port INTEGER NOT NULL DEFAULT 9100 CHECK (port BETWEEN 1 AND 65535),
    paper_width_mm INTEGER NOT NULL DEFAULT 80 CHECK (paper_width_mm IN (58, 80)),
    chars_per_line INTEGER NOT NULL DEFAULT 48 CHECK (chars_per_line BETWEEN 24 AND 64),
    codepage TEXT NOT NULL DEFAULT 'cp858' CHECK (codepage IN ('cp858', 'cp437', 'cp850', 'cp852', 'cp1252')),
    codepage_table INTEGER CHECK (codepage_table BETWEEN 0 AND 255),
    cut_mode TEXT NOT NULL DEFAULT 'partial' CHECK (cut_mode IN ('full', 'partial', 'none')),
    feed_lines INTEGER NOT NULL DEFAULT 3 CHECK (feed_lines BETWEEN 0 AND 10),
    print_logo INTEGER NOT NULL DEFAULT 0 CHECK (print_logo IN (0, 1)),
    logo_raster BLOB,
    logo_source_sha256 TEXT,
    drawer_pin INTEGER CHECK (drawer_pin IN (2, 5)),
    active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
    status TEXT NOT NULL DEFAULT 'unknown' CHECK (status IN ('unknown', 'reachable', 'unreachable')),
    last_checked_at TEXT,
    last_success_at TEXT,
    last_error TEXT,
    version INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX printers_establishment_name_uidx ON printers (establishment_id, name);

-- A plain unique key would let any number of default rules (null register) through, hence two partial ones.
CREATE TABLE printer_routes (
    id TEXT PRIMARY KEY,
    establishment_id TEXT NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    document_kind TEXT NOT NULL CHECK (document_kind IN ('daily_ticket', 'cash_z', 'payment_receipt', 'test_page')),
    register_id TEXT REFERENCES cash_registers (id) ON DELETE CASCADE,
    printer_id TEXT NOT NULL REFERENCES printers (id) ON DELETE CASCADE,
    copies INTEGER NOT NULL DEFAULT 1 CHECK (copies BETWEEN 1 AND 3),
    kick_drawer INTEGER NOT NULL DEFAULT 0 CHECK (kick_drawer IN (0, 1)),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX printer_routes_default_uidx ON printer_routes (establishment_id, document_kind)
    WHERE register_id IS NULL;
CREATE UNIQUE INDEX printer_routes_register_uidx ON printer_routes (establishment_id, document_kind, register_id)
    WHERE register_id IS NOT NULL;
CREATE INDEX printer_routes_printer_idx ON printer_routes (printer_id);
CREATE INDEX printer_routes_register_id_idx ON printer_routes (register_id) WHERE register_id IS NOT NULL;

CREATE TABLE print_jobs (
    id TEXT PRIMARY KEY,
    establishment_id TEXT NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    printer_id TEXT REFERENCES printers (id) ON DELETE SET NULL,
    document_kind TEXT NOT NULL CHECK (document_kind IN ('daily_ticket', 'cash_z', 'payment_receipt', 'test_page')),
    document_id TEXT,
    register_id TEXT REFERENCES cash_registers (id) ON DELETE SET NULL,
    copies INTEGER NOT NULL DEFAULT 1 CHECK (copies BETWEEN 1 AND 3),
    status TEXT NOT NULL DEFAULT 'queued' CHECK (status IN ('queued', 'printing', 'printed', 'failed', 'cancelled')),
    idempotency_key TEXT NOT NULL,
    payload BLOB,
    attempts INTEGER NOT NULL DEFAULT 0 CHECK (attempts >= 0),
    max_attempts INTEGER NOT NULL DEFAULT 5 CHECK (max_attempts >= 1),
    next_attempt_at TEXT,
    locked_until TEXT,
    last_error TEXT,
    created_by_user_id TEXT REFERENCES users (id) ON DELETE SET NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    printed_at TEXT,
    CONSTRAINT print_jobs_printed_check CHECK ((status = 'printed') = (printed_at IS NOT NULL)),
    CONSTRAINT print_jobs_document_check CHECK (document_kind = 'test_page' OR document_id IS NOT NULL)
);
CREATE UNIQUE INDEX print_jobs_idempotency_uidx ON print_jobs (establishment_id, idempotency_key);
CREATE INDEX print_jobs_establishment_created_idx ON print_jobs (establishment_id, created_at);
CREATE INDEX print_jobs_due_idx ON print_jobs (next_attempt_at) WHERE status IN ('queued', 'printing');
CREATE INDEX print_jobs_printer_idx ON print_jobs (printer_id);
CREATE INDEX print_jobs_register_id_idx ON print_jobs (register_id) WHERE register_id IS NOT NULL;

-- migrate:down

DROP TABLE print_jobs;
DROP TABLE printer_routes;
DROP TABLE printers;
