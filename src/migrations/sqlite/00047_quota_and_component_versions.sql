-- migrate:up

-- The inventory keeps the quota agreements and the tracked components' pools with the rest of its
-- reference data, so their changes give the establishment a fresh version too. Only the columns
-- it reads count: the no-op update that locks an agreement for its quota keeps the token.
CREATE TRIGGER agreements_reference_ins AFTER INSERT ON agreements
BEGIN
  INSERT INTO reference_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER agreements_reference_upd AFTER UPDATE ON agreements
  WHEN OLD.active IS NOT NEW.active OR OLD.quota IS NOT NEW.quota
BEGIN
  INSERT INTO reference_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER agreements_reference_del AFTER DELETE ON agreements
BEGIN
  INSERT INTO reference_versions (establishment_id, version) VALUES (OLD.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER components_reference_ins AFTER INSERT ON components
BEGIN
  INSERT INTO reference_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER components_reference_upd AFTER UPDATE ON components
  WHEN OLD.code IS NOT NEW.code OR OLD.tracked IS NOT NEW.tracked OR OLD.pool_id IS NOT NEW.pool_id
BEGIN
  INSERT INTO reference_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER components_reference_del AFTER DELETE ON components
BEGIN
  INSERT INTO reference_versions (establishment_id, version) VALUES (OLD.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

-- migrate:down

DROP TRIGGER components_reference_del;
DROP TRIGGER components_reference_upd;
DROP TRIGGER components_reference_ins;
DROP TRIGGER agreements_reference_del;
DROP TRIGGER agreements_reference_upd;
DROP TRIGGER agreements_reference_ins;
