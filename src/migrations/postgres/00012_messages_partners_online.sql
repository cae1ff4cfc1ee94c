-- migrate:up

-- The e-mail queue: one row per message, written with the change that asks for it.
CREATE TABLE message_log (
    id                  uuid NOT NULL PRIMARY KEY,
    establishment_id    uuid NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    booking_id          uuid REFERENCES bookings (id) ON DELETE SET NULL,
    customer_id         uuid REFERENCES customers (id) ON DELETE SET NULL,
    channel             text NOT NULL,
    template            text NOT NULL,
    locale              text NOT NULL,
    recipient_hash      text NOT NULL,
    recipient_enc       text,
    dedupe_key          text NOT NULL,
    status              text NOT NULL
        CHECK (status IN ('queued', 'sending', 'sent', 'failed', 'cancelled')),
    attempts            integer NOT NULL DEFAULT 0 CHECK (attempts >= 0),
    next_attempt_at     timestamptz,
    last_error          text,
    provider_message_id text,
    payload             jsonb NOT NULL DEFAULT '{}'::jsonb,
    sent_at             timestamptz,
    created_at          timestamptz NOT NULL,
    updated_at          timestamptz NOT NULL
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
    id               uuid NOT NULL PRIMARY KEY,
    establishment_id uuid NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    template         text NOT NULL,
    locale           text NOT NULL,
    subject          text NOT NULL,
    body_markdown    text NOT NULL,
    enabled          boolean NOT NULL DEFAULT true,
    version          integer NOT NULL DEFAULT 1 CHECK (version >= 1),
    created_at       timestamptz NOT NULL,
    updated_at       timestamptz NOT NULL
);

CREATE UNIQUE INDEX notification_templates_establishment_template_locale_uidx
    ON notification_templates (establishment_id, template, locale);

CREATE TABLE magic_link_tokens (
    id                 uuid NOT NULL PRIMARY KEY,
    establishment_id   uuid NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    booking_id         uuid NOT NULL REFERENCES bookings (id) ON DELETE CASCADE,
    token_hash         text NOT NULL,
    expires_at         timestamptz NOT NULL,
    revoked_at         timestamptz,
    last_used_at       timestamptz,
    created_by_user_id uuid REFERENCES users (id) ON DELETE SET NULL,
    created_at         timestamptz NOT NULL
);

CREATE UNIQUE INDEX magic_link_tokens_token_hash_uidx ON magic_link_tokens (token_hash);
CREATE INDEX magic_link_tokens_booking_id_idx ON magic_link_tokens (booking_id);
CREATE INDEX magic_link_tokens_establishment_id_idx ON magic_link_tokens (establishment_id);

CREATE TABLE admin_notifications (
    id               uuid NOT NULL PRIMARY KEY,
    establishment_id uuid NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    kind             text NOT NULL,
    severity         text NOT NULL DEFAULT 'info' CHECK (severity IN ('info', 'warning', 'error')),
    audience         text NOT NULL DEFAULT 'staff' CHECK (audience IN ('staff', 'owner', 'manager')),
    params           jsonb NOT NULL DEFAULT '{}'::jsonb,
    resource_type    text,
    resource_id      text,
    dedupe_key       text NOT NULL,
    read_at          timestamptz,
    read_by_user_id  uuid REFERENCES users (id) ON DELETE SET NULL,
    created_at       timestamptz NOT NULL
);

CREATE UNIQUE INDEX admin_notifications_establishment_dedupe_key_uidx
    ON admin_notifications (establishment_id, dedupe_key);
CREATE INDEX admin_notifications_establishment_id_idx ON admin_notifications (establishment_id, id);
CREATE INDEX admin_notifications_unread_idx ON admin_notifications (establishment_id, id)
    WHERE read_at IS NULL;

