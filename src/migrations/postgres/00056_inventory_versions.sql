-- migrate:up

-- Every committed change to the rows the inventory's large reads use (the day board, availability,
-- planning, the lifeguard list, the public site's availability) gives the establishment a fresh
-- random version token, so a process that keeps those answers needs to read only the token, and
-- the first hold to lapse, to know an answer still is what a fresh read would give. Tokens are
-- never handed out twice, and a rolled-back change takes its token with it.
--
-- The token is set when the change commits (deferred triggers), once per establishment and
-- transaction, so the row's lock is held only while the commit completes and is never waited for
-- while other rows are held: writes of one establishment queue on it only to commit.
CREATE TABLE inventory_versions (
  establishment_id uuid PRIMARY KEY,
  version text NOT NULL
);

INSERT INTO inventory_versions (establishment_id, version)
  SELECT id, md5(random()::text || clock_timestamp()::text || id::text) FROM establishments;

-- The first hold to lapse of an establishment is a seek: only hold rows carry an expiry.
CREATE INDEX spot_allocations_establishment_expires_idx ON spot_allocations (establishment_id, expires_at)
  WHERE expires_at IS NOT NULL;
CREATE INDEX pool_allocations_establishment_expires_idx ON pool_allocations (establishment_id, expires_at)
  WHERE expires_at IS NOT NULL;

-- The trigger's argument names the column that holds the establishment: establishment_id, or id
-- on the establishment's own row.
CREATE FUNCTION inventory_version_bump() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
  est text;
  done text := coalesce(current_setting('velmora.inventory_versions_set', true), '');
BEGIN
  IF TG_OP = 'DELETE' THEN
    est := to_jsonb(OLD) ->> TG_ARGV[0];
  ELSE
    est := to_jsonb(NEW) ->> TG_ARGV[0];
  END IF;
  IF est IS NULL OR position(est IN done) > 0 THEN
    RETURN NULL;
  END IF;
  PERFORM set_config('velmora.inventory_versions_set', done || est || ' ', true);
  INSERT INTO inventory_versions (establishment_id, version)
    VALUES (est::uuid, md5(random()::text || clock_timestamp()::text || est))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
  RETURN NULL;
END;
$$;

CREATE CONSTRAINT TRIGGER establishments_inventory_write AFTER INSERT OR DELETE ON establishments DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW EXECUTE FUNCTION inventory_version_bump('id');
CREATE CONSTRAINT TRIGGER establishments_inventory_update AFTER UPDATE ON establishments DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW WHEN (OLD.* IS DISTINCT FROM NEW.*) EXECUTE FUNCTION inventory_version_bump('id');

CREATE CONSTRAINT TRIGGER seasons_inventory_write AFTER INSERT OR DELETE ON seasons DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW EXECUTE FUNCTION inventory_version_bump('establishment_id');
CREATE CONSTRAINT TRIGGER seasons_inventory_update AFTER UPDATE ON seasons DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW WHEN (OLD.* IS DISTINCT FROM NEW.*) EXECUTE FUNCTION inventory_version_bump('establishment_id');

CREATE CONSTRAINT TRIGGER closure_days_inventory_write AFTER INSERT OR DELETE ON closure_days DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW EXECUTE FUNCTION inventory_version_bump('establishment_id');
CREATE CONSTRAINT TRIGGER closure_days_inventory_update AFTER UPDATE ON closure_days DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW WHEN (OLD.* IS DISTINCT FROM NEW.*) EXECUTE FUNCTION inventory_version_bump('establishment_id');

CREATE CONSTRAINT TRIGGER zones_inventory_write AFTER INSERT OR DELETE ON zones DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW EXECUTE FUNCTION inventory_version_bump('establishment_id');
CREATE CONSTRAINT TRIGGER zones_inventory_update AFTER UPDATE ON zones DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW WHEN (OLD.* IS DISTINCT FROM NEW.*) EXECUTE FUNCTION inventory_version_bump('establishment_id');

CREATE CONSTRAINT TRIGGER pools_inventory_write AFTER INSERT OR DELETE ON pools DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW EXECUTE FUNCTION inventory_version_bump('establishment_id');
CREATE CONSTRAINT TRIGGER pools_inventory_update AFTER UPDATE ON pools DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW WHEN (OLD.* IS DISTINCT FROM NEW.*) EXECUTE FUNCTION inventory_version_bump('establishment_id');

CREATE CONSTRAINT TRIGGER packs_inventory_write AFTER INSERT OR DELETE ON packs DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW EXECUTE FUNCTION inventory_version_bump('establishment_id');
CREATE CONSTRAINT TRIGGER packs_inventory_update AFTER UPDATE ON packs DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW WHEN (OLD.* IS DISTINCT FROM NEW.*) EXECUTE FUNCTION inventory_version_bump('establishment_id');

