-- migrate:up

-- Keyset pages newest first within one establishment.
CREATE INDEX payments_establishment_id_idx ON payments (establishment_id, id);
CREATE INDEX cash_sessions_establishment_id_idx ON cash_sessions (establishment_id, id);

-- The lookups below also give their rows in the order asked, so the engine never prefers the
-- establishment's whole range to them.
CREATE INDEX season_releases_booking_date_idx ON season_releases (booking_id, date, slot);
DROP INDEX season_releases_resold_booking_line_id_idx;
CREATE INDEX season_releases_resold_date_idx ON season_releases (resold_booking_line_id, date, slot)
    WHERE resold_booking_line_id IS NOT NULL;
DROP INDEX payment_intents_refund_of_intent_id_idx;
CREATE INDEX payment_intents_refund_created_idx ON payment_intents (refund_of_intent_id, created_at)
    WHERE refund_of_intent_id IS NOT NULL;
DROP INDEX payment_intents_provider_external_ref_idx;
CREATE INDEX payment_intents_provider_ref_created_idx ON payment_intents (provider, external_ref, created_at)
    WHERE external_ref IS NOT NULL;

-- A pass view reads the lines of many bookings at once, and a campaign the renewals of many passes.
CREATE INDEX bookings_establishment_renewal_of_idx ON bookings (establishment_id, renewal_of_booking_id)
    WHERE renewal_of_booking_id IS NOT NULL;

-- The renewal job reads open proposals closest to their deadline first.
CREATE INDEX renewal_proposals_open_deadline_idx ON renewal_proposals (deadline_at, id)
    WHERE status IN ('proposed', 'accepted');

-- migrate:down

DROP INDEX renewal_proposals_open_deadline_idx;
DROP INDEX bookings_establishment_renewal_of_idx;
DROP INDEX payment_intents_provider_ref_created_idx;
CREATE INDEX payment_intents_provider_external_ref_idx ON payment_intents (provider, external_ref)
    WHERE external_ref IS NOT NULL;
DROP INDEX payment_intents_refund_created_idx;
CREATE INDEX payment_intents_refund_of_intent_id_idx ON payment_intents (refund_of_intent_id)
    WHERE refund_of_intent_id IS NOT NULL;
DROP INDEX season_releases_resold_date_idx;
CREATE INDEX season_releases_resold_booking_line_id_idx ON season_releases (resold_booking_line_id)
    WHERE resold_booking_line_id IS NOT NULL;
DROP INDEX season_releases_booking_date_idx;
DROP INDEX cash_sessions_establishment_id_idx;
DROP INDEX payments_establishment_id_idx;