CREATE TABLE email_template_overrides (
    id                 uuid NOT NULL PRIMARY KEY,
    establishment_id   uuid NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    kind               text NOT NULL CHECK (kind IN (
        'booking_confirmed', 'booking_modified', 'booking_cancelled', 'booking_rejected',
        'booking_approval_pending', 'refund_issued', 'manage_link', 'balance_reminder',
        'day_before_reminder')),
    locale             text NOT NULL CHECK (locale IN ('it', 'en', 'de', 'fr')),
    subject            text NOT NULL CHECK (subject <> ''),
    opening            text NOT NULL,
    closing            text NOT NULL,
    signature          text NOT NULL,
    active             boolean NOT NULL DEFAULT true,
    version            integer NOT NULL DEFAULT 1 CHECK (version >= 1),
    updated_by_user_id uuid REFERENCES users (id) ON DELETE SET NULL,
    created_at         timestamptz NOT NULL,
    updated_at         timestamptz NOT NULL
);

CREATE UNIQUE INDEX email_template_overrides_establishment_kind_locale_uidx
    ON email_template_overrides (establishment_id, kind, locale);

CREATE TABLE import_jobs (
    id                 uuid NOT NULL PRIMARY KEY,
    establishment_id   uuid NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    kind               text NOT NULL CHECK (kind IN ('customers', 'season_passes')),
    status             text NOT NULL DEFAULT 'uploaded' CHECK (status IN (
        'uploaded', 'validated', 'applying', 'applied', 'failed', 'discarded')),
    filename           text NOT NULL DEFAULT '',
    size_bytes         bigint NOT NULL CHECK (size_bytes >= 0),
    sha256             text NOT NULL,
    content            text,
    options            jsonb NOT NULL DEFAULT '{}'::jsonb,
    report             jsonb,
    created_by_user_id uuid REFERENCES users (id) ON DELETE SET NULL,
    applied_at         timestamptz,
    version            integer NOT NULL DEFAULT 1 CHECK (version >= 1),
    created_at         timestamptz NOT NULL,
    updated_at         timestamptz NOT NULL,
    CHECK ((applied_at IS NOT NULL) = (status = 'applied'))
);

CREATE INDEX import_jobs_establishment_created_idx ON import_jobs (establishment_id, created_at);
-- A file is applied at most once per kind.
CREATE UNIQUE INDEX import_jobs_applied_uidx ON import_jobs (establishment_id, kind, sha256)
    WHERE status = 'applied';
-- The retention sweep looks only at jobs still holding their file.
CREATE INDEX import_jobs_content_created_idx ON import_jobs (created_at) WHERE content IS NOT NULL;

CREATE TABLE partners (
    id                 uuid NOT NULL PRIMARY KEY,
    establishment_id   uuid NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    name               text NOT NULL CHECK (length(name) > 0),
    kind               text NOT NULL
        CHECK (kind IN ('struttura_ricettiva', 'ente', 'azienda', 'associazione', 'altro')),
    accommodation_type text CHECK (accommodation_type IN (
        'hotel', 'bnb', 'affittacamere', 'campeggio', 'casa_vacanze', 'altro')),
    municipality       text NOT NULL DEFAULT '',
    address            text NOT NULL DEFAULT '',
    contact_name       text NOT NULL DEFAULT '',
    email              text,
    phone              text,
    vat_number         text NOT NULL DEFAULT '',
    tax_code           text NOT NULL DEFAULT '',
    notes              text NOT NULL DEFAULT '',
    active             boolean NOT NULL DEFAULT true,
    search_text        text NOT NULL DEFAULT '',
    version            bigint NOT NULL DEFAULT 1 CHECK (version >= 1),
    created_at         timestamptz NOT NULL,
    updated_at         timestamptz NOT NULL,
    CHECK (email IS NULL OR email = lower(email))
);

CREATE INDEX partners_establishment_id_idx ON partners (establishment_id);
CREATE INDEX partners_establishment_name_idx ON partners (establishment_id, name);

CREATE TABLE partner_payments (
    id                  uuid NOT NULL PRIMARY KEY,
    establishment_id    uuid NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    partner_id          uuid NOT NULL REFERENCES partners (id) ON DELETE RESTRICT,
    amount              bigint NOT NULL CHECK (amount > 0),
    received_on         date NOT NULL,
    method              text NOT NULL CHECK (method IN ('bank_transfer', 'cash', 'card', 'other')),
    reference           text NOT NULL DEFAULT '',
    note                text NOT NULL DEFAULT '',
    recorded_by_user_id uuid REFERENCES users (id) ON DELETE SET NULL,
    voided_at           timestamptz,
    void_reason         text,
    voided_by_user_id   uuid REFERENCES users (id) ON DELETE SET NULL,
    created_at          timestamptz NOT NULL,
    updated_at          timestamptz NOT NULL,
    -- A voided payment always says why; a valid one carries no reason.
    CHECK ((voided_at IS NULL) = (void_reason IS NULL))
);

