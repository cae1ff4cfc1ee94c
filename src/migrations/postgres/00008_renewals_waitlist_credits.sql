-- migrate:up

CREATE TABLE renewal_campaigns (
    id uuid PRIMARY KEY,
    establishment_id uuid NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    name text NOT NULL,
    status text NOT NULL DEFAULT 'open' CHECK (status IN ('open', 'closed')),
    source_season_id uuid NOT NULL REFERENCES seasons (id) ON DELETE NO ACTION,
    target_season_id uuid NOT NULL REFERENCES seasons (id) ON DELETE NO ACTION,
    deadline_at timestamptz NOT NULL,
    notes text NOT NULL DEFAULT '',
    created_by_user_id uuid REFERENCES users (id) ON DELETE SET NULL,
    closed_at timestamptz,
    version integer NOT NULL DEFAULT 1,
    created_at timestamptz NOT NULL,
    updated_at timestamptz NOT NULL,
    CONSTRAINT renewal_campaigns_seasons_check CHECK (source_season_id <> target_season_id),
    CONSTRAINT renewal_campaigns_closed_check CHECK ((status = 'closed') = (closed_at IS NOT NULL))
);
CREATE UNIQUE INDEX renewal_campaigns_seasons_uidx
    ON renewal_campaigns (establishment_id, source_season_id, target_season_id);
CREATE INDEX renewal_campaigns_establishment_created_idx ON renewal_campaigns (establishment_id, created_at);
CREATE INDEX renewal_campaigns_target_season_id_idx ON renewal_campaigns (target_season_id);

CREATE TABLE renewal_proposals (
    id uuid PRIMARY KEY,
    establishment_id uuid NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    campaign_id uuid NOT NULL REFERENCES renewal_campaigns (id) ON DELETE CASCADE,
    source_booking_id uuid NOT NULL REFERENCES bookings (id) ON DELETE NO ACTION,
    booking_id uuid NOT NULL REFERENCES bookings (id) ON DELETE NO ACTION,
    customer_id uuid NOT NULL REFERENCES customers (id) ON DELETE NO ACTION,
    spot_id uuid NOT NULL REFERENCES spots (id) ON DELETE NO ACTION,
    pack_id uuid NOT NULL REFERENCES packs (id) ON DELETE NO ACTION,
    status text NOT NULL DEFAULT 'proposed'
        CHECK (status IN ('proposed', 'accepted', 'declined', 'expired', 'converted')),
    previous_amount bigint NOT NULL DEFAULT 0 CHECK (previous_amount >= 0),
    total_amount bigint NOT NULL DEFAULT 0 CHECK (total_amount >= 0),
    deposit_due bigint NOT NULL DEFAULT 0 CHECK (deposit_due >= 0),
    deadline_at timestamptz NOT NULL,
    send_count integer NOT NULL DEFAULT 0 CHECK (send_count >= 0),
    last_sent_at timestamptz,
    responded_at timestamptz,
    response_channel text CHECK (response_channel IN ('online', 'desk', 'system')),
    decline_reason text NOT NULL DEFAULT '',
    version integer NOT NULL DEFAULT 1,
    created_at timestamptz NOT NULL,
    updated_at timestamptz NOT NULL,
    CONSTRAINT renewal_proposals_responded_check CHECK ((status = 'proposed') = (responded_at IS NULL)),
    CONSTRAINT renewal_proposals_channel_check CHECK ((responded_at IS NULL) = (response_channel IS NULL))
);
CREATE UNIQUE INDEX renewal_proposals_campaign_source_uidx ON renewal_proposals (campaign_id, source_booking_id);
CREATE UNIQUE INDEX renewal_proposals_booking_uidx ON renewal_proposals (booking_id);
-- One open proposal per pass across every campaign, even when two campaigns propose it at once.
CREATE UNIQUE INDEX renewal_proposals_open_source_uidx ON renewal_proposals (source_booking_id)
    WHERE status IN ('proposed', 'accepted');
CREATE INDEX renewal_proposals_establishment_status_idx ON renewal_proposals (establishment_id, status);
CREATE INDEX renewal_proposals_campaign_status_idx ON renewal_proposals (campaign_id, status);
CREATE INDEX renewal_proposals_deadline_idx ON renewal_proposals (deadline_at) WHERE status = 'proposed';
CREATE INDEX renewal_proposals_customer_idx ON renewal_proposals (customer_id);
CREATE INDEX renewal_proposals_source_booking_id_idx ON renewal_proposals (source_booking_id);

