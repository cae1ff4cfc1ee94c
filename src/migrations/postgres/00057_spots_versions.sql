-- migrate:up

-- An establishment's spots change seldom (the map is drawn before the season), its bookings all
-- day: a token of their own, renewed by every committed change to the spots, lets a process keep
-- the spot list its large reads start from across the bookings' changes. Set when the change
-- commits, once per establishment and transaction, as the inventory token is.
ALTER TABLE inventory_versions ADD COLUMN spots_version text NOT NULL DEFAULT '';
UPDATE inventory_versions SET spots_version = md5(random()::text || clock_timestamp()::text || establishment_id::text);

CREATE FUNCTION spots_version_bump() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
  est text;
  done text := coalesce(current_setting('velmora.spots_versions_set', true), '');
BEGIN
  IF TG_OP = 'DELETE' THEN
    est := OLD.establishment_id::text;
  ELSE
    est := NEW.establishment_id::text;
  END IF;
  IF est IS NULL OR position(est IN done) > 0 THEN
    RETURN NULL;
  END IF;
  PERFORM set_config('velmora.spots_versions_set', done || est || ' ', true);
  INSERT INTO inventory_versions (establishment_id, version, spots_version)
    VALUES (est::uuid, md5(random()::text || clock_timestamp()::text || est),
            md5(random()::text || clock_timestamp()::text || est || 'spots'))
    ON CONFLICT (establishment_id) DO UPDATE SET spots_version = excluded.spots_version;
  RETURN NULL;
END;
$$;

CREATE CONSTRAINT TRIGGER spots_list_write AFTER INSERT OR DELETE ON spots DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW EXECUTE FUNCTION spots_version_bump();
CREATE CONSTRAINT TRIGGER spots_list_update AFTER UPDATE ON spots DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW WHEN (OLD.* IS DISTINCT FROM NEW.*) EXECUTE FUNCTION spots_version_bump();

-- migrate:down

DROP TRIGGER spots_list_write ON spots;
DROP TRIGGER spots_list_update ON spots;
DROP FUNCTION spots_version_bump();
ALTER TABLE inventory_versions DROP COLUMN spots_version;