CREATE INDEX partner_payments_establishment_partner_idx
    ON partner_payments (establishment_id, partner_id, received_on);

CREATE TABLE customer_categories (
    id                uuid NOT NULL PRIMARY KEY,
    establishment_id  uuid NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    code              text NOT NULL,
    name              text NOT NULL CHECK (length(name) > 0),
    description       text NOT NULL DEFAULT '',
    requirement       text NOT NULL DEFAULT '',
    register_category text NOT NULL DEFAULT 'other' CHECK (register_category IN (
        'residents', 'accommodation', 'protected', 'companies', 'associations', 'other')),
    active            boolean NOT NULL DEFAULT true,
    version           bigint NOT NULL DEFAULT 1 CHECK (version >= 1),
    created_at        timestamptz NOT NULL,
    updated_at        timestamptz NOT NULL
);

-- Codes are stored lower-case, so the plain text is the key.
CREATE UNIQUE INDEX customer_categories_establishment_code_uidx
    ON customer_categories (establishment_id, code);

CREATE TABLE customer_category_members (
    establishment_id uuid NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    customer_id      uuid NOT NULL REFERENCES customers (id) ON DELETE CASCADE,
    category_id      uuid NOT NULL REFERENCES customer_categories (id) ON DELETE CASCADE,
    created_at       timestamptz NOT NULL,
    PRIMARY KEY (customer_id, category_id)
);

CREATE INDEX customer_category_members_establishment_id_idx ON customer_category_members (establishment_id);
CREATE INDEX customer_category_members_category_id_idx ON customer_category_members (category_id);

CREATE TABLE terms_versions (
    id                 uuid NOT NULL PRIMARY KEY,
    establishment_id   uuid NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    version            text NOT NULL,
    texts              jsonb NOT NULL DEFAULT '{}'::jsonb,
    published_at       timestamptz NOT NULL,
    created_by_user_id uuid REFERENCES users (id) ON DELETE SET NULL,
    created_at         timestamptz NOT NULL
);

CREATE UNIQUE INDEX terms_versions_establishment_version_uidx ON terms_versions (establishment_id, version);
CREATE INDEX terms_versions_establishment_published_idx ON terms_versions (establishment_id, published_at);

CREATE TABLE online_settings (
    establishment_id         uuid NOT NULL PRIMARY KEY REFERENCES establishments (id) ON DELETE CASCADE,
    config                   jsonb NOT NULL DEFAULT '{}'::jsonb,
    email_config             jsonb NOT NULL DEFAULT '{}'::jsonb,
    current_terms_version_id uuid REFERENCES terms_versions (id) ON DELETE SET NULL,
    version                  integer NOT NULL DEFAULT 1 CHECK (version >= 1),
    created_at               timestamptz NOT NULL,
    updated_at               timestamptz NOT NULL
);

CREATE TABLE payment_provider_settings (
    id               uuid NOT NULL PRIMARY KEY,
    establishment_id uuid NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    provider         text NOT NULL,
    mode             text NOT NULL CHECK (mode IN ('test', 'live')),
    active           boolean NOT NULL DEFAULT false,
    -- Sealed by the key ring; empty means no credentials.
    credentials      text NOT NULL DEFAULT '',
    public_config    jsonb NOT NULL DEFAULT '{}'::jsonb,
    verified_at      timestamptz,
    version          integer NOT NULL DEFAULT 1 CHECK (version >= 1),
    created_at       timestamptz NOT NULL,
    updated_at       timestamptz NOT NULL
);

CREATE UNIQUE INDEX payment_provider_settings_key_uidx
    ON payment_provider_settings (establishment_id, provider, mode);
-- At most one provider serves the public booking site.
CREATE UNIQUE INDEX payment_provider_settings_active_uidx
    ON payment_provider_settings (establishment_id) WHERE active;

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