CREATE TABLE season_rollovers (
    id uuid PRIMARY KEY,
    establishment_id uuid NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    source_season_id uuid NOT NULL REFERENCES seasons (id) ON DELETE CASCADE,
    target_season_id uuid NOT NULL REFERENCES seasons (id) ON DELETE CASCADE,
    target_year integer NOT NULL,
    options jsonb NOT NULL DEFAULT '{}',
    result jsonb NOT NULL DEFAULT '{}',
    created_by_user_id uuid REFERENCES users (id) ON DELETE SET NULL,
    created_at timestamptz NOT NULL,
    CONSTRAINT season_rollovers_seasons_check CHECK (source_season_id <> target_season_id)
);
CREATE UNIQUE INDEX season_rollovers_source_year_uidx ON season_rollovers (establishment_id, source_season_id, target_year);
CREATE UNIQUE INDEX season_rollovers_target_uidx ON season_rollovers (target_season_id);
CREATE INDEX season_rollovers_source_season_id_idx ON season_rollovers (source_season_id);

CREATE TABLE waitlist_settings (
    establishment_id uuid PRIMARY KEY REFERENCES establishments (id) ON DELETE CASCADE,
    enabled boolean NOT NULL DEFAULT true,
    public_join boolean NOT NULL DEFAULT false,
    auto_offer boolean NOT NULL DEFAULT true,
    offer_hold_minutes integer NOT NULL DEFAULT 120 CHECK (offer_hold_minutes BETWEEN 5 AND 10080),
    version integer NOT NULL DEFAULT 1,
    created_at timestamptz NOT NULL,
    updated_at timestamptz NOT NULL
);

-- A converted entry keeps its status when its booking is deleted, so the reference may be cleared.
CREATE TABLE waitlist_entries (
    id uuid PRIMARY KEY,
    establishment_id uuid NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    customer_id uuid NOT NULL REFERENCES customers (id) ON DELETE CASCADE,
    channel text NOT NULL DEFAULT 'desk' CHECK (channel IN ('desk', 'online', 'api')),
    starts_on date NOT NULL,
    ends_on date NOT NULL,
    slots text NOT NULL CHECK (slots IN ('AM', 'PM', 'FULL')),
    pack_id uuid NOT NULL REFERENCES packs (id) ON DELETE NO ACTION,
    zone_id uuid REFERENCES zones (id) ON DELETE SET NULL,
    spot_id uuid REFERENCES spots (id) ON DELETE SET NULL,
    quantity integer NOT NULL DEFAULT 1 CHECK (quantity BETWEEN 1 AND 20),
    priority integer NOT NULL DEFAULT 0,
    status text NOT NULL DEFAULT 'waiting' CHECK (status IN ('waiting', 'offered', 'converted', 'expired', 'removed')),
    note text NOT NULL DEFAULT '',
    locale text NOT NULL DEFAULT 'it',
    access_token_hash text,
    converted_booking_id uuid REFERENCES bookings (id) ON DELETE SET NULL,
    removed_at timestamptz,
    version integer NOT NULL DEFAULT 1,
    created_at timestamptz NOT NULL,
    updated_at timestamptz NOT NULL,
    CONSTRAINT waitlist_entries_dates_check CHECK (ends_on >= starts_on),
    CONSTRAINT waitlist_entries_converted_check CHECK (status = 'converted' OR converted_booking_id IS NULL),
    CONSTRAINT waitlist_entries_removed_check CHECK ((status = 'removed') = (removed_at IS NOT NULL))
);
CREATE UNIQUE INDEX waitlist_entries_token_uidx ON waitlist_entries (access_token_hash)
    WHERE access_token_hash IS NOT NULL;
CREATE INDEX waitlist_entries_queue_idx ON waitlist_entries (establishment_id, status, priority, created_at);
CREATE INDEX waitlist_entries_establishment_dates_idx ON waitlist_entries (establishment_id, starts_on, ends_on);
CREATE INDEX waitlist_entries_customer_idx ON waitlist_entries (customer_id);
CREATE INDEX waitlist_entries_open_idx ON waitlist_entries (establishment_id) WHERE status IN ('waiting', 'offered');
CREATE INDEX waitlist_entries_converted_booking_id_idx ON waitlist_entries (converted_booking_id)
    WHERE converted_booking_id IS NOT NULL;

