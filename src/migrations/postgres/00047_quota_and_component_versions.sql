-- migrate:up

-- The inventory keeps the quota agreements and the tracked components' pools with the rest of its
-- reference data, so their changes give the establishment a fresh version too. Only the columns
-- it reads count: the no-op update that locks an agreement for its quota keeps the token.
CREATE TRIGGER agreements_reference_write AFTER INSERT OR DELETE ON agreements
  FOR EACH ROW EXECUTE FUNCTION reference_version_bump('establishment_id');
CREATE TRIGGER agreements_reference_update AFTER UPDATE ON agreements
  FOR EACH ROW WHEN (OLD.active IS DISTINCT FROM NEW.active OR OLD.quota IS DISTINCT FROM NEW.quota)
  EXECUTE FUNCTION reference_version_bump('establishment_id');

CREATE TRIGGER components_reference_write AFTER INSERT OR DELETE ON components
  FOR EACH ROW EXECUTE FUNCTION reference_version_bump('establishment_id');
CREATE TRIGGER components_reference_update AFTER UPDATE ON components
  FOR EACH ROW WHEN (OLD.code IS DISTINCT FROM NEW.code OR OLD.tracked IS DISTINCT FROM NEW.tracked
                     OR OLD.pool_id IS DISTINCT FROM NEW.pool_id)
  EXECUTE FUNCTION reference_version_bump('establishment_id');

-- migrate:down

DROP TRIGGER components_reference_update ON components;
DROP TRIGGER components_reference_write ON components;
DROP TRIGGER agreements_reference_update ON agreements;
DROP TRIGGER agreements_reference_write ON agreements;