CREATE CONSTRAINT TRIGGER extras_inventory_write AFTER INSERT OR DELETE ON extras DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW EXECUTE FUNCTION inventory_version_bump('establishment_id');
CREATE CONSTRAINT TRIGGER extras_inventory_update AFTER UPDATE ON extras DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW WHEN (OLD.* IS DISTINCT FROM NEW.*) EXECUTE FUNCTION inventory_version_bump('establishment_id');

CREATE CONSTRAINT TRIGGER components_inventory_write AFTER INSERT OR DELETE ON components DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW EXECUTE FUNCTION inventory_version_bump('establishment_id');
CREATE CONSTRAINT TRIGGER components_inventory_update AFTER UPDATE ON components DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW WHEN (OLD.* IS DISTINCT FROM NEW.*) EXECUTE FUNCTION inventory_version_bump('establishment_id');

CREATE CONSTRAINT TRIGGER agreements_inventory_write AFTER INSERT OR DELETE ON agreements DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW EXECUTE FUNCTION inventory_version_bump('establishment_id');
CREATE CONSTRAINT TRIGGER agreements_inventory_update AFTER UPDATE ON agreements DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW WHEN (OLD.* IS DISTINCT FROM NEW.*) EXECUTE FUNCTION inventory_version_bump('establishment_id');

CREATE CONSTRAINT TRIGGER partners_inventory_write AFTER INSERT OR DELETE ON partners DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW EXECUTE FUNCTION inventory_version_bump('establishment_id');
CREATE CONSTRAINT TRIGGER partners_inventory_update AFTER UPDATE ON partners DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW WHEN (OLD.* IS DISTINCT FROM NEW.*) EXECUTE FUNCTION inventory_version_bump('establishment_id');

CREATE CONSTRAINT TRIGGER spots_inventory_write AFTER INSERT OR DELETE ON spots DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW EXECUTE FUNCTION inventory_version_bump('establishment_id');
CREATE CONSTRAINT TRIGGER spots_inventory_update AFTER UPDATE ON spots DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW WHEN (OLD.* IS DISTINCT FROM NEW.*) EXECUTE FUNCTION inventory_version_bump('establishment_id');

CREATE CONSTRAINT TRIGGER customers_inventory_write AFTER INSERT OR DELETE ON customers DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW EXECUTE FUNCTION inventory_version_bump('establishment_id');
CREATE CONSTRAINT TRIGGER customers_inventory_update AFTER UPDATE ON customers DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW WHEN (OLD.* IS DISTINCT FROM NEW.*) EXECUTE FUNCTION inventory_version_bump('establishment_id');

CREATE CONSTRAINT TRIGGER bookings_inventory_write AFTER INSERT OR DELETE ON bookings DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW EXECUTE FUNCTION inventory_version_bump('establishment_id');
CREATE CONSTRAINT TRIGGER bookings_inventory_update AFTER UPDATE ON bookings DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW WHEN (OLD.* IS DISTINCT FROM NEW.*) EXECUTE FUNCTION inventory_version_bump('establishment_id');

CREATE CONSTRAINT TRIGGER booking_lines_inventory_write AFTER INSERT OR DELETE ON booking_lines DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW EXECUTE FUNCTION inventory_version_bump('establishment_id');
CREATE CONSTRAINT TRIGGER booking_lines_inventory_update AFTER UPDATE ON booking_lines DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW WHEN (OLD.* IS DISTINCT FROM NEW.*) EXECUTE FUNCTION inventory_version_bump('establishment_id');

CREATE CONSTRAINT TRIGGER booking_line_extras_inventory_write AFTER INSERT OR DELETE ON booking_line_extras DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW EXECUTE FUNCTION inventory_version_bump('establishment_id');
CREATE CONSTRAINT TRIGGER booking_line_extras_inventory_update AFTER UPDATE ON booking_line_extras DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW WHEN (OLD.* IS DISTINCT FROM NEW.*) EXECUTE FUNCTION inventory_version_bump('establishment_id');

CREATE CONSTRAINT TRIGGER holds_inventory_write AFTER INSERT OR DELETE ON holds DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW EXECUTE FUNCTION inventory_version_bump('establishment_id');
CREATE CONSTRAINT TRIGGER holds_inventory_update AFTER UPDATE ON holds DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW WHEN (OLD.* IS DISTINCT FROM NEW.*) EXECUTE FUNCTION inventory_version_bump('establishment_id');

CREATE CONSTRAINT TRIGGER spot_blocks_inventory_write AFTER INSERT OR DELETE ON spot_blocks DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW EXECUTE FUNCTION inventory_version_bump('establishment_id');
CREATE CONSTRAINT TRIGGER spot_blocks_inventory_update AFTER UPDATE ON spot_blocks DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW WHEN (OLD.* IS DISTINCT FROM NEW.*) EXECUTE FUNCTION inventory_version_bump('establishment_id');

