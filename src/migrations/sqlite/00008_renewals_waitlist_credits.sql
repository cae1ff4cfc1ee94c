-- migrate:up

CREATE TABLE renewal_campaigns (
    id TEXT PRIMARY KEY,
    establishment_id TEXT NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'open' CHECK (status IN ('open', 'closed')),
    source_season_id TEXT NOT NULL REFERENCES seasons (id) ON DELETE NO ACTION,
    target_season_id TEXT NOT NULL REFERENCES seasons (id) ON DELETE NO ACTION,
    deadline_at TEXT NOT NULL,
    notes TEXT NOT NULL DEFAULT '',
    created_by_user_id TEXT REFERENCES users (id) ON DELETE SET NULL,
    closed_at TEXT,
    version INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    CONSTRAINT renewal_campaigns_seasons_check CHECK (source_season_id <> target_season_id),
    CONSTRAINT renewal_campaigns_closed_check CHECK ((status = 'closed') = (closed_at IS NOT NULL))
);
CREATE UNIQUE INDEX renewal_campaigns_seasons_uidx
    ON renewal_campaigns (establishment_id, source_season_id, target_season_id);
CREATE INDEX renewal_campaigns_establishment_created_idx ON renewal_campaigns (establishment_id, created_at);
CREATE INDEX renewal_campaigns_target_season_id_idx ON renewal_campaigns (target_season_id);

CREATE TABLE renewal_proposals (
    id TEXT PRIMARY KEY,
    establishment_id TEXT NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    campaign_id TEXT NOT NULL REFERENCES renewal_campaigns (id) ON DELETE CASCADE,
    source_booking_id TEXT NOT NULL REFERENCES bookings (id) ON DELETE NO ACTION,
    booking_id TEXT NOT NULL REFERENCES bookings (id) ON DELETE NO ACTION,
    customer_id TEXT NOT NULL REFERENCES customers (id) ON DELETE NO ACTION,
    spot_id TEXT NOT NULL REFERENCES spots (id) ON DELETE NO ACTION,
    pack_id TEXT NOT NULL REFERENCES packs (id) ON DELETE NO ACTION,
    status TEXT NOT NULL DEFAULT 'proposed'
        CHECK (status IN ('proposed', 'accepted', 'declined', 'expired', 'converted')),
    previous_amount INTEGER NOT NULL DEFAULT 0 CHECK (previous_amount >= 0),
    total_amount INTEGER NOT NULL DEFAULT 0 CHECK (total_amount >= 0),
    deposit_due INTEGER NOT NULL DEFAULT 0 CHECK (deposit_due >= 0),
    deadline_at TEXT NOT NULL,
    send_count INTEGER NOT NULL DEFAULT 0 CHECK (send_count >= 0),
    last_sent_at TEXT,
    responded_at TEXT,
    response_channel TEXT CHECK (response_channel IN ('online', 'desk', 'system')),
    decline_reason TEXT NOT NULL DEFAULT '',
    version INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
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
    id TEXT PRIMARY KEY,
    establishment_id TEXT NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    source_season_id TEXT NOT NULL REFERENCES seasons (id) ON DELETE CASCADE,
    target_season_id TEXT NOT NULL REFERENCES seasons (id) ON DELETE CASCADE,
    target_year INTEGER NOT NULL,
    options TEXT NOT NULL DEFAULT '{}',
    result TEXT NOT NULL DEFAULT '{}',
    created_by_user_id TEXT REFERENCES users (id) ON DELETE SET NULL,
    created_at TEXT NOT NULL,
    CONSTRAINT season_rollovers_seasons_check CHECK (source_season_id <> target_season_id)
);
CREATE UNIQUE INDEX season_rollovers_source_year_uidx ON season_rollovers (establishment_id, source_season_id, target_year);
CREATE UNIQUE INDEX season_rollovers_target_uidx ON season_rollovers (target_season_id);
CREATE INDEX season_rollovers_source_season_id_idx ON season_rollovers (source_season_id);

