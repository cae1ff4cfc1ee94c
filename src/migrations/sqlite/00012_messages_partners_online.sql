-- migrate:up

-- The e-mail queue: one row per message, written with the change that asks for it.
CREATE TABLE message_log (
    id                  TEXT NOT NULL PRIMARY KEY,
    establishment_id    TEXT NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    booking_id          TEXT REFERENCES bookings (id) ON DELETE SET NULL,
    customer_id         TEXT REFERENCES customers (id) ON DELETE SET NULL,
    channel             TEXT NOT NULL,
    template            TEXT NOT NULL,
    locale              TEXT NOT NULL,
    recipient_hash      TEXT NOT NULL,
    recipient_enc       TEXT,
    dedupe_key          TEXT NOT NULL,
    status              TEXT NOT NULL
        CHECK (status IN ('queued', 'sending', 'sent', 'failed', 'cancelled')),
    attempts            INTEGER NOT NULL DEFAULT 0 CHECK (attempts >= 0),
    next_attempt_at     TEXT,
    last_error          TEXT,
    provider_message_id TEXT,
    payload             TEXT NOT NULL DEFAULT '{}',
    sent_at             TEXT,
    created_at          TEXT NOT NULL,
    updated_at          TEXT NOT NULL
);

CREATE UNIQUE INDEX message_log_establishment_dedupe_key_uidx ON message_log (establishment_id, dedupe_key);
CREATE INDEX message_log_establishment_id_idx ON message_log (establishment_id, id);
CREATE INDEX message_log_booking_id_idx ON message_log (booking_id, id);
CREATE INDEX message_log_customer_id_idx ON message_log (customer_id);
-- The delivery job's two ways of finding work: due retries, and sends left hanging.
CREATE INDEX message_log_due_idx ON message_log (next_attempt_at, id)
    WHERE status IN ('queued', 'failed');
CREATE INDEX message_log_sending_idx ON message_log (updated_at) WHERE status = 'sending';

-- Read only: rows are put here by other means than the program.
CREATE TABLE notification_templates (
    id               TEXT NOT NULL PRIMARY KEY,
    establishment_id TEXT NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    template         TEXT NOT NULL,
    locale           TEXT NOT NULL,
    subject          TEXT NOT NULL,
    body_markdown    TEXT NOT NULL,
    enabled          INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
    version          INTEGER NOT NULL DEFAULT 1 CHECK (version >= 1),
    created_at       TEXT NOT NULL,
    updated_at       TEXT NOT NULL
);

CREATE UNIQUE INDEX notification_templates_establishment_template_locale_uidx
    ON notification_templates (establishment_id, template, locale);

CREATE TABLE magic_link_tokens (
    id                 TEXT NOT NULL PRIMARY KEY,
    establishment_id   TEXT NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    booking_id         TEXT NOT NULL REFERENCES bookings (id) ON DELETE CASCADE,
    token_hash         TEXT NOT NULL,
    expires_at         TEXT NOT NULL,
    revoked_at         TEXT,
    last_used_at       TEXT,
    created_by_user_id TEXT REFERENCES users (id) ON DELETE SET NULL,
    created_at         TEXT NOT NULL
);

CREATE UNIQUE INDEX magic_link_tokens_token_hash_uidx ON magic_link_tokens (token_hash);
CREATE INDEX magic_link_tokens_booking_id_idx ON magic_link_tokens (booking_id);
CREATE INDEX magic_link_tokens_establishment_id_idx ON magic_link_tokens (establishment_id);

CREATE TABLE admin_notifications (
    id               TEXT NOT NULL PRIMARY KEY,
    establishment_id TEXT NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    kind             TEXT NOT NULL,
    severity         TEXT NOT NULL DEFAULT 'info' CHECK (severity IN ('info', 'warning', 'error')),
    audience         TEXT NOT NULL DEFAULT 'staff' CHECK (audience IN ('staff', 'owner', 'manager')),
    params           TEXT NOT NULL DEFAULT '{}',
    resource_type    TEXT,
    resource_id      TEXT,
    dedupe_key       TEXT NOT NULL,
    read_at          TEXT,
    read_by_user_id  TEXT REFERENCES users (id) ON DELETE SET NULL,
    created_at       TEXT NOT NULL
);

CREATE UNIQUE INDEX admin_notifications_establishment_dedupe_key_uidx
    ON admin_notifications (establishment_id, dedupe_key);
CREATE INDEX admin_notifications_establishment_id_idx ON admin_notifications (establishment_id, id);
CREATE INDEX admin_notifications_unread_idx ON admin_notifications (establishment_id, id)
    WHERE read_at IS NULL;

