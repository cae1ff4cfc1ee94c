-- migrate:up

-- Every committed change to the rows a write reads to decide (the establishment, its seasons and
-- rate periods, catalog, price rules, policies, zones and pools) gives the establishment a fresh
-- random version token, so a process that keeps those rows in memory needs to read only the token
-- to know they are still the stored ones. A rolled-back change takes its token with it, and a
-- token is never handed out twice.
CREATE TABLE reference_versions (
  establishment_id TEXT PRIMARY KEY,
  version TEXT NOT NULL
);

CREATE TRIGGER establishments_reference_ins AFTER INSERT ON establishments
BEGIN
  INSERT INTO reference_versions (establishment_id, version) VALUES (NEW.id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER establishments_reference_upd AFTER UPDATE ON establishments
BEGIN
  INSERT INTO reference_versions (establishment_id, version) VALUES (NEW.id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER establishments_reference_del AFTER DELETE ON establishments
BEGIN
  INSERT INTO reference_versions (establishment_id, version) VALUES (OLD.id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER seasons_reference_ins AFTER INSERT ON seasons
BEGIN
  INSERT INTO reference_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER seasons_reference_upd AFTER UPDATE ON seasons
BEGIN
  INSERT INTO reference_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER seasons_reference_del AFTER DELETE ON seasons
BEGIN
  INSERT INTO reference_versions (establishment_id, version) VALUES (OLD.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER rate_periods_reference_ins AFTER INSERT ON rate_periods
BEGIN
  INSERT INTO reference_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER rate_periods_reference_upd AFTER UPDATE ON rate_periods
BEGIN
  INSERT INTO reference_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER rate_periods_reference_del AFTER DELETE ON rate_periods
BEGIN
  INSERT INTO reference_versions (establishment_id, version) VALUES (OLD.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER closure_days_reference_ins AFTER INSERT ON closure_days
BEGIN
  INSERT INTO reference_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER closure_days_reference_upd AFTER UPDATE ON closure_days
BEGIN
  INSERT INTO reference_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER closure_days_reference_del AFTER DELETE ON closure_days
BEGIN
  INSERT INTO reference_versions (establishment_id, version) VALUES (OLD.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER packs_reference_ins AFTER INSERT ON packs
BEGIN
  INSERT INTO reference_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER packs_reference_upd AFTER UPDATE ON packs
BEGIN
  INSERT INTO reference_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER packs_reference_del AFTER DELETE ON packs
BEGIN
  INSERT INTO reference_versions (establishment_id, version) VALUES (OLD.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER extras_reference_ins AFTER INSERT ON extras
BEGIN
  INSERT INTO reference_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER extras_reference_upd AFTER UPDATE ON extras
BEGIN
  INSERT INTO reference_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER extras_reference_del AFTER DELETE ON extras
BEGIN
  INSERT INTO reference_versions (establishment_id, version) VALUES (OLD.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER zones_reference_ins AFTER INSERT ON zones
BEGIN
  INSERT INTO reference_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER zones_reference_upd AFTER UPDATE ON zones
BEGIN
  INSERT INTO reference_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER zones_reference_del AFTER DELETE ON zones
BEGIN
  INSERT INTO reference_versions (establishment_id, version) VALUES (OLD.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER pools_reference_ins AFTER INSERT ON pools
BEGIN
  INSERT INTO reference_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER pools_reference_upd AFTER UPDATE ON pools
BEGIN
  INSERT INTO reference_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER pools_reference_del AFTER DELETE ON pools
BEGIN
  INSERT INTO reference_versions (establishment_id, version) VALUES (OLD.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER price_rules_reference_ins AFTER INSERT ON price_rules
BEGIN
  INSERT INTO reference_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER price_rules_reference_upd AFTER UPDATE ON price_rules
BEGIN
  INSERT INTO reference_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER price_rules_reference_del AFTER DELETE ON price_rules
BEGIN
  INSERT INTO reference_versions (establishment_id, version) VALUES (OLD.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER fixed_duration_prices_reference_ins AFTER INSERT ON fixed_duration_prices
BEGIN
  INSERT INTO reference_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER fixed_duration_prices_reference_upd AFTER UPDATE ON fixed_duration_prices
BEGIN
  INSERT INTO reference_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER fixed_duration_prices_reference_del AFTER DELETE ON fixed_duration_prices
BEGIN
  INSERT INTO reference_versions (establishment_id, version) VALUES (OLD.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER booking_policies_reference_ins AFTER INSERT ON booking_policies
BEGIN
  INSERT INTO reference_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER booking_policies_reference_upd AFTER UPDATE ON booking_policies
BEGIN
  INSERT INTO reference_versions (establishment_id, version) VALUES (NEW.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER booking_policies_reference_del AFTER DELETE ON booking_policies
BEGIN
  INSERT INTO reference_versions (establishment_id, version) VALUES (OLD.establishment_id, lower(hex(randomblob(16))))
    ON CONFLICT (establishment_id) DO UPDATE SET version = excluded.version;
END;

-- migrate:down

DROP TRIGGER establishments_reference_ins;
DROP TRIGGER establishments_reference_upd;
DROP TRIGGER establishments_reference_del;
DROP TRIGGER seasons_reference_ins;
DROP TRIGGER seasons_reference_upd;
DROP TRIGGER seasons_reference_del;
DROP TRIGGER rate_periods_reference_ins;
DROP TRIGGER rate_periods_reference_upd;
DROP TRIGGER rate_periods_reference_del;
DROP TRIGGER closure_days_reference_ins;
DROP TRIGGER closure_days_reference_upd;
DROP TRIGGER closure_days_reference_del;
DROP TRIGGER packs_reference_ins;
DROP TRIGGER packs_reference_upd;
DROP TRIGGER packs_reference_del;
DROP TRIGGER extras_reference_ins;
DROP TRIGGER extras_reference_upd;
DROP TRIGGER extras_reference_del;
DROP TRIGGER zones_reference_ins;
DROP TRIGGER zones_reference_upd;
DROP TRIGGER zones_reference_del;
DROP TRIGGER pools_reference_ins;
DROP TRIGGER pools_reference_upd;
DROP TRIGGER pools_reference_del;
DROP TRIGGER price_rules_reference_ins;
DROP TRIGGER price_rules_reference_upd;
DROP TRIGGER price_rules_reference_del;
DROP TRIGGER fixed_duration_prices_reference_ins;
DROP TRIGGER fixed_duration_prices_reference_upd;
DROP TRIGGER fixed_duration_prices_reference_del;
DROP TRIGGER booking_policies_reference_ins;
DROP TRIGGER booking_policies_reference_upd;
DROP TRIGGER booking_policies_reference_del;
DROP TABLE reference_versions;