CREATE TABLE waitlist_settings (
    establishment_id TEXT PRIMARY KEY REFERENCES establishments (id) ON DELETE CASCADE,
    enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
    public_join INTEGER NOT NULL DEFAULT 0 CHECK (public_join IN (0, 1)),
    auto_offer INTEGER NOT NULL DEFAULT 1 CHECK (auto_offer IN (0, 1)),
    offer_hold_minutes INTEGER NOT NULL DEFAULT 120 CHECK (offer_hold_minutes BETWEEN 5 AND 10080),
    version INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

-- A converted entry keeps its status when its booking is deleted, so the reference may be cleared.
CREATE TABLE waitlist_entries (
    id TEXT PRIMARY KEY,
    establishment_id TEXT NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    customer_id TEXT NOT NULL REFERENCES customers (id) ON DELETE CASCADE,
    channel TEXT NOT NULL DEFAULT 'desk' CHECK (channel IN ('desk', 'online', 'api')),
    starts_on TEXT NOT NULL,
    ends_on TEXT NOT NULL,
    slots TEXT NOT NULL CHECK (slots IN ('AM', 'PM', 'FULL')),
    pack_id TEXT NOT NULL REFERENCES packs (id) ON DELETE NO ACTION,
    zone_id TEXT REFERENCES zones (id) ON DELETE SET NULL,
    spot_id TEXT REFERENCES spots (id) ON DELETE SET NULL,
    quantity INTEGER NOT NULL DEFAULT 1 CHECK (quantity BETWEEN 1 AND 20),
    priority INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'waiting' CHECK (status IN ('waiting', 'offered', 'converted', 'expired', 'removed')),
    note TEXT NOT NULL DEFAULT '',
    locale TEXT NOT NULL DEFAULT 'it',
    access_token_hash TEXT,
    converted_booking_id TEXT REFERENCES bookings (id) ON DELETE SET NULL,
    removed_at TEXT,
    version INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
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
    id TEXT PRIMARY KEY,
    establishment_id TEXT NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    entry_id TEXT NOT NULL REFERENCES waitlist_entries (id) ON DELETE CASCADE,
    status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'accepted', 'declined', 'expired', 'revoked')),
    hold_id TEXT NOT NULL REFERENCES holds (id) ON DELETE CASCADE,
    spot_id TEXT REFERENCES spots (id) ON DELETE SET NULL,
    booking_id TEXT REFERENCES bookings (id) ON DELETE SET NULL,
    cause TEXT NOT NULL CHECK (cause IN ('cancellation', 'release', 'expiry', 'manual')),
    expires_at TEXT NOT NULL,
    responded_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    CONSTRAINT waitlist_offers_booking_check CHECK (status = 'accepted' OR booking_id IS NULL),
    CONSTRAINT waitlist_offers_responded_check CHECK ((status = 'pending') = (responded_at IS NULL))
);
CREATE UNIQUE INDEX waitlist_offers_pending_entry_uidx ON waitlist_offers (entry_id) WHERE status = 'pending';
CREATE UNIQUE INDEX waitlist_offers_hold_uidx ON waitlist_offers (hold_id);
CREATE INDEX waitlist_offers_establishment_id_idx ON waitlist_offers (establishment_id);
CREATE INDEX waitlist_offers_pending_expires_idx ON waitlist_offers (expires_at) WHERE status = 'pending';
CREATE INDEX waitlist_offers_entry_id_idx ON waitlist_offers (entry_id);
CREATE INDEX waitlist_offers_booking_id_idx ON waitlist_offers (booking_id) WHERE booking_id IS NOT NULL;