-- An accepted offer keeps its status when its booking is deleted, so the reference may be cleared.
CREATE TABLE waitlist_offers (
    id uuid PRIMARY KEY,
    establishment_id uuid NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    entry_id uuid NOT NULL REFERENCES waitlist_entries (id) ON DELETE CASCADE,
    status text NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'accepted', 'declined', 'expired', 'revoked')),
    hold_id uuid NOT NULL REFERENCES holds (id) ON DELETE CASCADE,
    spot_id uuid REFERENCES spots (id) ON DELETE SET NULL,
    booking_id uuid REFERENCES bookings (id) ON DELETE SET NULL,
    cause text NOT NULL CHECK (cause IN ('cancellation', 'release', 'expiry', 'manual')),
    expires_at timestamptz NOT NULL,
    responded_at timestamptz,
    created_at timestamptz NOT NULL,
    updated_at timestamptz NOT NULL,
    CONSTRAINT waitlist_offers_booking_check CHECK (status = 'accepted' OR booking_id IS NULL),
    CONSTRAINT waitlist_offers_responded_check CHECK ((status = 'pending') = (responded_at IS NULL))
);
CREATE UNIQUE INDEX waitlist_offers_pending_entry_uidx ON waitlist_offers (entry_id) WHERE status = 'pending';
CREATE UNIQUE INDEX waitlist_offers_hold_uidx ON waitlist_offers (hold_id);
CREATE INDEX waitlist_offers_establishment_id_idx ON waitlist_offers (establishment_id);
CREATE INDEX waitlist_offers_pending_expires_idx ON waitlist_offers (expires_at) WHERE status = 'pending';
CREATE INDEX waitlist_offers_entry_id_idx ON waitlist_offers (entry_id);
CREATE INDEX waitlist_offers_booking_id_idx ON waitlist_offers (booking_id) WHERE booking_id IS NOT NULL;

ALTER TABLE customer_credits DROP CONSTRAINT customer_credits_source_check;
ALTER TABLE customer_credits ADD CONSTRAINT customer_credits_source_check CHECK (source IN ('cancellation',
    'season_release', 'weather', 'manual', 'redemption', 'goodwill', 'expiry', 'adjustment'));
ALTER TABLE customer_credits ADD CONSTRAINT customer_credits_sign_check CHECK (
    (source IN ('redemption', 'expiry') AND amount < 0)
    OR (source = 'goodwill' AND amount > 0)
    OR source IN ('cancellation', 'season_release', 'weather', 'manual', 'adjustment'));
ALTER TABLE customer_credits ADD COLUMN reference_credit_id uuid REFERENCES customer_credits (id) ON DELETE NO ACTION;
ALTER TABLE customer_credits ADD CONSTRAINT customer_credits_expiry_ref_check
    CHECK ((source = 'expiry') = (reference_credit_id IS NOT NULL));
-- A grant is written off at most once.
CREATE UNIQUE INDEX customer_credits_expiry_ref_uidx ON customer_credits (reference_credit_id) WHERE source = 'expiry';
CREATE INDEX customer_credits_expires_idx ON customer_credits (establishment_id, expires_on)
    WHERE expires_on IS NOT NULL;

CREATE TABLE customer_credit_balances (
    establishment_id uuid NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    customer_id uuid NOT NULL REFERENCES customers (id) ON DELETE CASCADE,
    balance bigint NOT NULL DEFAULT 0 CHECK (balance >= 0),
    updated_at timestamptz NOT NULL,
    PRIMARY KEY (establishment_id, customer_id)
);
CREATE UNIQUE INDEX customer_credit_balances_customer_uidx ON customer_credit_balances (customer_id);

-- Older ledgers could go below zero; bring each back to zero so that its balance row passes the check.
INSERT INTO customer_credits (id, establishment_id, customer_id, amount, source, note, created_at)
    SELECT gen_random_uuid(), establishment_id, customer_id, -SUM(amount), 'adjustment',
        'Rettifica automatica (migrazione 00008): saldo negativo riportato a zero', MAX(created_at)
    FROM customer_credits
    GROUP BY establishment_id, customer_id
    HAVING SUM(amount) < 0;

INSERT INTO customer_credit_balances (establishment_id, customer_id, balance, updated_at)
    SELECT establishment_id, customer_id, SUM(amount), MAX(created_at)
    FROM customer_credits
    GROUP BY establishment_id, customer_id;

-- migrate:down

DROP TABLE customer_credit_balances;
DELETE FROM customer_credits WHERE source IN ('goodwill', 'expiry', 'adjustment');
DROP INDEX customer_credits_expires_idx;
DROP INDEX customer_credits_expiry_ref_uidx;
ALTER TABLE customer_credits DROP CONSTRAINT customer_credits_expiry_ref_check;
ALTER TABLE customer_credits DROP COLUMN reference_credit_id;
ALTER TABLE customer_credits DROP CONSTRAINT customer_credits_sign_check;
ALTER TABLE customer_credits DROP CONSTRAINT customer_credits_source_check;
ALTER TABLE customer_credits ADD CONSTRAINT customer_credits_source_check
    CHECK (source IN ('cancellation', 'season_release', 'weather', 'manual', 'redemption'));
DROP TABLE waitlist_offers;
DROP TABLE waitlist_entries;
DROP TABLE waitlist_settings;
DROP TABLE season_rollovers;
DROP TABLE renewal_proposals;
DROP TABLE renewal_campaigns;
