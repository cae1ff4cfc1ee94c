-- migrate:up

-- Every committed change to the rows the inventory's large reads use (the day board, availability,
-- planning, the lifeguard list, the public site's availability) gives the establishment a fresh
-- random version token, so a process that keeps those answers needs to read only the token, and
-- the first hold to lapse, to know an answer still is what a fresh read would give. Tokens are
-- never handed out twice, and a rolled-back change takes its token with it.
CREATE TABLE inventory_versions (
  establishment_id TEXT PRIMARY KEY,
  version TEXT NOT NULL
);

INSERT INTO inventory_versions (establishment_id, version) SELECT id, lower(hex(randomblob(16))) FROM establishments;

-- The first hold to lapse of an establishment is a seek: only hold rows carry an expiry.
CREATE INDEX spot_allocations_establishment_expires_idx ON spot_allocations (establishment_id, expires_at)
  WHERE expires_at IS NOT NULL;
CREATE INDEX pool_allocations_establishment_expires_idx ON pool_allocations (establishment_id, expires_at)
  WHERE expires_at IS NOT NULL;

CREATE TRIGGER establishments_inventory_ins AFTER INSERT ON establishments
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (NEW.id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER establishments_inventory_upd AFTER UPDATE ON establishments
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (NEW.id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER establishments_inventory_del AFTER DELETE ON establishments
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (OLD.id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER seasons_inventory_ins AFTER INSERT ON seasons
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER seasons_inventory_upd AFTER UPDATE ON seasons
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER seasons_inventory_del AFTER DELETE ON seasons
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (OLD.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER closure_days_inventory_ins AFTER INSERT ON closure_days
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER closure_days_inventory_upd AFTER UPDATE ON closure_days
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER closure_days_inventory_del AFTER DELETE ON closure_days
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (OLD.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER zones_inventory_ins AFTER INSERT ON zones
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER zones_inventory_upd AFTER UPDATE ON zones
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER zones_inventory_del AFTER DELETE ON zones
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (OLD.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER pools_inventory_ins AFTER INSERT ON pools
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER pools_inventory_upd AFTER UPDATE ON pools
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER pools_inventory_del AFTER DELETE ON pools
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (OLD.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER packs_inventory_ins AFTER INSERT ON packs
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER packs_inventory_upd AFTER UPDATE ON packs
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER packs_inventory_del AFTER DELETE ON packs
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (OLD.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER extras_inventory_ins AFTER INSERT ON extras
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER extras_inventory_upd AFTER UPDATE ON extras
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER extras_inventory_del AFTER DELETE ON extras
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (OLD.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER components_inventory_ins AFTER INSERT ON components
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER components_inventory_upd AFTER UPDATE ON components
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER components_inventory_del AFTER DELETE ON components
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (OLD.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER agreements_inventory_ins AFTER INSERT ON agreements
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER agreements_inventory_upd AFTER UPDATE ON agreements
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER agreements_inventory_del AFTER DELETE ON agreements
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (OLD.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER partners_inventory_ins AFTER INSERT ON partners
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER partners_inventory_upd AFTER UPDATE ON partners
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER partners_inventory_del AFTER DELETE ON partners
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (OLD.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER spots_inventory_ins AFTER INSERT ON spots
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER spots_inventory_upd AFTER UPDATE ON spots
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER spots_inventory_del AFTER DELETE ON spots
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (OLD.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER customers_inventory_ins AFTER INSERT ON customers
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER customers_inventory_upd AFTER UPDATE ON customers
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER customers_inventory_del AFTER DELETE ON customers
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (OLD.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER bookings_inventory_ins AFTER INSERT ON bookings
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER bookings_inventory_upd AFTER UPDATE ON bookings
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER bookings_inventory_del AFTER DELETE ON bookings
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (OLD.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER booking_lines_inventory_ins AFTER INSERT ON booking_lines
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER booking_lines_inventory_upd AFTER UPDATE ON booking_lines
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER booking_lines_inventory_del AFTER DELETE ON booking_lines
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (OLD.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER booking_line_extras_inventory_ins AFTER INSERT ON booking_line_extras
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER booking_line_extras_inventory_upd AFTER UPDATE ON booking_line_extras
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER booking_line_extras_inventory_del AFTER DELETE ON booking_line_extras
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (OLD.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER holds_inventory_ins AFTER INSERT ON holds
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER holds_inventory_upd AFTER UPDATE ON holds
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER holds_inventory_del AFTER DELETE ON holds
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (OLD.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER spot_blocks_inventory_ins AFTER INSERT ON spot_blocks
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER spot_blocks_inventory_upd AFTER UPDATE ON spot_blocks
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER spot_blocks_inventory_del AFTER DELETE ON spot_blocks
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (OLD.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER spot_allocations_inventory_ins AFTER INSERT ON spot_allocations
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER spot_allocations_inventory_upd AFTER UPDATE ON spot_allocations
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER spot_allocations_inventory_del AFTER DELETE ON spot_allocations
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (OLD.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER pool_allocations_inventory_ins AFTER INSERT ON pool_allocations
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER pool_allocations_inventory_upd AFTER UPDATE ON pool_allocations
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER pool_allocations_inventory_del AFTER DELETE ON pool_allocations
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (OLD.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER season_releases_inventory_ins AFTER INSERT ON season_releases
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER season_releases_inventory_upd AFTER UPDATE ON season_releases
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER season_releases_inventory_del AFTER DELETE ON season_releases
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (OLD.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER tickets_inventory_ins AFTER INSERT ON tickets
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER tickets_inventory_upd AFTER UPDATE ON tickets
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER tickets_inventory_del AFTER DELETE ON tickets
BEGIN
  INSERT INTO inventory_versions (establishment_id, version) VALUES (OLD.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

-- migrate:down

DROP INDEX pool_allocations_establishment_expires_idx;
DROP INDEX spot_allocations_establishment_expires_idx;
DROP TRIGGER tickets_inventory_del;
DROP TRIGGER tickets_inventory_upd;
DROP TRIGGER tickets_inventory_ins;
DROP TRIGGER season_releases_inventory_del;
DROP TRIGGER season_releases_inventory_upd;
DROP TRIGGER season_releases_inventory_ins;
DROP TRIGGER pool_allocations_inventory_del;
DROP TRIGGER pool_allocations_inventory_upd;
DROP TRIGGER pool_allocations_inventory_ins;
DROP TRIGGER spot_allocations_inventory_del;
DROP TRIGGER spot_allocations_inventory_upd;
DROP TRIGGER spot_allocations_inventory_ins;
DROP TRIGGER spot_blocks_inventory_del;
DROP TRIGGER spot_blocks_inventory_upd;
DROP TRIGGER spot_blocks_inventory_ins;
DROP TRIGGER holds_inventory_del;
DROP TRIGGER holds_inventory_upd;
DROP TRIGGER holds_inventory_ins;
DROP TRIGGER booking_line_extras_inventory_del;
DROP TRIGGER booking_line_extras_inventory_upd;
DROP TRIGGER booking_line_extras_inventory_ins;
DROP TRIGGER booking_lines_inventory_del;
DROP TRIGGER booking_lines_inventory_upd;
DROP TRIGGER booking_lines_inventory_ins;
DROP TRIGGER bookings_inventory_del;
DROP TRIGGER bookings_inventory_upd;
DROP TRIGGER bookings_inventory_ins;
DROP TRIGGER customers_inventory_del;
DROP TRIGGER customers_inventory_upd;
DROP TRIGGER customers_inventory_ins;
DROP TRIGGER spots_inventory_del;
DROP TRIGGER spots_inventory_upd;
DROP TRIGGER spots_inventory_ins;
DROP TRIGGER partners_inventory_del;
DROP TRIGGER partners_inventory_upd;
DROP TRIGGER partners_inventory_ins;
DROP TRIGGER agreements_inventory_del;
DROP TRIGGER agreements_inventory_upd;
DROP TRIGGER agreements_inventory_ins;
DROP TRIGGER components_inventory_del;
DROP TRIGGER components_inventory_upd;
DROP TRIGGER components_inventory_ins;
DROP TRIGGER extras_inventory_del;
DROP TRIGGER extras_inventory_upd;
DROP TRIGGER extras_inventory_ins;
DROP TRIGGER packs_inventory_del;
DROP TRIGGER packs_inventory_upd;
DROP TRIGGER packs_inventory_ins;
DROP TRIGGER pools_inventory_del;
DROP TRIGGER pools_inventory_upd;
DROP TRIGGER pools_inventory_ins;
DROP TRIGGER zones_inventory_del;
DROP TRIGGER zones_inventory_upd;
DROP TRIGGER zones_inventory_ins;
DROP TRIGGER closure_days_inventory_del;
DROP TRIGGER closure_days_inventory_upd;
DROP TRIGGER closure_days_inventory_ins;
DROP TRIGGER seasons_inventory_del;
DROP TRIGGER seasons_inventory_upd;
DROP TRIGGER seasons_inventory_ins;
DROP TRIGGER establishments_inventory_del;
DROP TRIGGER establishments_inventory_upd;
DROP TRIGGER establishments_inventory_ins;
DROP TABLE inventory_versions;