CREATE CONSTRAINT TRIGGER spot_allocations_inventory_write AFTER INSERT OR DELETE ON spot_allocations DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW EXECUTE FUNCTION inventory_version_bump('establishment_id');
CREATE CONSTRAINT TRIGGER spot_allocations_inventory_update AFTER UPDATE ON spot_allocations DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW WHEN (OLD.* IS DISTINCT FROM NEW.*) EXECUTE FUNCTION inventory_version_bump('establishment_id');

CREATE CONSTRAINT TRIGGER pool_allocations_inventory_write AFTER INSERT OR DELETE ON pool_allocations DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW EXECUTE FUNCTION inventory_version_bump('establishment_id');
CREATE CONSTRAINT TRIGGER pool_allocations_inventory_update AFTER UPDATE ON pool_allocations DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW WHEN (OLD.* IS DISTINCT FROM NEW.*) EXECUTE FUNCTION inventory_version_bump('establishment_id');

CREATE CONSTRAINT TRIGGER season_releases_inventory_write AFTER INSERT OR DELETE ON season_releases DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW EXECUTE FUNCTION inventory_version_bump('establishment_id');
CREATE CONSTRAINT TRIGGER season_releases_inventory_update AFTER UPDATE ON season_releases DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW WHEN (OLD.* IS DISTINCT FROM NEW.*) EXECUTE FUNCTION inventory_version_bump('establishment_id');

CREATE CONSTRAINT TRIGGER tickets_inventory_write AFTER INSERT OR DELETE ON tickets DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW EXECUTE FUNCTION inventory_version_bump('establishment_id');
CREATE CONSTRAINT TRIGGER tickets_inventory_update AFTER UPDATE ON tickets DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW WHEN (OLD.* IS DISTINCT FROM NEW.*) EXECUTE FUNCTION inventory_version_bump('establishment_id');

-- migrate:down

DROP INDEX pool_allocations_establishment_expires_idx;
DROP INDEX spot_allocations_establishment_expires_idx;
DROP TRIGGER establishments_inventory_write ON establishments;
DROP TRIGGER establishments_inventory_update ON establishments;
DROP TRIGGER seasons_inventory_write ON seasons;
DROP TRIGGER seasons_inventory_update ON seasons;
DROP TRIGGER closure_days_inventory_write ON closure_days;
DROP TRIGGER closure_days_inventory_update ON closure_days;
DROP TRIGGER zones_inventory_write ON zones;
DROP TRIGGER zones_inventory_update ON zones;
DROP TRIGGER pools_inventory_write ON pools;
DROP TRIGGER pools_inventory_update ON pools;
DROP TRIGGER packs_inventory_write ON packs;
DROP TRIGGER packs_inventory_update ON packs;
DROP TRIGGER extras_inventory_write ON extras;
DROP TRIGGER extras_inventory_update ON extras;
DROP TRIGGER components_inventory_write ON components;
DROP TRIGGER components_inventory_update ON components;
DROP TRIGGER agreements_inventory_write ON agreements;
DROP TRIGGER agreements_inventory_update ON agreements;
DROP TRIGGER partners_inventory_write ON partners;
DROP TRIGGER partners_inventory_update ON partners;
DROP TRIGGER spots_inventory_write ON spots;
DROP TRIGGER spots_inventory_update ON spots;
DROP TRIGGER customers_inventory_write ON customers;
DROP TRIGGER customers_inventory_update ON customers;
DROP TRIGGER bookings_inventory_write ON bookings;
DROP TRIGGER bookings_inventory_update ON bookings;
DROP TRIGGER booking_lines_inventory_write ON booking_lines;
DROP TRIGGER booking_lines_inventory_update ON booking_lines;
DROP TRIGGER booking_line_extras_inventory_write ON booking_line_extras;
DROP TRIGGER booking_line_extras_inventory_update ON booking_line_extras;
DROP TRIGGER holds_inventory_write ON holds;
DROP TRIGGER holds_inventory_update ON holds;
DROP TRIGGER spot_blocks_inventory_write ON spot_blocks;
DROP TRIGGER spot_blocks_inventory_update ON spot_blocks;
DROP TRIGGER spot_allocations_inventory_write ON spot_allocations;
DROP TRIGGER spot_allocations_inventory_update ON spot_allocations;
DROP TRIGGER pool_allocations_inventory_write ON pool_allocations;
DROP TRIGGER pool_allocations_inventory_update ON pool_allocations;
DROP TRIGGER season_releases_inventory_write ON season_releases;
DROP TRIGGER season_releases_inventory_update ON season_releases;
DROP TRIGGER tickets_inventory_write ON tickets;
DROP TRIGGER tickets_inventory_update ON tickets;
DROP FUNCTION inventory_version_bump();
DROP TABLE inventory_versions;
