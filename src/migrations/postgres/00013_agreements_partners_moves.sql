-- migrate:up

-- New columns are nullable or default to their zero value, so rows written before stay valid.
ALTER TABLE agreements ADD COLUMN target text
  CHECK (target IS NULL OR target IN ('partner', 'customer_category', 'individual_customers'));
ALTER TABLE agreements ADD COLUMN partner_id uuid REFERENCES partners (id) ON DELETE RESTRICT;
ALTER TABLE agreements ADD COLUMN customer_category_id uuid REFERENCES customer_categories (id) ON DELETE RESTRICT;
ALTER TABLE agreements ADD COLUMN pack_prices jsonb;
ALTER TABLE agreements ADD COLUMN scope jsonb;
ALTER TABLE agreements ADD COLUMN season_ids jsonb;
ALTER TABLE agreements ADD COLUMN quota jsonb;
ALTER TABLE agreements ADD COLUMN requirement text NOT NULL DEFAULT '';
ALTER TABLE agreements ADD COLUMN channels jsonb;
ALTER TABLE agreements ADD COLUMN register_category text
  CHECK (register_category IS NULL OR register_category IN
    ('residents', 'accommodation', 'protected', 'companies', 'associations', 'other'));
CREATE INDEX agreements_partner_id_idx ON agreements (partner_id) WHERE partner_id IS NOT NULL;
CREATE INDEX agreements_customer_category_id_idx ON agreements (customer_category_id)
  WHERE customer_category_id IS NOT NULL;

ALTER TABLE extras ADD COLUMN show_on_map boolean NOT NULL DEFAULT false;
ALTER TABLE extras ADD COLUMN map_label text NOT NULL DEFAULT '';

-- The negation of "bookable online", so rows written without it stay bookable online.
ALTER TABLE spots ADD COLUMN online_excluded boolean NOT NULL DEFAULT false;

-- A booking line holds at most one spot per half day.
CREATE UNIQUE INDEX spot_allocations_line_date_slot_uidx ON spot_allocations (booking_line_id, date, slot)
  WHERE booking_line_id IS NOT NULL;

ALTER TABLE bookings ADD COLUMN partner_id uuid REFERENCES partners (id) ON DELETE RESTRICT;
ALTER TABLE bookings ADD COLUMN group_name text NOT NULL DEFAULT '';
ALTER TABLE bookings ADD COLUMN group_origin text NOT NULL DEFAULT '';
ALTER TABLE bookings ADD COLUMN party_adults bigint CHECK (party_adults IS NULL OR party_adults >= 0);
ALTER TABLE bookings ADD COLUMN party_children bigint CHECK (party_children IS NULL OR party_children >= 0);
ALTER TABLE bookings ADD COLUMN guest_names jsonb;
ALTER TABLE bookings ADD COLUMN partner_share_type text
  CHECK (partner_share_type IS NULL OR partner_share_type IN ('full', 'percent', 'amount'));
ALTER TABLE bookings ADD COLUMN partner_share_value bigint
  CHECK (partner_share_value IS NULL OR partner_share_value >= 0);
ALTER TABLE bookings ADD COLUMN partner_amount bigint NOT NULL DEFAULT 0 CHECK (partner_amount >= 0);
ALTER TABLE bookings ADD COLUMN partner_stay_from date;
ALTER TABLE bookings ADD COLUMN partner_stay_to date;
CREATE INDEX bookings_establishment_partner_idx ON bookings (establishment_id, partner_id)
  WHERE partner_id IS NOT NULL;
CREATE INDEX bookings_establishment_agreement_idx ON bookings (establishment_id, agreement_id)
  WHERE agreement_id IS NOT NULL;

CREATE TABLE agreement_versions (
  id uuid PRIMARY KEY,
  establishment_id uuid NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
  agreement_id uuid NOT NULL REFERENCES agreements (id) ON DELETE CASCADE,
  version bigint NOT NULL CHECK (version >= 1),
  snapshot jsonb NOT NULL,
  changed_by_user_id uuid REFERENCES users (id) ON DELETE SET NULL,
  changed_at timestamptz NOT NULL
);
CREATE INDEX agreement_versions_establishment_id_idx ON agreement_versions (establishment_id);
CREATE UNIQUE INDEX agreement_versions_agreement_version_uidx ON agreement_versions (agreement_id, version);

-- Raised only by guarded updates; the checks are the second guard on the cap.
CREATE TABLE agreement_quota_usage (
  establishment_id uuid NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
  agreement_id uuid NOT NULL REFERENCES agreements (id) ON DELETE CASCADE,
  date date NOT NULL,
  slot text NOT NULL CHECK (slot IN ('AM', 'PM')),
  reserved bigint NOT NULL DEFAULT 0 CHECK (reserved >= 0),
  used bigint NOT NULL DEFAULT 0 CHECK (used >= 0),
  max_units bigint CHECK (max_units IS NULL OR max_units >= 0),
  release_on date NOT NULL,
  updated_at timestamptz NOT NULL,
  PRIMARY KEY (agreement_id, date, slot),
  CHECK (max_units IS NULL OR used <= max_units)
);
CREATE INDEX agreement_quota_usage_establishment_date_idx ON agreement_quota_usage (establishment_id, date);