CREATE TABLE email_template_overrides (
    id                 TEXT NOT NULL PRIMARY KEY,
    establishment_id   TEXT NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    kind               TEXT NOT NULL CHECK (kind IN (
        'booking_confirmed', 'booking_modified', 'booking_cancelled', 'booking_rejected',
        'booking_approval_pending', 'refund_issued', 'manage_link', 'balance_reminder',
        'day_before_reminder')),
    locale             TEXT NOT NULL CHECK (locale IN ('it', 'en', 'de', 'fr')),
    subject            TEXT NOT NULL CHECK (subject <> ''),
    opening            TEXT NOT NULL,
    closing            TEXT NOT NULL,
    signature          TEXT NOT NULL,
    active             INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
    version            INTEGER NOT NULL DEFAULT 1 CHECK (version >= 1),
    updated_by_user_id TEXT REFERENCES users (id) ON DELETE SET NULL,
    created_at         TEXT NOT NULL,
    updated_at         TEXT NOT NULL
);

CREATE UNIQUE INDEX email_template_overrides_establishment_kind_locale_uidx
    ON email_template_overrides (establishment_id, kind, locale);

CREATE TABLE import_jobs (
    id                 TEXT NOT NULL PRIMARY KEY,
    establishment_id   TEXT NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    kind               TEXT NOT NULL CHECK (kind IN ('customers', 'season_passes')),
    status             TEXT NOT NULL DEFAULT 'uploaded' CHECK (status IN (
        'uploaded', 'validated', 'applying', 'applied', 'failed', 'discarded')),
    filename           TEXT NOT NULL DEFAULT '',
    size_bytes         INTEGER NOT NULL CHECK (size_bytes >= 0),
    sha256             TEXT NOT NULL,
    content            TEXT,
    options            TEXT NOT NULL DEFAULT '{}',
    report             TEXT,
    created_by_user_id TEXT REFERENCES users (id) ON DELETE SET NULL,
    applied_at         TEXT,
    version            INTEGER NOT NULL DEFAULT 1 CHECK (version >= 1),
    created_at         TEXT NOT NULL,
    updated_at         TEXT NOT NULL,
    CHECK ((applied_at IS NOT NULL) = (status = 'applied'))
);

CREATE INDEX import_jobs_establishment_created_idx ON import_jobs (establishment_id, created_at);
-- A file is applied at most once per kind.
CREATE UNIQUE INDEX import_jobs_applied_uidx ON import_jobs (establishment_id, kind, sha256)
    WHERE status = 'applied';
-- The retention sweep looks only at jobs still holding their file.
CREATE INDEX import_jobs_content_created_idx ON import_jobs (created_at) WHERE content IS NOT NULL;

CREATE TABLE partners (
    id                 TEXT NOT NULL PRIMARY KEY,
    establishment_id   TEXT NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    name               TEXT NOT NULL CHECK (length(name) > 0),
    kind               TEXT NOT NULL
        CHECK (kind IN ('struttura_ricettiva', 'ente', 'azienda', 'associazione', 'altro')),
    accommodation_type TEXT CHECK (accommodation_type IN (
        'hotel', 'bnb', 'affittacamere', 'campeggio', 'casa_vacanze', 'altro')),
    municipality       TEXT NOT NULL DEFAULT '',
    address            TEXT NOT NULL DEFAULT '',
    contact_name       TEXT NOT NULL DEFAULT '',
    email              TEXT,
    phone              TEXT,
    vat_number         TEXT NOT NULL DEFAULT '',
    tax_code           TEXT NOT NULL DEFAULT '',
    notes              TEXT NOT NULL DEFAULT '',
    active             INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
    search_text        TEXT NOT NULL DEFAULT '',
    version            INTEGER NOT NULL DEFAULT 1 CHECK (version >= 1),
    created_at         TEXT NOT NULL,
    updated_at         TEXT NOT NULL,
    CHECK (email IS NULL OR email = lower(email))
);

CREATE INDEX partners_establishment_id_idx ON partners (establishment_id);
CREATE INDEX partners_establishment_name_idx ON partners (establishment_id, name);

CREATE TABLE partner_payments (
    id                  TEXT NOT NULL PRIMARY KEY,
    establishment_id    TEXT NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    partner_id          TEXT NOT NULL REFERENCES partners (id) ON DELETE RESTRICT,
    amount              INTEGER NOT NULL CHECK (amount > 0),
    received_on         TEXT NOT NULL,
    method              TEXT NOT NULL CHECK (method IN ('bank_transfer', 'cash', 'card', 'other')),
    reference           TEXT NOT NULL DEFAULT '',
    note                TEXT NOT NULL DEFAULT '',
    recorded_by_user_id TEXT REFERENCES users (id) ON DELETE SET NULL,
    voided_at           TEXT,
    void_reason         TEXT,
    voided_by_user_id   TEXT REFERENCES users (id) ON DELETE SET NULL,
    created_at          TEXT NOT NULL,
    updated_at          TEXT NOT NULL,
    -- A voided payment always says why; a valid one carries no reason.
    CHECK ((voided_at IS NULL) = (void_reason IS NULL))
);

