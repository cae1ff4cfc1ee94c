-- migrate:up

-- An establishment's spots change seldom (the map is drawn before the season), its bookings all
-- day: a token of their own, renewed by every committed change to the spots, lets a process keep
-- the spot list its large reads start from across the bookings' changes.
ALTER TABLE inventory_versions ADD COLUMN spots_version TEXT NOT NULL DEFAULT '';
UPDATE inventory_versions SET spots_version = lower(hex(randomblob(16)));

CREATE TRIGGER spots_list_ins AFTER INSERT ON spots
BEGIN
  INSERT INTO inventory_versions (establishment_id, version, spots_version)
    VALUES (NEW.establishment_id, lower(hex(randomblob(16))), lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET spots_version = excluded.spots_version;
END;

CREATE TRIGGER spots_list_upd AFTER UPDATE ON spots
BEGIN
  INSERT INTO inventory_versions (establishment_id, version, spots_version)
    VALUES (NEW.establishment_id, lower(hex(randomblob(16))), lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET spots_version = excluded.spots_version;
END;

CREATE TRIGGER spots_list_del AFTER DELETE ON spots
BEGIN
  INSERT INTO inventory_versions (establishment_id, version, spots_version)
    VALUES (OLD.establishment_id, lower(hex(randomblob(16))), lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET spots_version = excluded.spots_version;
END;

-- migrate:down

DROP TRIGGER spots_list_del;
DROP TRIGGER spots_list_upd;
DROP TRIGGER spots_list_ins;
ALTER TABLE inventory_versions DROP COLUMN spots_version;