CREATE TABLE agreement_quota_allocations (
  id uuid PRIMARY KEY,
  establishment_id uuid NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
  agreement_id uuid NOT NULL REFERENCES agreements (id) ON DELETE CASCADE,
  booking_id uuid NOT NULL REFERENCES bookings (id) ON DELETE CASCADE,
  booking_line_id uuid NOT NULL REFERENCES booking_lines (id) ON DELETE CASCADE,
  date date NOT NULL,
  slot text NOT NULL CHECK (slot IN ('AM', 'PM')),
  quantity bigint NOT NULL DEFAULT 1 CHECK (quantity >= 1),
  created_at timestamptz NOT NULL
);
CREATE INDEX agreement_quota_allocations_establishment_date_idx
  ON agreement_quota_allocations (establishment_id, date);
CREATE INDEX agreement_quota_allocations_booking_id_idx ON agreement_quota_allocations (booking_id);
CREATE UNIQUE INDEX agreement_quota_allocations_line_date_slot_uidx
  ON agreement_quota_allocations (booking_line_id, date, slot);
-- Serves the cascade when an agreement is deleted.
CREATE INDEX agreement_quota_allocations_agreement_id_idx ON agreement_quota_allocations (agreement_id);

CREATE TABLE move_undo_log (
  id uuid PRIMARY KEY,
  establishment_id uuid NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
  user_id uuid REFERENCES users (id) ON DELETE CASCADE,
  kind text NOT NULL CHECK (kind IN ('move', 'swap', 'group')),
  payload jsonb NOT NULL,
  booking_ids jsonb NOT NULL DEFAULT '[]',
  created_at timestamptz NOT NULL,
  expires_at timestamptz NOT NULL,
  undone_at timestamptz,
  CHECK (expires_at > created_at)
);
CREATE INDEX move_undo_log_establishment_user_idx ON move_undo_log (establishment_id, user_id, created_at);

CREATE TABLE requirement_verifications (
  id uuid PRIMARY KEY,
  establishment_id uuid NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
  subject text NOT NULL CHECK (subject IN ('booking', 'customer')),
  booking_id uuid REFERENCES bookings (id) ON DELETE CASCADE,
  customer_id uuid REFERENCES customers (id) ON DELETE CASCADE,
  agreement_id uuid REFERENCES agreements (id) ON DELETE SET NULL,
  customer_category_id uuid REFERENCES customer_categories (id) ON DELETE SET NULL,
  requirement text NOT NULL DEFAULT '',
  note text NOT NULL DEFAULT '',
  verified_by_user_id uuid REFERENCES users (id) ON DELETE SET NULL,
  verified_at timestamptz NOT NULL,
  CHECK ((subject = 'booking') = (booking_id IS NOT NULL)),
  CHECK (subject <> 'customer' OR customer_id IS NOT NULL)
);
CREATE INDEX requirement_verifications_establishment_id_idx ON requirement_verifications (establishment_id);
CREATE INDEX requirement_verifications_booking_id_idx ON requirement_verifications (booking_id);
CREATE INDEX requirement_verifications_customer_id_idx ON requirement_verifications (customer_id);

-- migrate:down

DROP TABLE requirement_verifications;
DROP TABLE move_undo_log;
DROP TABLE agreement_quota_allocations;
DROP TABLE agreement_quota_usage;
DROP TABLE agreement_versions;

DROP INDEX bookings_establishment_agreement_idx;
DROP INDEX bookings_establishment_partner_idx;
ALTER TABLE bookings DROP COLUMN partner_stay_to;
ALTER TABLE bookings DROP COLUMN partner_stay_from;
ALTER TABLE bookings DROP COLUMN partner_amount;
ALTER TABLE bookings DROP COLUMN partner_share_value;
ALTER TABLE bookings DROP COLUMN partner_share_type;
ALTER TABLE bookings DROP COLUMN guest_names;
ALTER TABLE bookings DROP COLUMN party_children;
ALTER TABLE bookings DROP COLUMN party_adults;
ALTER TABLE bookings DROP COLUMN group_origin;
ALTER TABLE bookings DROP COLUMN group_name;
ALTER TABLE bookings DROP COLUMN partner_id;

DROP INDEX spot_allocations_line_date_slot_uidx;

ALTER TABLE spots DROP COLUMN online_excluded;

ALTER TABLE extras DROP COLUMN map_label;
ALTER TABLE extras DROP COLUMN show_on_map;

DROP INDEX agreements_customer_category_id_idx;
DROP INDEX agreements_partner_id_idx;
ALTER TABLE agreements DROP COLUMN register_category;
ALTER TABLE agreements DROP COLUMN channels;
ALTER TABLE agreements DROP COLUMN requirement;
ALTER TABLE agreements DROP COLUMN quota;
ALTER TABLE agreements DROP COLUMN season_ids;
ALTER TABLE agreements DROP COLUMN scope;
ALTER TABLE agreements DROP COLUMN pack_prices;
ALTER TABLE agreements DROP COLUMN customer_category_id;
ALTER TABLE agreements DROP COLUMN partner_id;
ALTER TABLE agreements DROP COLUMN target;