-- SQLite cannot change a check, so the ledger is rebuilt with the eight sources and the expiry reference.
CREATE TABLE customer_credits_new (
    id TEXT PRIMARY KEY,
    establishment_id TEXT NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    customer_id TEXT NOT NULL REFERENCES customers (id) ON DELETE CASCADE,
    amount INTEGER NOT NULL CHECK (amount <> 0),
    source TEXT NOT NULL CONSTRAINT customer_credits_source_check CHECK (source IN ('cancellation', 'season_release',
        'weather', 'manual', 'redemption', 'goodwill', 'expiry', 'adjustment')),
    booking_id TEXT REFERENCES bookings (id) ON DELETE SET NULL,
    season_release_id TEXT REFERENCES season_releases (id) ON DELETE SET NULL,
    payment_id TEXT REFERENCES payments (id) ON DELETE SET NULL,
    note TEXT NOT NULL DEFAULT '',
    expires_on TEXT,
    created_by_user_id TEXT REFERENCES users (id) ON DELETE SET NULL,
    created_at TEXT NOT NULL,
    reference_credit_id TEXT REFERENCES customer_credits (id) ON DELETE NO ACTION,
    CONSTRAINT customer_credits_sign_check CHECK (
        (source IN ('redemption', 'expiry') AND amount < 0)
        OR (source = 'goodwill' AND amount > 0)
        OR source IN ('cancellation', 'season_release', 'weather', 'manual', 'adjustment')),
    CONSTRAINT customer_credits_expiry_ref_check CHECK ((source = 'expiry') = (reference_credit_id IS NOT NULL))
);
INSERT INTO customer_credits_new (id, establishment_id, customer_id, amount, source, booking_id, season_release_id,
        payment_id, note, expires_on, created_by_user_id, created_at)
    SELECT id, establishment_id, customer_id, amount, source, booking_id, season_release_id,
        payment_id, note, expires_on, created_by_user_id, created_at
    FROM customer_credits;
DROP TABLE customer_credits;
ALTER TABLE customer_credits_new RENAME TO customer_credits;
CREATE INDEX customer_credits_establishment_customer_idx ON customer_credits (establishment_id, customer_id);
CREATE INDEX customer_credits_booking_id_idx ON customer_credits (booking_id) WHERE booking_id IS NOT NULL;
-- A grant is written off at most once.
CREATE UNIQUE INDEX customer_credits_expiry_ref_uidx ON customer_credits (reference_credit_id) WHERE source = 'expiry';
CREATE INDEX customer_credits_expires_idx ON customer_credits (establishment_id, expires_on)
    WHERE expires_on IS NOT NULL;

CREATE TABLE customer_credit_balances (
    establishment_id TEXT NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    customer_id TEXT NOT NULL REFERENCES customers (id) ON DELETE CASCADE,
    balance INTEGER NOT NULL DEFAULT 0 CHECK (balance >= 0),
    updated_at TEXT NOT NULL,
    PRIMARY KEY (establishment_id, customer_id)
);
CREATE UNIQUE INDEX customer_credit_balances_customer_uidx ON customer_credit_balances (customer_id);

-- Older ledgers could go below zero; bring each back to zero so that its balance row passes the check.
INSERT INTO customer_credits (id, establishment_id, customer_id, amount, source, note, created_at)
    SELECT lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-' || hex(randomblob(2)) || '-'
            || hex(randomblob(2)) || '-' || hex(randomblob(6))),
        establishment_id, customer_id, -SUM(amount), 'adjustment',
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
CREATE TABLE customer_credits_old (
    id TEXT PRIMARY KEY,
    establishment_id TEXT NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    customer_id TEXT NOT NULL REFERENCES customers (id) ON DELETE CASCADE,
    amount INTEGER NOT NULL CHECK (amount <> 0),
    source TEXT NOT NULL CHECK (source IN ('cancellation', 'season_release', 'weather', 'manual', 'redemption')),
    booking_id TEXT REFERENCES bookings (id) ON DELETE SET NULL,
    season_release_id TEXT REFERENCES season_releases (id) ON DELETE SET NULL,
    payment_id TEXT REFERENCES payments (id) ON DELETE SET NULL,
    note TEXT NOT NULL DEFAULT '',
    expires_on TEXT,
    created_by_user_id TEXT REFERENCES users (id) ON DELETE SET NULL,
    created_at TEXT NOT NULL
);
INSERT INTO customer_credits_old
    SELECT id, establishment_id, customer_id, amount, source, booking_id, season_release_id,
        payment_id, note, expires_on, created_by_user_id, created_at
    FROM customer_credits;
DROP TABLE customer_credits;
ALTER TABLE customer_credits_old RENAME TO customer_credits;
CREATE INDEX customer_credits_establishment_customer_idx ON customer_credits (establishment_id, customer_id);
CREATE INDEX customer_credits_booking_id_idx ON customer_credits (booking_id) WHERE booking_id IS NOT NULL;
DROP TABLE waitlist_offers;
DROP TABLE waitlist_entries;
DROP TABLE waitlist_settings;
DROP TABLE season_rollovers;
DROP TABLE renewal_proposals;
DROP TABLE renewal_campaigns;