CREATE INDEX partner_payments_establishment_partner_idx
    ON partner_payments (establishment_id, partner_id, received_on);

CREATE TABLE customer_categories (
    id                TEXT NOT NULL PRIMARY KEY,
    establishment_id  TEXT NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    code              TEXT NOT NULL,
    name              TEXT NOT NULL CHECK (length(name) > 0),
    description       TEXT NOT NULL DEFAULT '',
    requirement       TEXT NOT NULL DEFAULT '',
    register_category TEXT NOT NULL DEFAULT 'other' CHECK (register_category IN (
        'residents', 'accommodation', 'protected', 'companies', 'associations', 'other')),
    active            INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
    version           INTEGER NOT NULL DEFAULT 1 CHECK (version >= 1),
    created_at        TEXT NOT NULL,
    updated_at        TEXT NOT NULL
);

-- Codes are stored lower-case, so the plain text is the key.
CREATE UNIQUE INDEX customer_categories_establishment_code_uidx
    ON customer_categories (establishment_id, code);

CREATE TABLE customer_category_members (
    establishment_id TEXT NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    customer_id      TEXT NOT NULL REFERENCES customers (id) ON DELETE CASCADE,
    category_id      TEXT NOT NULL REFERENCES customer_categories (id) ON DELETE CASCADE,
    created_at       TEXT NOT NULL,
    PRIMARY KEY (customer_id, category_id)
);

CREATE INDEX customer_category_members_establishment_id_idx ON customer_category_members (establishment_id);
CREATE INDEX customer_category_members_category_id_idx ON customer_category_members (category_id);

CREATE TABLE terms_versions (
    id                 TEXT NOT NULL PRIMARY KEY,
    establishment_id   TEXT NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    version            TEXT NOT NULL,
    texts              TEXT NOT NULL DEFAULT '{}',
    published_at       TEXT NOT NULL,
    created_by_user_id TEXT REFERENCES users (id) ON DELETE SET NULL,
    created_at         TEXT NOT NULL
);

CREATE UNIQUE INDEX terms_versions_establishment_version_uidx ON terms_versions (establishment_id, version);
CREATE INDEX terms_versions_establishment_published_idx ON terms_versions (establishment_id, published_at);

CREATE TABLE online_settings (
    establishment_id         TEXT NOT NULL PRIMARY KEY REFERENCES establishments (id) ON DELETE CASCADE,
    config                   TEXT NOT NULL DEFAULT '{}',
    email_config             TEXT NOT NULL DEFAULT '{}',
    current_terms_version_id TEXT REFERENCES terms_versions (id) ON DELETE SET NULL,
    version                  INTEGER NOT NULL DEFAULT 1 CHECK (version >= 1),
    created_at               TEXT NOT NULL,
    updated_at               TEXT NOT NULL
);

CREATE TABLE payment_provider_settings (
    id               TEXT NOT NULL PRIMARY KEY,
    establishment_id TEXT NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    provider         TEXT NOT NULL,
    mode             TEXT NOT NULL CHECK (mode IN ('test', 'live')),
    active           INTEGER NOT NULL DEFAULT 0 CHECK (active IN (0, 1)),
    -- Sealed by the key ring; empty means no credentials.
    credentials      TEXT NOT NULL DEFAULT '',
    public_config    TEXT NOT NULL DEFAULT '{}',
    verified_at      TEXT,
    version          INTEGER NOT NULL DEFAULT 1 CHECK (version >= 1),
    created_at       TEXT NOT NULL,
    updated_at       TEXT NOT NULL
);

CREATE UNIQUE INDEX payment_provider_settings_key_uidx
    ON payment_provider_settings (establishment_id, provider, mode);
-- At most one provider serves the public booking site.
CREATE UNIQUE INDEX payment_provider_settings_active_uidx
    ON payment_provider_settings (establishment_id) WHERE active = 1;

-- migrate:down

DROP TABLE payment_provider_settings;
DROP TABLE online_settings;
DROP TABLE terms_versions;
DROP TABLE customer_category_members;
DROP TABLE customer_categories;
DROP TABLE partner_payments;
DROP TABLE partners;
DROP TABLE import_jobs;
DROP TABLE email_template_overrides;
DROP TABLE admin_notifications;
DROP TABLE magic_link_tokens;
DROP TABLE notification_templates;
DROP TABLE message_log;
