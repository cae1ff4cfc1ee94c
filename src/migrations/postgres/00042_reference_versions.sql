-- migrate:up

-- Every committed change to the rows a write reads to decide (the establishment, its seasons and
-- rate periods, catalog, price rules, policies, zones and pools) gives the establishment a fresh
-- random version token, so a process that keeps those rows in memory needs to read only the token
-- to know they are still the stored ones. A rolled-back change takes its token with it, and a
-- token is never handed out twice. An update that changes nothing (a row locked by a no-op
-- update) keeps the token.
CREATE TABLE reference_versions (
  establishment_id uuid PRIMARY KEY,
  version text NOT NULL
);

-- The trigger's argument names the column that holds the establishment: establishment_id, or id
-- on the establishment's own row.
CREATE FUNCTION reference_version_bump() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
  est uuid;
BEGIN
  IF TG_OP = 'DELETE' THEN
    est := (to_jsonb(OLD) ->> TG_ARGV[0])::uuid;
  ELSE
    est := (to_jsonb(NEW) ->> TG_ARGV[0])::uuid;
  END IF;
  INSERT INTO reference_versions (establishment_id, version)
    VALUES (est, md5(random()::text || clock_timestamp()::text || est::text))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
  RETURN NULL;
END;
$$;

CREATE TRIGGER establishments_reference_write AFTER INSERT OR DELETE ON establishments
  FOR EACH ROW EXECUTE FUNCTION reference_version_bump('id');
CREATE TRIGGER establishments_reference_update AFTER UPDATE ON establishments
  FOR EACH ROW WHEN (OLD.* IS DISTINCT FROM NEW.*) EXECUTE FUNCTION reference_version_bump('id');

CREATE TRIGGER seasons_reference_write AFTER INSERT OR DELETE ON seasons
  FOR EACH ROW EXECUTE FUNCTION reference_version_bump('establishment_id');
CREATE TRIGGER seasons_reference_update AFTER UPDATE ON seasons
  FOR EACH ROW WHEN (OLD.* IS DISTINCT FROM NEW.*) EXECUTE FUNCTION reference_version_bump('establishment_id');

CREATE TRIGGER rate_periods_reference_write AFTER INSERT OR DELETE ON rate_periods
  FOR EACH ROW EXECUTE FUNCTION reference_version_bump('establishment_id');
CREATE TRIGGER rate_periods_reference_update AFTER UPDATE ON rate_periods
  FOR EACH ROW WHEN (OLD.* IS DISTINCT FROM NEW.*) EXECUTE FUNCTION reference_version_bump('establishment_id');

CREATE TRIGGER closure_days_reference_write AFTER INSERT OR DELETE ON closure_days
  FOR EACH ROW EXECUTE FUNCTION reference_version_bump('establishment_id');
CREATE TRIGGER closure_days_reference_update AFTER UPDATE ON closure_days
  FOR EACH ROW WHEN (OLD.* IS DISTINCT FROM NEW.*) EXECUTE FUNCTION reference_version_bump('establishment_id');

CREATE TRIGGER packs_reference_write AFTER INSERT OR DELETE ON packs
  FOR EACH ROW EXECUTE FUNCTION reference_version_bump('establishment_id');
CREATE TRIGGER packs_reference_update AFTER UPDATE ON packs
  FOR EACH ROW WHEN (OLD.* IS DISTINCT FROM NEW.*) EXECUTE FUNCTION reference_version_bump('establishment_id');

CREATE TRIGGER extras_reference_write AFTER INSERT OR DELETE ON extras
  FOR EACH ROW EXECUTE FUNCTION reference_version_bump('establishment_id');
CREATE TRIGGER extras_reference_update AFTER UPDATE ON extras
  FOR EACH ROW WHEN (OLD.* IS DISTINCT FROM NEW.*) EXECUTE FUNCTION reference_version_bump('establishment_id');

CREATE TRIGGER zones_reference_write AFTER INSERT OR DELETE ON zones
  FOR EACH ROW EXECUTE FUNCTION reference_version_bump('establishment_id');
CREATE TRIGGER zones_reference_update AFTER UPDATE ON zones
  FOR EACH ROW WHEN (OLD.* IS DISTINCT FROM NEW.*) EXECUTE FUNCTION reference_version_bump('establishment_id');

CREATE TRIGGER pools_reference_write AFTER INSERT OR DELETE ON pools
  FOR EACH ROW EXECUTE FUNCTION reference_version_bump('establishment_id');
CREATE TRIGGER pools_reference_update AFTER UPDATE ON pools
  FOR EACH ROW WHEN (OLD.* IS DISTINCT FROM NEW.*) EXECUTE FUNCTION reference_version_bump('establishment_id');

CREATE TRIGGER price_rules_reference_write AFTER INSERT OR DELETE ON price_rules
  FOR EACH ROW EXECUTE FUNCTION reference_version_bump('establishment_id');
CREATE TRIGGER price_rules_reference_update AFTER UPDATE ON price_rules
  FOR EACH ROW WHEN (OLD.* IS DISTINCT FROM NEW.*) EXECUTE FUNCTION reference_version_bump('establishment_id');

CREATE TRIGGER fixed_duration_prices_reference_write AFTER INSERT OR DELETE ON fixed_duration_prices
  FOR EACH ROW EXECUTE FUNCTION reference_version_bump('establishment_id');
CREATE TRIGGER fixed_duration_prices_reference_update AFTER UPDATE ON fixed_duration_prices
  FOR EACH ROW WHEN (OLD.* IS DISTINCT FROM NEW.*) EXECUTE FUNCTION reference_version_bump('establishment_id');

CREATE TRIGGER booking_policies_reference_write AFTER INSERT OR DELETE ON booking_policies
  FOR EACH ROW EXECUTE FUNCTION reference_version_bump('establishment_id');
CREATE TRIGGER booking_policies_reference_update AFTER UPDATE ON booking_policies
  FOR EACH ROW WHEN (OLD.* IS DISTINCT FROM NEW.*) EXECUTE FUNCTION reference_version_bump('establishment_id');

-- migrate:down

DROP TRIGGER establishments_reference_write ON establishments;
DROP TRIGGER establishments_reference_update ON establishments;
DROP TRIGGER seasons_reference_write ON seasons;
DROP TRIGGER seasons_reference_update ON seasons;
DROP TRIGGER rate_periods_reference_write ON rate_periods;
DROP TRIGGER rate_periods_reference_update ON rate_periods;
DROP TRIGGER closure_days_reference_write ON closure_days;
DROP TRIGGER closure_days_reference_update ON closure_days;
DROP TRIGGER packs_reference_write ON packs;
DROP TRIGGER packs_reference_update ON packs;
DROP TRIGGER extras_reference_write ON extras;
DROP TRIGGER extras_reference_update ON extras;
DROP TRIGGER zones_reference_write ON zones;
DROP TRIGGER zones_reference_update ON zones;
DROP TRIGGER pools_reference_write ON pools;
DROP TRIGGER pools_reference_update ON pools;
DROP TRIGGER price_rules_reference_write ON price_rules;
DROP TRIGGER price_rules_reference_update ON price_rules;
DROP TRIGGER fixed_duration_prices_reference_write ON fixed_duration_prices;
DROP TRIGGER fixed_duration_prices_reference_update ON fixed_duration_prices;
DROP TRIGGER booking_policies_reference_write ON booking_policies;
DROP TRIGGER booking_policies_reference_update ON booking_policies;
DROP FUNCTION reference_version_bump();
DROP TABLE reference_versions;
